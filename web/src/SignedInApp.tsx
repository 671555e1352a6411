import { HashRouter, Navigate, Route, Routes } from "react-router";
import { SessionLockProvider } from "./gate/sessionLock";
import { lazyScreen } from "./screens/lazyScreen";
import { FriendFocusScope } from "./rooms/FriendFocusProvider";
import { FocusInviteModal } from "./invitations";

// The signed-in screens load when first shown, so the page's first screen does not wait for them.
const AppShell = lazyScreen(() => import("./shell/AppShell"), "AppShell");
const HomeScreen = lazyScreen(() => import("./home/HomeScreen"), "HomeScreen");
const ProfileScreen = lazyScreen(() => import("./screens/ProfileScreen"), "ProfileScreen");
const DevicesScreen = lazyScreen(() => import("./devices/DevicesScreen"), "DevicesScreen");
const InsightsPage = lazyScreen(() => import("./insights/InsightsPage"), "InsightsPage");
const FriendFocusPage = lazyScreen(() => import("./rooms/FriendFocusPage"), "FriendFocusPage");
const SchedulesScreen = lazyScreen(() => import("./schedules/SchedulesScreen"), "SchedulesScreen");

// What the window shows once signed in, with the router: its code (and the router's) is no part of the page's
// first load. The routes live in the URL fragment, so every request the page makes names a real embedded file.
export function SignedInApp() {
  return (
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
  );
}
