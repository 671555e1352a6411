import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { askFirstStatus } from "./gate/firstStatus";
import { resumeFunnel } from "./onboarding/funnel";
import { removeStorage, STORAGE_KEYS } from "./storage";
import { holdLoopsWhileUnwatched } from "./styles/loops";
import { applyTheme, loadTheme } from "./theme";

const FIRST_STATUS_WAIT_MS = 250;

/** The page start: the stored theme and the storage clean-up before anything renders, then the root. */
export function startPage(container: HTMLElement): Root {
  applyTheme(loadTheme());
  holdLoopsWhileUnwatched();
  removeStorage(STORAGE_KEYS.legacyProtectionList);
  void resumeFunnel();
  const root = createRoot(container);
  // The first screen renders once the account status is in (milliseconds), so that no loading screen is painted
  // before it; a slow answer renders the loading screen after a moment.
  const moment = new Promise((done) => setTimeout(done, FIRST_STATUS_WAIT_MS));
  void Promise.race([askFirstStatus(), moment]).then(() =>
    root.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
  return root;
}
