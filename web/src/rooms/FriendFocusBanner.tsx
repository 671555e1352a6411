// The way back to a running study room from every other page.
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
    ? "sr.banner_pending"
    : status === "active"
      ? "sr.banner_active"
      : status === "ended"
        ? "sr.banner_ended"
        : "sr.banner_lobby";
  return (
    <Link to="/study-room" className="sr-resume" data-testid="sr-resume">
      <span aria-hidden="true" className="sr-resume-dot">
        ◉
      </span>
      <span>
        {t(label)}
        {error !== null && t("sr.banner_attention")}
      </span>
      <strong>{t("sr.banner_open")}</strong>
    </Link>
  );
}
