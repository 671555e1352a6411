import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { resumeFunnel } from "./onboarding/funnel";
import { removeStorage, STORAGE_KEYS } from "./storage";
import { applyTheme, loadTheme } from "./theme";

/** The page start: the stored theme and the storage clean-up before anything renders, then the root. */
export function startPage(container: HTMLElement): Root {
  applyTheme(loadTheme());
  removeStorage(STORAGE_KEYS.legacyProtectionList);
  void resumeFunnel();
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  return root;
}
