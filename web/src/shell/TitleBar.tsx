import { useNavigate } from "react-router";
import { useT } from "../i18n";
import { SidebarIcon, UserIcon } from "./icons";
import { NotificationCenter } from "./NotificationCenter";
import { dragOnPress, WindowControls } from "./WindowControls";

const SMALL_BUTTON = { width: 34, height: 34, borderRadius: 8 } as const;

export function TitleBar({ onToggleSidebar, sidebarCollapsed }: { onToggleSidebar: () => void; sidebarCollapsed: boolean }) {
  const t = useT();
  const navigate = useNavigate();
  return (
    <header
      onMouseDown={dragOnPress}
      style={{ height: 52, flex: "0 0 52px", display: "flex", alignItems: "center", justifyContent: "space-between", padding: "0 10px 0 12px" }}
    >
      <div style={{ display: "flex", gap: 4 }}>
        <button
          type="button"
          className="win-ctrl"
          style={SMALL_BUTTON}
          aria-label={t("title.toggle_sidebar")}
          title={t("title.toggle_sidebar")}
          aria-pressed={sidebarCollapsed}
          onClick={onToggleSidebar}
        >
          <SidebarIcon />
        </button>
        <button type="button" className="win-ctrl" style={SMALL_BUTTON} aria-label={t("title.profile")} title={t("title.profile")} onClick={() => navigate("/profile")}>
          <UserIcon />
        </button>
      </div>
      <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
        <NotificationCenter />
        <WindowControls />
      </div>
    </header>
  );
}
