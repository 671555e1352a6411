import { HashRouter, Navigate, Route, Routes } from "react-router";
import { AuthGate } from "./gate/AuthGate";
import { HomeScreen } from "./home/HomeScreen";
import { SessionLockProvider } from "./gate/sessionLock";
import { PlaceholderScreen } from "./screens/PlaceholderScreen";
import { ProfileScreen } from "./screens/ProfileScreen";
import { AppShell } from "./shell/AppShell";
import { DevicesScreen } from "./devices";
import { InsightsPage } from "./insights";
import { FocusInviteModal } from "./invitations";

// The routes live in the URL fragment, so every request the page makes names a real embedded file. Screens
// that have not landed yet show a placeholder.
export function App() {
  return (
    <AuthGate>
      <HashRouter>
        <SessionLockProvider>
          <Routes>
            <Route element={<AppShell />}>
              <Route path="/" element={<HomeScreen />} />
              <Route path="/study-room" element={<PlaceholderScreen titleKey="nav.study_room" />} />
              <Route path="/devices" element={<DevicesScreen />} />
              <Route path="/insights" element={<InsightsPage />} />
              <Route path="/schedules" element={<PlaceholderScreen titleKey="nav.schedules" />} />
              <Route path="/profile" element={<ProfileScreen />} />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Route>
          </Routes>
          <FocusInviteModal />
        </SessionLockProvider>
      </HashRouter>
    </AuthGate>
  );
}
