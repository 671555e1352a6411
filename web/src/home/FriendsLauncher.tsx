// The study-room entry of the home screen: a card-wide button that opens the study room page.
import { useNavigate } from "react-router";
import { useT } from "../i18n";

const PeopleIcon = () => (
  <svg width={22} height={22} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
    <circle cx="9" cy="8.5" r="3.2" />
    <path d="M3.5 19c.6-3.2 2.8-5 5.5-5s4.9 1.8 5.5 5" />
    <circle cx="16.5" cy="9.5" r="2.6" />
    <path d="M15.8 14.2c2.4.1 4.1 1.7 4.7 4.3" />
  </svg>
);

export function FriendsLauncher() {
  const t = useT();
  const navigate = useNavigate();
  const title = t("home.friends_title");
  return (
    <button
      type="button"
      className="ov-friends-launcher ov-btn"
      onClick={() => navigate("/study-room")}
      style={{ display: "flex", alignItems: "center", gap: 14, width: "100%", maxWidth: 420, marginTop: 16, border: "1px solid var(--ov-hairline)", borderRadius: 18, padding: "12px 16px", background: "var(--ov-card, #fff)", color: "var(--ov-ink)", textAlign: "left", cursor: "pointer", fontFamily: "inherit" }}
    >
      <span aria-hidden="true" style={{ display: "grid", placeItems: "center", width: 40, height: 40, flexShrink: 0, borderRadius: 12, background: "var(--ov-ink)", color: "#fff" }}>
        <PeopleIcon />
      </span>
      <span style={{ flex: 1, minWidth: 0 }}>
        <span style={{ display: "block", fontSize: 15, fontWeight: 700 }}>{title}</span>
        <span style={{ display: "block", marginTop: 2, fontSize: 13, color: "var(--ov-muted)" }}>{t("home.friends_subtitle")}</span>
      </span>
      <span aria-hidden="true" style={{ fontSize: 18, color: "var(--ov-muted)" }}>→</span>
    </button>
  );
}
