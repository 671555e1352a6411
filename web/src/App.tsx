import { HashRouter, Route, Routes } from "react-router";
import { StatusScreen } from "./screens/StatusScreen";

// Routes live in the URL fragment, so every request the page makes names a real embedded file.
export function App() {
  return (
    <HashRouter>
      <Routes>
        <Route path="*" element={<StatusScreen />} />
      </Routes>
    </HashRouter>
  );
}
