// Every study-room failure as one sentence for the user. The table is walked in order and the first fragment
// found in the error's text wins: failures of the connection first (they keep the sync sentence), then the codes
// of the engine and the service, then fragments of their sentences, then the store's failures.
import { translate } from "../i18n";

const SYNC_KEY = "rooms.e.fallback";

const MESSAGE_TABLE: ReadonlyArray<readonly [fragment: string, key: string]> = [
  ["network error:", SYNC_KEY],
  ["error sending request", SYNC_KEY],
  ["error decoding response body", SYNC_KEY],
  ["event read timed out", SYNC_KEY],
  ["friend_focus_account_changed", "rooms.e.account_changed"],
  ["friend_focus_native_required", "rooms.e.native"],
  ["friend_focus_timer_fixed", "rooms.e.timer_fixed"],
  ["friend_focus_active", "rooms.e.active_room"],
  ["friend_focus_pending_leave", "rooms.e.pending_leave"],
  ["friend_focus_account_mismatch", "rooms.e.account_mismatch"],
  ["friend_focus_blocklist_required", "rooms.e.blocklist_required"],
  ["friend_focus_not_started", "rooms.e.not_started"],
  ["friend_focus_expired", "rooms.e.expired"],
  ["friend_focus_invalid_timeline", "rooms.e.invalid_timeline"],
  ["no_targets", "rooms.e.blocklist_required"],
  ["busy", "rooms.e.busy"],
  ["locked_in", "rooms.e.locked_in"],
  ["room_full", "rooms.e.room_full"],
  ["room_expired", "rooms.e.invite_expired"],
  ["room_not_found", "rooms.e.room_not_found"],
  ["not_all_ready", "rooms.e.not_all_ready"],
  ["active_session", "rooms.e.busy"],
  ["unauthorized", "rooms.e.unauthorized"],
  ["account_changed", "rooms.e.account_changed"],
  ["account_not_reconciled", "rooms.e.account_loading"],
  ["not_authenticated", "rooms.e.sign_in"],
  ["email_not_verified", "rooms.e.email_not_verified"],
  ["native_unavailable", "rooms.e.native"],
  ["This room is full", "rooms.e.room_full"],
  ["Invitation not found or expired", "rooms.e.invite_invalid"],
  ["Everyone must be ready", "rooms.e.not_all_ready"],
  ["Invite at least one friend", "rooms.e.invite_friend"],
  ["Only the host", "rooms.e.only_host"],
  ["Room not found", "rooms.e.room_gone"],
  ["room mode changed", "rooms.e.mode_changed"],
  ["Hard Lock room cannot be left", "rooms.e.locked_in"],
  ["room has already started", "rooms.e.already_started"],
  ["room can no longer start", "rooms.e.cannot_start"],
  ["Website blocking is unavailable", "rooms.e.website_blocking"],
  ["This blocklist was removed", "rooms.e.blocklist_removed"],
  ["Choose your private blocklist first", "rooms.e.blocklist_required"],
  ["Your blocklists are still loading", "rooms.e.blocklists_loading"],
  ["Prepare this computer", "rooms.e.prepare"],
  ["This computer was not prepared", "rooms.e.not_prepared"],
  ["This computer was not ready", "rooms.e.not_ready"],
  ["Leave or close your current room first", "rooms.e.leave_first"],
  ["Sign in to focus with friends", "rooms.e.sign_in"],
  ["Finish your current focus", "rooms.e.busy"],
  ["This invitation has expired", "rooms.e.invite_expired"],
  ["Choose a blocklist with at least one", "rooms.e.blocklist_required"],
  ["Choose Not ready", "rooms.e.not_ready_first"],
  ["Your departure is waiting to sync", "rooms.e.pending_leave"],
  ["Your account changed", "rooms.e.account_changed"],
  ["Saved room belongs to another account", "rooms.e.account_mismatch"],
  ["Saved room could not be read", "rooms.e.saved_unreadable"],
  ["Names must be 40 characters", "rooms.e.names"],
  ["Choose a duration between", "rooms.e.duration"],
  ["Enter the 8-character", "rooms.e.code"],
  ["room returned an invalid clock", "rooms.e.invalid_timeline"],
  ["room response could not be read", "rooms.e.unsupported_room"],
  ["room is incompatible", "rooms.e.incompatible"],
  ["Invalid invitation response", "rooms.e.unsupported_invitation"],
  ["Another focus started on this computer", "rooms.e.unready"],
  ["Tallowen is updating", "rooms.e.updating"],
  ["No room is open", "rooms.e.no_room"],
  ["Join or create a room first", "rooms.e.no_room"],
  ["membership identity", "rooms.e.saved_unreadable"],
  ["Room refresh interrupted", "rooms.e.interrupted"],
  ["Invalid shared session duration", "rooms.e.invalid_timeline"],
  ["Invalid room identifier", "rooms.e.room_id"],
  ["Invalid study-room events response", "rooms.e.unsupported_room"],
  ["did not acknowledge this exact departure", "rooms.e.pending_leave"],
  ["This room is not running", "rooms.e.not_running"],
  ["from the desktop application", "rooms.e.app_reply"],
  ["database is locked", "rooms.e.store_locked"],
  ["database table is locked", "rooms.e.store_locked"],
  ["database", "rooms.e.store"],
  ["disk I/O error", "rooms.e.store"],
  ["out of memory", "rooms.e.store"],
  ["SQL logic error", "rooms.e.store"],
  ["constraint failed", "rooms.e.store"],
  ["no such table", "rooms.e.store"],
  ["Query returned no rows", "rooms.e.store"],
  ["transaction has already ended", "rooms.e.store"],
  ["local store not open", "rooms.e.store"],
  ["nul byte found", "rooms.e.store"],
  ["invalid unicode code point", "rooms.e.store"],
  ["recursion limit exceeded", "rooms.e.store"],
  ["Invalid column type", "rooms.e.store"],
  ["out of range at index", "rooms.e.store"],
  ["Invalid ", "rooms.e.bad_request"],
];

// A reply of the account service with no message of its own: the service was reached but did not answer.
const BARE_STATUS = /^HTTP \d{3}$/;

// Anything else: a failure this page has no sentence for, which is not the connection's.
const UNEXPECTED_KEY = "rooms.e.unexpected";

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
  return BARE_STATUS.test(text.trim()) ? SYNC_KEY : UNEXPECTED_KEY;
}

/** The sentence that explains a study-room failure, in the interface language. */
export function friendFocusMessage(error: unknown): string {
  return translate(friendFocusMessageKey(error));
}
