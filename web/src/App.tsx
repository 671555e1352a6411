import { HashRouter, Navigate, Route, Routes } from "react-router";
import { AuthGate } from "./gate/AuthGate";
import { HomeScreen } from "./home/HomeScreen";
import { SessionLockProvider } from "./gate/sessionLock";
import { ProfileScreen } from "./screens/ProfileScreen";
import { AppShell } from "./shell/AppShell";
import { DevicesScreen } from "./devices";
import { InsightsPage } from "./insights";
import { FriendFocusPage, FriendFocusScope } from "./rooms";
import { SchedulesScreen } from "./schedules";
import { FocusInviteModal } from "./invitations";

// The routes live in the URL fragment, so every request the page makes names a real embedded file.
export function App() {
  return (
    <AuthGate>
      <HashRouter>
        <SessionLockProvider>
          <FriendFocusScope>
            <Routes>
              <Route element={<AppShell />}>
                <Route path="/" element={<HomeScreen />} />
                <Route path="/study-room" element={<FriendFocusPage />} />
                <Route path="/devices" element={<DevicesScreen />} />
                <Route path="/insights" element={<InsightsPage />} />
                <Route path="/schedules" element={<SchedulesScreen />} />
                <Route path="/profile" element={<ProfileScreen />} />
                <Route path="*" element={<Navigate to="/" replace />} />
              </Route>
            </Routes>
          </FriendFocusScope>
          <FocusInviteModal />
        </SessionLockProvider>
      </HashRouter>
    </AuthGate>
  );
}
