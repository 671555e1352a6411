// Every study-room failure as one sentence for the user. The table is walked in order and the first fragment
// found in the error's text wins; the codes of the engine and the service come first, then fragments of their
// sentences.
import { translate } from "../i18n";

const MESSAGE_TABLE: ReadonlyArray<readonly [fragment: string, key: string]> = [
  ["friend_focus_native_required", "sr.e.native"],
  ["friend_focus_timer_fixed", "sr.e.timer_fixed"],
  ["friend_focus_active", "sr.e.active_room"],
  ["friend_focus_pending_leave", "sr.e.pending_leave"],
  ["friend_focus_account_mismatch", "sr.e.account_mismatch"],
  ["friend_focus_blocklist_required", "sr.e.blocklist_required"],
  ["friend_focus_not_started", "sr.e.not_started"],
  ["friend_focus_expired", "sr.e.expired"],
  ["friend_focus_invalid_timeline", "sr.e.invalid_timeline"],
  ["no_targets", "sr.e.blocklist_required"],
  ["busy", "sr.e.busy"],
  ["locked_in", "sr.e.locked_in"],
  ["room_full", "sr.e.room_full"],
  ["room_expired", "sr.e.invite_expired"],
  ["room_not_found", "sr.e.room_not_found"],
  ["not_all_ready", "sr.e.not_all_ready"],
  ["active_session", "sr.e.busy"],
  ["unauthorized", "sr.e.unauthorized"],
  ["This room is full", "sr.e.room_full"],
  ["Invitation not found or expired", "sr.e.invite_invalid"],
  ["Everyone must be ready", "sr.e.not_all_ready"],
  ["Invite at least one friend", "sr.e.invite_friend"],
  ["Only the host", "sr.e.only_host"],
  ["Room not found", "sr.e.room_gone"],
  ["room mode changed", "sr.e.mode_changed"],
  ["Hard Lock room cannot be left", "sr.e.locked_in"],
  ["room has already started", "sr.e.already_started"],
  ["room can no longer start", "sr.e.cannot_start"],
  ["Website blocking is unavailable", "sr.e.website_blocking"],
  ["This blocklist was removed", "sr.e.blocklist_removed"],
  ["Choose your private blocklist first", "sr.e.blocklist_required"],
  ["Your blocklists are still loading", "sr.e.blocklists_loading"],
  ["Prepare this computer", "sr.e.prepare"],
  ["This computer was not prepared", "sr.e.not_prepared"],
  ["This computer was not ready", "sr.e.not_ready"],
  ["Leave or close your current room first", "sr.e.leave_first"],
  ["Sign in to focus with friends", "sr.e.sign_in"],
  ["Finish your current focus", "sr.e.busy"],
  ["This invitation has expired", "sr.e.invite_expired"],
  ["Choose a blocklist with at least one", "sr.e.blocklist_required"],
  ["Choose Not ready", "sr.e.not_ready_first"],
  ["Your departure is waiting to sync", "sr.e.pending_leave"],
  ["Your account changed", "sr.e.account_changed"],
  ["Saved room belongs to another account", "sr.e.account_mismatch"],
  ["Saved room could not be read", "sr.e.saved_unreadable"],
  ["Names must be 40 characters", "sr.e.names"],
  ["Choose a duration between", "sr.e.duration"],
  ["Enter the 8-character", "sr.e.code"],
  ["room returned an invalid clock", "sr.e.invalid_timeline"],
  ["room response could not be read", "sr.e.unsupported_room"],
  ["room is incompatible", "sr.e.incompatible"],
  ["Invalid invitation response", "sr.e.unsupported_invitation"],
];

const FALLBACK_KEY = "sr.e.fallback";

function textOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** The text key of the sentence that explains a study-room failure. */
export function friendFocusMessageKey(error: unknown): string {
  const text = textOf(error);
  for (const [fragment, key] of MESSAGE_TABLE) if (text.includes(fragment)) return key;
  return FALLBACK_KEY;
}

/** The sentence that explains a study-room failure, in the interface language. */
export function friendFocusMessage(error: unknown): string {
  return translate(friendFocusMessageKey(error));
}
