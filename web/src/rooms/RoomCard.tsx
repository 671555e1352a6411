// The card of the room this user is in: its state, invite code, shared timer, people and the leave button.
import { useT } from "../i18n";
import type { Room } from "./api";
import { formatSharedClock } from "./clock";
import { roomLine } from "./roomParts";

function avatarLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? "?" : first.toUpperCase();
}

export interface RoomCardProps {
  room: Room;
  now: number;
  endsAt: number | null;
  localSessionId: number | null;
  pendingLeave: boolean;
  lobbyExpired: boolean;
  hardLockHolds: boolean;
  busy: boolean;
  copied: boolean;
  onCopy: () => void;
  onLeave: () => void;
  onRefresh: () => void;
}

export function RoomCard(props: RoomCardProps) {
  const t = useT();
  const { room, now, endsAt } = props;
  const badge = room.status === "active" ? "rooms.badge_active" : room.status === "ended" ? "rooms.badge_ended" : "rooms.badge_lobby";
  const waiting = room.status === "waiting";
  return (
    <section className="sr-card sr-room" aria-label={t("rooms.room_card")}>
      <div className="sr-room-title">
        <h2>{room.name || t("rooms.default_name")}</h2>
        <span className={`sr-badge sr-badge-${room.status}`}>{t(badge)}</span>
      </div>
      <div className="sr-line">{roomLine(t, room.durationMinutes, room.hardLock, String(room.members.length), room.members.length)}</div>

      {waiting && (
        <div className="sr-invite-code">
          <span className="sr-caption">{t("rooms.invite_caption")}</span>
          <code tabIndex={0} data-testid="sr-invite-code">
            {room.inviteCode}
          </code>
          <button type="button" className="ov-btn sr-secondary" onClick={props.onCopy}>
            {t(props.copied ? "rooms.copied" : "rooms.copy")}
          </button>
        </div>
      )}

      {room.status === "active" && (
        <div className="sr-timer">
          <div className="sr-clock" aria-label={t("rooms.timer_label")} data-testid="sr-clock">
            {formatSharedClock(room.endsAt, now) ?? t("rooms.syncing_timer")}
          </div>
          <div className="sr-hint">{t(endsAt !== null && endsAt <= now ? "rooms.timer_done" : "rooms.timer_running")}</div>
          <span className={props.localSessionId !== null && !props.pendingLeave ? "sr-badge sr-badge-on" : "sr-badge sr-badge-off"}>
            {t(props.localSessionId !== null && !props.pendingLeave ? "rooms.local_running" : "rooms.local_missing")}
          </span>
          {props.localSessionId === null && <p className="sr-hint">{t("rooms.local_hint")}</p>}
        </div>
      )}

      {room.status === "ended" && <div className="sr-notice" role="status">{t("rooms.ended")}</div>}
      {props.lobbyExpired && (
        <div className="sr-error" role="alert">
          {t("rooms.lobby_expired")}
        </div>
      )}

      <h3>{t("rooms.people_title")}</h3>
      <ul className="sr-members">
        {room.members.map((member) => (
          <li key={member.id}>
            <span className="sr-avatar" aria-hidden="true">
              {avatarLetter(member.displayName)}
            </span>
            <span className="sr-member-name">
              {member.displayName}
              {member.isMe && t("rooms.you")}
              <small>{t(member.role === "host" ? "rooms.host" : "rooms.member")}</small>
            </span>
            {waiting ? (
              <span className={member.ready ? "sr-state sr-ready" : "sr-state"}>{t(member.ready ? "rooms.ready" : "rooms.not_ready")}</span>
            ) : (
              <span className="sr-state">{t("rooms.joined")}</span>
            )}
          </li>
        ))}
      </ul>
      <p className="sr-hint">{t("rooms.ready_hint")}</p>

      <div className="sr-actions">
        {props.hardLockHolds ? (
          <span className="sr-hint">{t("rooms.lock_note")}</span>
        ) : (
          <button type="button" className="ov-btn sr-secondary" disabled={props.busy || props.pendingLeave} onClick={props.onLeave}>
            {t(room.status === "ended" ? "rooms.close" : "rooms.leave")}
          </button>
        )}
        <button type="button" className="sr-text-button" disabled={props.busy} onClick={props.onRefresh}>
          {t("rooms.refresh")}
        </button>
      </div>
    </section>
  );
}
