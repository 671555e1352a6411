import { useCallback, useState, type ReactNode } from "react";
import { NavLink, useNavigate } from "react-router";
import { isDesktop } from "../bridge";
import { useAuth } from "../auth";
import { fill, useT } from "../i18n";
import { HelpViewer } from "../help";
import { SettingsDialog } from "../settings";
import { CalendarIcon, ChartIcon, DevicesIcon, GearIcon, HelpIcon, HomeIcon, PadlockIcon } from "./icons";

const LINKS: ReadonlyArray<{ to: string; key: string; icon: ReactNode }> = [
  { to: "/", key: "nav.home", icon: <HomeIcon /> },
  { to: "/devices", key: "nav.devices", icon: <DevicesIcon /> },
  { to: "/schedules", key: "nav.schedules", icon: <CalendarIcon /> },
  { to: "/insights", key: "nav.insights", icon: <ChartIcon /> },
];

export function Sidebar({ collapsed }: { collapsed: boolean }) {
  const t = useT();
  const navigate = useNavigate();
  const { email } = useAuth();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);

  const entry = (active: boolean) => ({
    display: "flex",
    alignItems: "center",
    justifyContent: collapsed ? "center" : "flex-start",
    gap: 12,
    borderRadius: 11,
    padding: collapsed ? "11px 0" : "11px 13px",
    fontSize: 15.5,
    textDecoration: "none",
    border: active ? "1px solid var(--ov-hairline-strong)" : "1px solid transparent",
    background: active ? "#fcfaf6" : "transparent",
    boxShadow: active ? "var(--shadow-xs)" : "none",
    fontWeight: active ? 600 : 500,
    color: active ? "#1a1714" : "#5b5448",
  });

  return (
    <nav
      aria-label="Tallowen"
      style={{
        width: collapsed ? 64 : 256,
        flex: "0 0 auto",
        padding: collapsed ? "4px 12px 22px" : "4px 18px 22px",
        display: "flex",
        flexDirection: "column",
        gap: 4,
        transition: "width 0.22s, padding 0.22s",
        overflow: "hidden",
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 8, padding: collapsed ? "6px 0 18px" : "6px 12px 18px", justifyContent: collapsed ? "center" : "flex-start", color: "#A42B1B" }}>
        <PadlockIcon size={22} />
        {!collapsed && <span style={{ fontSize: 21, fontWeight: 700, color: "var(--ov-ink)" }}>Tallowen</span>}
      </div>
      {LINKS.map((link) => (
        <NavLink key={link.to} to={link.to} end className="ov-nav" title={collapsed ? t(link.key) : undefined} aria-label={t(link.key)} style={({ isActive }) => entry(isActive)}>
          {link.icon}
          {!collapsed && <span>{t(link.key)}</span>}
        </NavLink>
      ))}
      <div style={{ flex: 1 }} />
      <button type="button" className="ov-foot" style={{ ...entry(false), background: "transparent", cursor: "pointer" }} title={collapsed ? t("nav.settings") : undefined} aria-label={t("nav.settings")} onClick={() => setSettingsOpen(true)}>
        <GearIcon />
        {!collapsed && <span>{t("nav.settings")}</span>}
      </button>
      <button type="button" className="ov-foot" style={{ ...entry(false), background: "transparent", cursor: "pointer" }} title={collapsed ? t("nav.help") : undefined} aria-label={t("nav.help")} onClick={() => setHelpOpen(true)}>
        <HelpIcon size={18} />
        {!collapsed && <span>{t("nav.help")}</span>}
      </button>
      {isDesktop && email && (
        <button
          type="button"
          onClick={() => navigate("/profile")}
          title={collapsed ? fill(t("nav.profile_of"), { email }) : t("nav.open_profile")}
          style={{ display: "flex", alignItems: "center", gap: 10, marginTop: 8, paddingTop: 12, border: 0, borderTop: "1px solid var(--ov-hairline-strong)", background: "transparent", cursor: "pointer", justifyContent: collapsed ? "center" : "flex-start", minWidth: 0 }}
        >
          <span style={{ width: 30, height: 30, flex: "0 0 30px", borderRadius: 999, background: "var(--ov-ink)", color: "#fff", display: "inline-flex", alignItems: "center", justifyContent: "center", fontSize: 13, fontWeight: 700 }}>
            {email.charAt(0).toUpperCase()}
          </span>
          {!collapsed && (
            <span data-testid="sidebar-email" style={{ fontSize: 13, color: "var(--ov-text-2)", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
              {email}
            </span>
          )}
        </button>
      )}
      <SettingsDialog open={settingsOpen} onClose={closeSettings} />
      <HelpViewer open={helpOpen} onClose={() => setHelpOpen(false)} />
    </nav>
  );
}
