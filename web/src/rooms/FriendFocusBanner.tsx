// The way back to a running study room from every other page: a strip of its own under the page, which the page
// makes room for, so that it never covers one of the page's controls whatever the window's size.
import { Link, useLocation } from "react-router";
import { useT } from "../i18n";
import { useFriendFocus } from "./FriendFocusProvider";
import "./rooms.css";

export function FriendFocusBanner() {
  const t = useT();
  const { pathname } = useLocation();
  const { state, error } = useFriendFocus();
  if (pathname === "/study-room" || !state || (!state.room && !state.pendingLeave)) return null;
  const status = state.room?.status;
  const label = state.pendingLeave
    ? "rooms.banner_pending"
    : status === "active"
      ? "rooms.banner_active"
      : status === "ended"
        ? "rooms.banner_ended"
        : "rooms.banner_lobby";
  return (
    <aside className="sr-resume-bar" aria-label={t("rooms.banner_region")}>
      <Link to="/study-room" className="sr-resume" data-testid="sr-resume">
        <span aria-hidden="true" className="sr-resume-dot">
          ◉
        </span>
        <span>
          {t(label)}
          {error !== null && t("rooms.banner_attention")}
        </span>
        <strong>{t("rooms.banner_open")}</strong>
      </Link>
    </aside>
  );
}
