// Room views for the study-room tests.
import type { Room, RoomMember, RoomStateView } from "./api";

export const USER = "u1";

export function member(id: string, name: string, ready: boolean, extra: Partial<RoomMember> = {}): RoomMember {
  return { id, displayName: name, ready, role: "member", isMe: false, ...extra };
}

export function room(fields: Partial<Room> = {}): Room {
  const now = Date.now();
  return {
    id: "65f0c0ffee0000000000a001",
    inviteCode: "F7K9M2Q8",
    name: "Evening study",
    durationMinutes: 50,
    hardLock: false,
    status: "waiting",
    startsAt: null,
    endsAt: null,
    expiresAt: new Date(now + 3_600_000).toISOString(),
    members: [member("m1", "Ada", false, { role: "host", isMe: true })],
    me: { isHost: true, ready: false },
    ...fields,
  };
}

export function view(fields: Partial<RoomStateView> = {}): RoomStateView {
  return { room: null, blocklistId: null, error: null, pendingLeave: false, localSessionId: null, accountId: USER, ...fields };
}
