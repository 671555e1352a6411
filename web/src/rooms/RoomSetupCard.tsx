// The card where each member picks this computer's blocklist and gets ready, and the host starts the room.
import { Link } from "react-router";
import { fill, useT } from "../i18n";
import { friendFocusApi, type Room } from "./api";
import type { FriendFocusValue } from "./FriendFocusProvider";
import type { LocalBlocklist } from "./localBlocklists";
import type { RoomBlocklists } from "./pageHooks";
import { Notice } from "./roomParts";

interface RoomSetupCardProps {
  room: Room;
  local: RoomBlocklists;
  selected: LocalBlocklist | null;
  locked: boolean;
  lobbyExpired: boolean;
  perform: FriendFocusValue["perform"];
}

export function RoomSetupCard({ room, local, selected, locked, lobbyExpired, perform }: RoomSetupCardProps) {
  const t = useT();
  const { blocklists, status } = local;
  return (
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
              // A list that could not be read is not offered to choose from.
              disabled={locked || room.me.ready || status !== "loaded" || lobbyExpired}
              onChange={(event) => {
                const id = event.target.value;
                if (id !== "") void perform(() => friendFocusApi.selectBlocklist(id));
              }}
            >
              <option value="">{t(status === "loading" ? "rooms.loading_blocklists" : "rooms.choose_blocklist")}</option>
              {blocklists.map((list) => (
                <option key={list.id} value={list.id}>
                  {list.name}
                </option>
              ))}
            </select>
            <small>{t("rooms.private_note")}</small>
          </label>
          {status === "failed" && (
            <div className="sr-error" role="alert" data-blocklists-read-failed>
              <span>{t("rooms.blocklists_read_failed")}</span>
              <button type="button" className="sr-text-button" onClick={() => void local.retry()}>
                {t("rooms.retry_read")}
              </button>
            </div>
          )}
          {status === "loaded" && blocklists.length === 0 && (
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
  );
}
