import { HashRouter, Navigate, Route, Routes } from "react-router";
import { AuthGate } from "./gate/AuthGate";
import { SessionLockProvider } from "./gate/sessionLock";
import { lazyScreen } from "./screens/lazyScreen";

// The signed-in screens load when first shown, so the page's first screen does not wait for them.
const AppShell = lazyScreen(() => import("./shell/AppShell"), "AppShell");
const HomeScreen = lazyScreen(() => import("./home/HomeScreen"), "HomeScreen");
const PlaceholderScreen = lazyScreen(() => import("./screens/PlaceholderScreen"), "PlaceholderScreen");
const ProfileScreen = lazyScreen(() => import("./screens/ProfileScreen"), "ProfileScreen");
const DevicesScreen = lazyScreen(() => import("./devices/DevicesScreen"), "DevicesScreen");
const InsightsPage = lazyScreen(() => import("./insights/InsightsPage"), "InsightsPage");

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
        </SessionLockProvider>
      </HashRouter>
    </AuthGate>
  );
}
