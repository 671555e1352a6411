// Why a sign-out did not happen, as the screens show it: the known reasons in the interface's language, any
// other (a backend's own text) as a translated failure line.
import { SIGN_OUT_BLOCKED } from "../bridge";

/** The account changed while the sign-out ran (another sign-in or sign-out came first). */
export const ACCOUNT_CHANGED = "Account changed";
/** The account was deleted from another device while a focus session runs here. */
export const ACCOUNT_DELETED_ELSEWHERE = "Account deleted elsewhere";

export function signOutReasonText(reason: string, t: (key: string) => string): string {
  if (reason === SIGN_OUT_BLOCKED) return t("gate.signout_blocked");
  if (reason === ACCOUNT_CHANGED) return t("gate.account_changed");
  if (reason === ACCOUNT_DELETED_ELSEWHERE) return t("gate.account_deleted_elsewhere");
  return t("gate.signout_failed");
}
