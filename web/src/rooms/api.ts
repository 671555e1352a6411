// The study-room commands as the screens call them. Outside the desktop application every call fails at once
// with "friend_focus_native_required".
import { codeError, invokeCommand, isDesktop } from "../bridge";

export type RoomStatus = "waiting" | "active" | "ended";

export interface RoomMember {
  id: string;
  displayName: string;
  ready: boolean;
  role: string;
  isMe: boolean;
}

export interface Room {
  id: string;
  inviteCode: string;
  name: string | null;
  durationMinutes: number;
  hardLock: boolean;
  status: RoomStatus | string;
  startsAt: string | null;
  endsAt: string | null;
  expiresAt: string;
  members: RoomMember[];
  me: { isHost: boolean; ready: boolean };
}

export interface RoomStateView {
  room: Room | null;
  blocklistId: string | null;
  error: string | null;
  pendingLeave: boolean;
  localSessionId: number | null;
  accountId: string | null;
}

export interface Invitation {
  code: string;
  name: string | null;
  durationMinutes: number;
  hardLock: boolean;
  memberCount: number;
  capacity: number;
}

export interface CreateInput {
  name: string;
  durationMinutes: number;
  hardLock: boolean;
  displayName: string;
}

export interface JoinInput {
  code: string;
  displayName: string;
  acceptedHardLock: boolean;
}

export const NATIVE_REQUIRED = "friend_focus_native_required";

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop) return Promise.reject(codeError(NATIVE_REQUIRED));
  return invokeCommand<T>(command, args);
}

/** Blank names are left out, so the room uses its own defaults. */
function withoutBlank(input: Record<string, unknown>, keys: string[]): Record<string, unknown> {
  const out = { ...input };
  for (const key of keys) if (typeof out[key] !== "string" || (out[key] as string).trim() === "") delete out[key];
  return out;
}

export const friendFocusApi = {
  state: () => call<RoomStateView>("friend_focus_state"),
  refresh: () => call<RoomStateView>("friend_focus_refresh"),
  create: (input: CreateInput) =>
    call<RoomStateView>("friend_focus_create", { input: withoutBlank({ ...input }, ["name", "displayName"]) }),
  preview: (code: string) => call<Invitation>("friend_focus_preview", { code }),
  join: (input: JoinInput) => call<RoomStateView>("friend_focus_join", { input: withoutBlank({ ...input }, ["displayName"]) }),
  selectBlocklist: (blocklistId: string) => call<RoomStateView>("friend_focus_select_blocklist", { blocklistId }),
  ready: (ready: boolean) => call<RoomStateView>("friend_focus_ready", { ready }),
  start: () => call<RoomStateView>("friend_focus_start"),
  leave: () => call<RoomStateView>("friend_focus_leave"),
};

export type FriendFocusApi = typeof friendFocusApi;
