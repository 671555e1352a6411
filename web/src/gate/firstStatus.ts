// The account status of the page's first screen, asked for once as the page starts (beside the desktop's language),
// so that the gate's first render can already be that screen instead of a loading screen painted before it.
import { getAuthStatus, type AuthStatus } from "../bridge";
import { adoptDesktopLanguage } from "../i18n/backend";

let first: Promise<AuthStatus> | null = null;
let arrived: AuthStatus | null = null;

/** The status and the desktop's language, asked for now. */
export function askStatus(): Promise<AuthStatus> {
  return Promise.all([getAuthStatus(), adoptDesktopLanguage()]).then(([status]) => status);
}

/** The page's first status: asked for at the first call, the same answer afterwards. */
export function askFirstStatus(): Promise<AuthStatus> {
  first ??= askStatus().then((status) => (arrived = status));
  return first;
}

/** The page's first status once it has arrived; nothing before. */
export function arrivedFirstStatus(): AuthStatus | null {
  return arrived;
}
