// The layout of every signed-in screen: the title bar, then the sidebar beside the routed page.
import { useEffect, useRef, useState } from "react";
import { Outlet } from "react-router";
import { useSessionLock } from "../gate/sessionLock";
import { FocusSounds } from "../sounds";
import { FriendFocusBanner } from "../rooms";
import { AppEffects } from "./AppEffects";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

export function AppShell() {
  const { locked } = useSessionLock();
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const seenLock = useRef(false);

  // The sidebar follows the lock when it changes; in between the user toggles it freely.
  useEffect(() => {
    if (locked === seenLock.current) return;
    seenLock.current = locked;
    setSidebarCollapsed(locked);
  }, [locked]);

  return (
    <div
      className={sidebarCollapsed ? "app-root sidebar-collapsed" : "app-root"}
      style={{ width: "100vw", height: "100vh", display: "flex", flexDirection: "column", background: "#efeae0", color: "#1a1714", overflow: "hidden" }}
    >
      <FocusSounds>
        <AppEffects />
        <TitleBar sidebarCollapsed={sidebarCollapsed} onToggleSidebar={() => setSidebarCollapsed((value) => !value)} />
        <div style={{ display: "flex", flex: 1, minHeight: 0 }}>
          <Sidebar collapsed={sidebarCollapsed} />
          {/* The page, and under it the study room's strip when one is open: the page gives up that height. */}
          <div style={{ display: "flex", flexDirection: "column", flex: 1, minWidth: 0 }}>
            <Outlet />
            <FriendFocusBanner />
          </div>
        </div>
      </FocusSounds>
    </div>
  );
}
