// The card that creates a room or joins one by its invite code, with the name the others see.
import { useT } from "../i18n";
import { roomLine } from "./roomParts";
import { NAME_MAX, validDuration, type RoomEntry } from "./useRoomEntry";

interface RoomEntryCardProps {
  entry: RoomEntry;
  /** Everything locked while the account or the room is busy; the code field only by `codeLocked`. */
  locked: boolean;
  codeLocked: boolean;
  busy: boolean;
}

export function RoomEntryCard({ entry, locked, codeLocked, busy }: RoomEntryCardProps) {
  const t = useT();
  const { invitation } = entry;
  return (
    <section className="sr-card sr-entry" aria-label={t("rooms.entry")}>
      <div className="sr-switch" role="group" aria-label={t("rooms.room_action")}>
        {(["create", "join"] as const).map((choice) => (
          <button
            key={choice}
            type="button"
            className={entry.mode === choice ? "sr-selected" : undefined}
            aria-pressed={entry.mode === choice}
            onClick={() => entry.chooseMode(choice)}
          >
            {t(choice === "create" ? "rooms.mode_create" : "rooms.mode_join")}
          </button>
        ))}
      </div>
      <label className="sr-field">
        <span>{t("rooms.your_name")}</span>
        <input
          className="ov-input"
          data-testid="sr-display-name"
          placeholder={t("rooms.your_name_ph")}
          maxLength={NAME_MAX}
          value={entry.displayName}
          disabled={locked}
          onChange={(event) => entry.editDisplayName(event.target.value)}
        />
        <small>{t("rooms.your_name_note")}</small>
      </label>

      {entry.mode === "create" ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            if (!locked && validDuration(entry.duration)) entry.create();
          }}
        >
          <label className="sr-field">
            <span>
              {t("rooms.room_name")}
              <em className="sr-tag">{t("rooms.optional")}</em>
            </span>
            <input
              className="ov-input"
              data-testid="sr-room-name"
              placeholder={t("rooms.room_name_ph")}
              maxLength={NAME_MAX}
              value={entry.roomName}
              disabled={locked}
              onChange={(event) => entry.setRoomName(event.target.value)}
            />
          </label>
          <label className="sr-field">
            <span>{t("rooms.duration")}</span>
            <input
              className="ov-input"
              data-testid="sr-duration"
              type="number"
              min={15}
              max={779}
              step={1}
              value={entry.duration}
              disabled={locked}
              onChange={(event) => entry.setDuration(event.target.value)}
            />
            <small>{t("rooms.duration_note")}</small>
          </label>
          <label className="sr-check sr-lock-switch">
            <input type="checkbox" checked={entry.hardLock} disabled={locked} onChange={(event) => entry.setHardLock(event.target.checked)} />
            <span>
              <strong>{t("rooms.hard_lock")}</strong>
              <small>{t(entry.hardLock ? "rooms.hard_lock_on" : "rooms.hard_lock_off")}</small>
            </span>
          </label>
          <button type="submit" className="ov-btn sr-primary" disabled={locked || !validDuration(entry.duration)}>
            {t(busy ? "rooms.creating" : "rooms.create")}
          </button>
          <p className="sr-hint">{t("rooms.create_hint")}</p>
        </form>
      ) : (
        <div className="sr-join">
          <label className="sr-field">
            <span>{t("rooms.invite_code")}</span>
            <input
              className="ov-input sr-code-input"
              data-testid="sr-code"
              placeholder="F7K9M2Q8"
              maxLength={12}
              autoCapitalize="characters"
              spellCheck={false}
              value={entry.code}
              disabled={codeLocked}
              onChange={(event) => entry.editCode(event.target.value)}
            />
          </label>
          {invitation === null ? (
            <button type="button" className="ov-btn sr-primary" disabled={locked || entry.code.length < 8} onClick={() => void entry.preview()}>
              {t(entry.checking ? "rooms.checking" : "rooms.preview")}
            </button>
          ) : (
            <div className="sr-invitation">
              <strong>{invitation.name || t("rooms.default_name")}</strong>
              <div className="sr-line">
                {roomLine(t, invitation.durationMinutes, invitation.hardLock, `${invitation.memberCount}/${invitation.capacity}`, invitation.capacity)}
              </div>
              <label className="sr-check">
                <input type="checkbox" checked={entry.accepted} onChange={(event) => entry.setAccepted(event.target.checked)} />
                <span>
                  <strong>{t(invitation.hardLock ? "rooms.accept_lock" : "rooms.accept_timer")}</strong>
                  <small>{t(invitation.hardLock ? "rooms.accept_lock_sub" : "rooms.accept_timer_sub")}</small>
                </span>
              </label>
              {invitation.memberCount >= invitation.capacity && <p className="sr-hint">{t("rooms.full_hint")}</p>}
              <button type="button" className="ov-btn sr-primary" disabled={!entry.accepted || locked} onClick={entry.join}>
                {t(busy ? "rooms.joining" : "rooms.join")}
              </button>
              <button type="button" className="sr-text-button" disabled={locked} onClick={() => void entry.preview()}>
                {t("rooms.review")}
              </button>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
