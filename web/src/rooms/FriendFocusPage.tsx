// The page of the route "/study-room": create or join a room by code, choose this computer's blocklist, get
// ready, start together, follow the shared timer and leave. Every action goes through the provider.
import { useState } from "react";
import { Link } from "react-router";
import { useAuth } from "../auth";
import { useT } from "../i18n";
import { mainArea } from "../screens/mainArea";
import { friendFocusApi } from "./api";
import { roomTime } from "./clock";
import { useFriendFocus } from "./FriendFocusProvider";
import { useNow, useRoomBlocklists } from "./pageHooks";
import { useMounted } from "../mounted";
import { RoomCard } from "./RoomCard";
import { RoomEntryCard } from "./RoomEntryCard";
import { Notice } from "./roomParts";
import { RoomSetupCard } from "./RoomSetupCard";
import { useRoomEntry } from "./useRoomEntry";
import "./rooms.css";

export function FriendFocusPage() {
  const t = useT();
  const { userId } = useAuth();
  const { state, loading, busy, available, error, perform } = useFriendFocus();
  const now = useNow();
  const mounted = useMounted();
  const localBlocklists = useRoomBlocklists(userId);
  const { blocklists } = localBlocklists;
  const [localError, setLocalError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const room = state?.room ?? null;
  const pendingLeave = state?.pendingLeave === true;
  // The code field stays editable while a preview runs, so that an edit can drop it.
  const codeLocked = busy || loading || !available || userId === null || state === null || pendingLeave;
  const entry = useRoomEntry({ userId, codeLocked, inRoom: room !== null, perform, setLocalError });
  const locked = codeLocked || entry.checking;
  const endsAt = roomTime(room?.endsAt);
  const hardLockHolds = room !== null && room.status === "active" && room.hardLock && (endsAt === null || endsAt > now);
  const expiresAt = roomTime(room?.expiresAt);
  const lobbyExpired = room !== null && room.status === "waiting" && !(expiresAt !== null && expiresAt > now);
  const selected = blocklists.find((list) => list.id === state?.blocklistId) ?? null;
  const shownError = localError !== null ? t(localError) : error;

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
          <RoomEntryCard entry={entry} locked={locked} codeLocked={codeLocked} busy={busy} />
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
            <RoomSetupCard
              room={room}
              local={localBlocklists}
              selected={selected}
              locked={locked}
              lobbyExpired={lobbyExpired}
              perform={perform}
            />
          </div>
        )}

        <footer className="sr-footer">{t("rooms.footer")}</footer>
      </div>
    </main>
  );
}
