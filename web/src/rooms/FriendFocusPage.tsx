// The page of the route "/study-room": create or join a room by code, choose this computer's blocklist, get
// ready, start together, follow the shared timer and leave. Every action goes through the provider.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { invokeCommand, isDesktop } from "../bridge";
import { useAuth } from "../auth";
import { fill, translatePlural, useT } from "../i18n";
import { mainArea } from "../screens/mainArea";
import { friendFocusApi, type Invitation, type Room } from "./api";
import { formatSharedClock, normalizeInviteCode, roomTime } from "./clock";
import { useFriendFocus } from "./FriendFocusProvider";
import { loadRoomBlocklists, type LocalBlocklist } from "./localBlocklists";
import { friendFocusMessageKey } from "./messages";
import "./rooms.css";

const NAME_MAX = 40;

const cut = (text: string, max: number) => Array.from(text).slice(0, max).join("");

/** A whole number of minutes from 15 to 779. */
export function validDuration(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const minutes = Number(text);
  return minutes >= 15 && minutes <= 779;
}

function avatarLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? "?" : first.toUpperCase();
}

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The account's display name, as the home greeting reads it; "" until it arrives.
function useProfileName(userId: string | null): string {
  const [name, setName] = useState("");
  useEffect(() => {
    if (!isDesktop || userId === null) return;
    let live = true;
    const read = async (refresh: boolean) => {
      try {
        const profile = await invokeCommand<Record<string, unknown> | null>("auth_profile", { refresh });
        if (live && profile && profile.userId === userId && typeof profile.displayName === "string") {
          setName(profile.displayName.trim());
        }
      } catch {
        // The field stays as it was.
      }
    };
    void read(false).then(() => read(true));
    return () => {
      live = false;
    };
  }, [userId]);
  return name;
}

// The usable blocklists of this computer, read at mount, for each user and whenever the window gets focus.
function useRoomBlocklists(userId: string | null): { blocklists: LocalBlocklist[]; loaded: boolean } {
  const [blocklists, setBlocklists] = useState<LocalBlocklist[]>([]);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let live = true;
    const read = async () => {
      const list = await loadRoomBlocklists();
      if (!live) return;
      setBlocklists(list);
      setLoaded(true);
    };
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [userId]);
  return { blocklists, loaded };
}

// The people shown as `people` ("3", or "2/4" of a capacity), the noun agreeing with `count`.
function roomLine(t: (key: string) => string, minutes: number, hardLock: boolean, people: string, count: number): string {
  return `${minutes}${t("rooms.minutes_sep")}${hardLock ? t("rooms.hard_lock") : t("rooms.flexible")} · ${people}${translatePlural("rooms.people", count)}`;
}

export function FriendFocusPage() {
  const t = useT();
  const { userId } = useAuth();
  const { state, loading, busy, available, error, perform } = useFriendFocus();
  const now = useNow();
  const profileName = useProfileName(userId);
  const { blocklists, loaded: blocklistsLoaded } = useRoomBlocklists(userId);

  const [mode, setMode] = useState<"create" | "join">("create");
  const [roomName, setRoomName] = useState("");
  const [displayName, setDisplayName] = useState("");
  const nameEdited = useRef(false);
  const [duration, setDuration] = useState("50");
  const [hardLock, setHardLock] = useState(false);
  const [code, setCode] = useState("");
  const [invitation, setInvitation] = useState<Invitation | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [checking, setChecking] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const previewGeneration = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!nameEdited.current && profileName !== "") setDisplayName(cut(profileName, NAME_MAX));
  }, [profileName]);

  const room = state?.room ?? null;
  const pendingLeave = state?.pendingLeave === true;
  // The code field stays editable while a preview runs, so that an edit can drop it.
  const codeLocked = busy || loading || !available || userId === null || state === null || pendingLeave;
  const locked = codeLocked || checking;
  const endsAt = roomTime(room?.endsAt);
  const hardLockHolds = room !== null && room.status === "active" && room.hardLock && (endsAt === null || endsAt > now);
  const expiresAt = roomTime(room?.expiresAt);
  const lobbyExpired = room !== null && room.status === "waiting" && !(expiresAt !== null && expiresAt > now);
  const selected = blocklists.find((list) => list.id === state?.blocklistId) ?? null;
  const shownError = localError !== null ? t(localError) : error;

  const preview = async () => {
    if (locked || code.length !== 8) return;
    const generation = ++previewGeneration.current;
    setChecking(true);
    setInvitation(null);
    setAccepted(false);
    setLocalError(null);
    try {
      const found = await friendFocusApi.preview(code);
      if (mounted.current && generation === previewGeneration.current) {
        setInvitation(found);
        setAccepted(false);
      }
    } catch (failure) {
      if (mounted.current && generation === previewGeneration.current) setLocalError(friendFocusMessageKey(failure));
    } finally {
      if (mounted.current && generation === previewGeneration.current) setChecking(false);
    }
  };

  const editCode = (text: string) => {
    previewGeneration.current += 1;
    setChecking(false);
    setInvitation(null);
    setAccepted(false);
    setLocalError(null);
    setCode(normalizeInviteCode(text));
  };

  const create = () =>
    void perform(() =>
      friendFocusApi.create({ name: roomName.trim(), durationMinutes: Number(duration), hardLock, displayName: displayName.trim() }),
    );

  const join = () => {
    if (!invitation) return;
    void perform(() =>
      friendFocusApi.join({ code: invitation.code, displayName: displayName.trim(), acceptedHardLock: invitation.hardLock }),
    );
  };

  const copyCode = async (inviteCode: string) => {
    try {
      if (!navigator.clipboard) throw new Error("clipboard unavailable");
      await navigator.clipboard.writeText(inviteCode);
      if (mounted.current) setCopied(true);
    } catch {
      if (mounted.current) setLocalError("rooms.copy_failed");
    }
  };

  const refresh = () => void perform(friendFocusApi.refresh);

  return (
    <main className="ov-scroll sr-page" style={{ ...mainArea, padding: 0 }}>
      <div className="sr-background" aria-hidden="true" />
      <div className="sr-content">
        <Link to="/" className="sr-back">
          {t("rooms.back")}
        </Link>
        <header className="sr-heading">
          <div className="sr-eyebrow">{t("rooms.eyebrow")}</div>
          <h1>{t("rooms.title")}</h1>
          <p>{t("rooms.intro")}</p>
        </header>

        {!available && <Notice>{t("rooms.e.native")}</Notice>}
        {available && userId === null && <Notice>{t("rooms.signed_out")}</Notice>}
        {available && loading && <Notice>{t("rooms.loading")}</Notice>}

        {shownError !== null && (
          <div className="sr-error" role="alert">
            <span>{shownError}</span>
            <button
              type="button"
              className="sr-text-button"
              disabled={busy || !available}
              onClick={() => {
                setLocalError(null);
                refresh();
              }}
            >
              {t("rooms.retry_sync")}
            </button>
          </div>
        )}

        {pendingLeave && (
          <Notice>
            {t("rooms.pending_leave")}{" "}
            <button type="button" className="sr-text-button" disabled={busy} onClick={refresh}>
              {t("rooms.retry_departure")}
            </button>
          </Notice>
        )}

        {room === null && !loading && !pendingLeave && (
          <section className="sr-card sr-entry" aria-label={t("rooms.entry")}>
            <div className="sr-switch" role="group" aria-label={t("rooms.room_action")}>
              {(["create", "join"] as const).map((choice) => (
                <button
                  key={choice}
                  type="button"
                  className={mode === choice ? "sr-selected" : undefined}
                  aria-pressed={mode === choice}
                  onClick={() => {
                    setMode(choice);
                    setLocalError(null);
                  }}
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
                value={displayName}
                disabled={locked}
                onChange={(event) => {
                  nameEdited.current = true;
                  setDisplayName(event.target.value);
                }}
              />
              <small>{t("rooms.your_name_note")}</small>
            </label>

            {mode === "create" ? (
              <form
                onSubmit={(event) => {
                  event.preventDefault();
                  if (!locked && validDuration(duration)) create();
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
                    value={roomName}
                    disabled={locked}
                    onChange={(event) => setRoomName(event.target.value)}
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
                    value={duration}
                    disabled={locked}
                    onChange={(event) => setDuration(event.target.value)}
                  />
                  <small>{t("rooms.duration_note")}</small>
                </label>
                <label className="sr-check sr-lock-switch">
                  <input type="checkbox" checked={hardLock} disabled={locked} onChange={(event) => setHardLock(event.target.checked)} />
                  <span>
                    <strong>{t("rooms.hard_lock")}</strong>
                    <small>{t(hardLock ? "rooms.hard_lock_on" : "rooms.hard_lock_off")}</small>
                  </span>
                </label>
                <button type="submit" className="ov-btn sr-primary" disabled={locked || !validDuration(duration)}>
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
                    value={code}
                    disabled={codeLocked}
                    onChange={(event) => editCode(event.target.value)}
                  />
                </label>
                {invitation === null ? (
                  <button type="button" className="ov-btn sr-primary" disabled={locked || code.length < 8} onClick={() => void preview()}>
                    {t(checking ? "rooms.checking" : "rooms.preview")}
                  </button>
                ) : (
                  <div className="sr-invitation">
                    <strong>{invitation.name || t("rooms.default_name")}</strong>
                    <div className="sr-line">
                      {roomLine(t, invitation.durationMinutes, invitation.hardLock, `${invitation.memberCount}/${invitation.capacity}`, invitation.capacity)}
                    </div>
                    <label className="sr-check">
                      <input type="checkbox" checked={accepted} onChange={(event) => setAccepted(event.target.checked)} />
                      <span>
                        <strong>{t(invitation.hardLock ? "rooms.accept_lock" : "rooms.accept_timer")}</strong>
                        <small>{t(invitation.hardLock ? "rooms.accept_lock_sub" : "rooms.accept_timer_sub")}</small>
                      </span>
                    </label>
                    {invitation.memberCount >= invitation.capacity && <p className="sr-hint">{t("rooms.full_hint")}</p>}
                    <button type="button" className="ov-btn sr-primary" disabled={!accepted || locked} onClick={join}>
                      {t(busy ? "rooms.joining" : "rooms.join")}
                    </button>
                    <button type="button" className="sr-text-button" disabled={locked} onClick={() => void preview()}>
                      {t("rooms.review")}
                    </button>
                  </div>
                )}
              </div>
            )}
          </section>
        )}

        {room !== null && state !== null && (
          <div className="sr-grid">
            <RoomCard
              room={room}
              now={now}
              endsAt={endsAt}
              localSessionId={state.localSessionId}
              pendingLeave={pendingLeave}
              lobbyExpired={lobbyExpired}
              hardLockHolds={hardLockHolds}
              busy={busy}
              copied={copied}
              onCopy={() => void copyCode(room.inviteCode)}
              onLeave={() => void perform(friendFocusApi.leave)}
              onRefresh={refresh}
            />
            <section className="sr-card sr-setup" aria-label={t("rooms.setup")}>
              <h2>{t("rooms.setup")}</h2>
              {room.status === "waiting" ? (
                <>
                  <label className="sr-field">
                    <span>{t("rooms.blocklist")}</span>
                    <select
                      className="ov-input sr-select"
                      data-testid="sr-blocklist"
                      value={selected?.id ?? ""}
                      disabled={locked || room.me.ready || !blocklistsLoaded || lobbyExpired}
                      onChange={(event) => {
                        const id = event.target.value;
                        if (id !== "") void perform(() => friendFocusApi.selectBlocklist(id));
                      }}
                    >
                      <option value="">{t(blocklistsLoaded ? "rooms.choose_blocklist" : "rooms.loading_blocklists")}</option>
                      {blocklists.map((list) => (
                        <option key={list.id} value={list.id}>
                          {list.name}
                        </option>
                      ))}
                    </select>
                    <small>{t("rooms.private_note")}</small>
                  </label>
                  {blocklistsLoaded && blocklists.length === 0 && (
                    <p className="sr-hint">
                      {t("rooms.no_blocklists_before")}
                      <Link to="/">{t("rooms.no_blocklists_link")}</Link>
                      {t("rooms.no_blocklists_after")}
                    </p>
                  )}
                  <button
                    type="button"
                    className={room.me.ready ? "ov-btn sr-secondary" : "ov-btn sr-primary"}
                    data-testid="sr-ready"
                    disabled={locked || (!room.me.ready && selected === null) || lobbyExpired}
                    onClick={() => void perform(() => friendFocusApi.ready(!room.me.ready))}
                  >
                    {t(room.me.ready ? "rooms.unready" : "rooms.get_ready")}
                  </button>
                  {room.me.ready && <p className="sr-hint">{t("rooms.fixed_hint")}</p>}
                  {room.me.isHost ? (
                    <>
                      <button
                        type="button"
                        className="ov-btn sr-primary sr-start"
                        disabled={
                          locked ||
                          lobbyExpired ||
                          selected === null ||
                          room.members.length < 2 ||
                          !room.me.ready ||
                          !room.members.every((member) => member.ready)
                        }
                        onClick={() => void perform(friendFocusApi.start)}
                      >
                        {t("rooms.start")}
                      </button>
                      <p className="sr-hint">{t("rooms.start_hint")}</p>
                    </>
                  ) : (
                    <Notice>{t("rooms.host_starts")}</Notice>
                  )}
                </>
              ) : (
                <Notice>
                  {selected !== null && fill(t("rooms.selected_blocklist"), { name: selected.name })}
                  {t("rooms.fixed_note")}
                </Notice>
              )}
              <div className="sr-iphone">
                <strong>{t("rooms.iphone")}</strong>
                <p>{t("rooms.iphone_note")}</p>
              </div>
            </section>
          </div>
        )}

        <footer className="sr-footer">{t("rooms.footer")}</footer>
      </div>
    </main>
  );
}

function Notice({ children }: { children: ReactNode }) {
  return (
    <div className="sr-notice" role="status">
      {children}
    </div>
  );
}

interface RoomCardProps {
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

function RoomCard(props: RoomCardProps) {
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
