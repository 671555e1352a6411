import { afterEach, describe, expect, it } from "vitest";
import {
  fail,
  installDesktop,
  loadBridge,
  ok,
  removeDesktop,
  settle,
  type Bridge,
  type Reply,
  type SentCommand,
} from "../test/fakeDesktop";

const SCOPE = { userId: "u-1", generation: 4 };
const SIGNED_IN = ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 4 });
const SIGNED_OUT = ok({ authenticated: false, user_id: null, email: null, generation: 5 });
const SESSION = { id: 1700000000000, kind: "manual", active: true, phase: "running" };
const UNAVAILABLE_UPDATE = {
  current: "",
  stage: "error",
  error: "Updates are only available in the desktop app.",
  blocked_by_session: false,
};
const BLOCKED_TEXT = "You can't sign out while a focus session is running — end the session first.";

type Outcome = { resolves: unknown } | { rejects: string };

interface Row {
  name: string;
  call: (bridge: Bridge) => Promise<unknown> | void;
  replies: Record<string, Reply>;
  sent: Array<[string, Record<string, unknown>]>;
  outcome: Outcome;
}

// One line per case: what the wrapper sends (command and argument keys, in order) and what it makes of the answer.
const ROWS: Row[] = [
  { name: "getAuthStatus maps the status", call: (b) => b.getAuthStatus(), replies: { auth_status: SIGNED_IN }, sent: [["auth_status", {}]], outcome: { resolves: { authenticated: true, userId: "u-1", email: "ada@example.org", generation: 4 } } },
  { name: "getAuthStatus failure reads as signed out", call: (b) => b.getAuthStatus(), replies: { auth_status: fail("database is locked") }, sent: [["auth_status", {}]], outcome: { resolves: { authenticated: false, userId: null, email: null } } },
  { name: "authRegister", call: (b) => b.authRegister("ada@example.org", "pw-1"), replies: { auth_register: ok({ id: "u-1", emailVerified: false }) }, sent: [["auth_register", { email: "ada@example.org", password: "pw-1" }]], outcome: { resolves: { id: "u-1", emailVerified: false } } },
  { name: "authRegister failure propagates", call: (b) => b.authRegister("ada@example.org", "pw-1"), replies: { auth_register: fail("email already registered") }, sent: [["auth_register", { email: "ada@example.org", password: "pw-1" }]], outcome: { rejects: "email already registered" } },
  { name: "authLogin", call: (b) => b.authLogin("ada@example.org", "pw-2"), replies: { auth_login: ok({ id: "u-1" }) }, sent: [["auth_login", { email: "ada@example.org", password: "pw-2" }]], outcome: { resolves: { id: "u-1" } } },
  { name: "authLogin failure propagates", call: (b) => b.authLogin("ada@example.org", "pw-2"), replies: { auth_login: fail("network error: refused") }, sent: [["auth_login", { email: "ada@example.org", password: "pw-2" }]], outcome: { rejects: "network error: refused" } },
  { name: "authLogout with a scope", call: (b) => b.authLogout(SCOPE, true), replies: { auth_logout: ok(null) }, sent: [["auth_logout", { expected: SCOPE, wipe: true }]], outcome: { resolves: undefined } },
  { name: "authLogout takes the scope of the status", call: (b) => b.authLogout(), replies: { auth_status: SIGNED_IN, auth_logout: ok(null) }, sent: [["auth_status", {}], ["auth_logout", { expected: SCOPE, wipe: false }]], outcome: { resolves: undefined } },
  { name: "authLogout signed out sends nothing", call: (b) => b.authLogout(), replies: { auth_status: SIGNED_OUT }, sent: [["auth_status", {}]], outcome: { rejects: "Error: not_authenticated" } },
  { name: "authLogout failure propagates", call: (b) => b.authLogout(SCOPE), replies: { auth_logout: fail("account_changed") }, sent: [["auth_logout", { expected: SCOPE, wipe: false }]], outcome: { rejects: "account_changed" } },
  { name: "requestEmailVerification", call: (b) => b.requestEmailVerification(), replies: { auth_verify_email_request: ok({ alreadyVerified: false, email: "ada@example.org", expiresInMinutes: 15 }) }, sent: [["auth_verify_email_request", {}]], outcome: { resolves: { alreadyVerified: false, email: "ada@example.org", expiresInMinutes: 15 } } },
  { name: "requestEmailVerification failure propagates", call: (b) => b.requestEmailVerification(), replies: { auth_verify_email_request: fail("not signed in") }, sent: [["auth_verify_email_request", {}]], outcome: { rejects: "not signed in" } },
  { name: "verifyEmail", call: (b) => b.verifyEmail("123456"), replies: { auth_verify_email: ok({ alreadyVerified: false, email: "ada@example.org" }) }, sent: [["auth_verify_email", { code: "123456" }]], outcome: { resolves: { alreadyVerified: false, email: "ada@example.org" } } },
  { name: "verifyEmail failure propagates", call: (b) => b.verifyEmail("000000"), replies: { auth_verify_email: fail("HTTP 429") }, sent: [["auth_verify_email", { code: "000000" }]], outcome: { rejects: "HTTP 429" } },
  { name: "requestPasswordReset", call: (b) => b.requestPasswordReset("ada@example.org"), replies: { auth_password_reset_request: ok(null) }, sent: [["auth_password_reset_request", { email: "ada@example.org" }]], outcome: { resolves: null } },
  { name: "requestPasswordReset failure propagates", call: (b) => b.requestPasswordReset("ada@example.org"), replies: { auth_password_reset_request: fail("HTTP 500") }, sent: [["auth_password_reset_request", { email: "ada@example.org" }]], outcome: { rejects: "HTTP 500" } },
  { name: "syncPull", call: (b) => b.syncPull(SCOPE), replies: { sync_pull: ok({ blocklists: [{ id: "bl_1" }], sessions: [], schedules: [{ id: "s" }], revision: 7 }) }, sent: [["sync_pull", { expected: SCOPE }]], outcome: { resolves: { blocklists: [{ id: "bl_1" }], sessions: [], schedules: [{ id: "s" }], revision: 7 } } },
  { name: "syncPull normalises lists and revision", call: (b) => b.syncPull(SCOPE), replies: { sync_pull: ok({ blocklists: null, sessions: [1], schedules: "x", revision: "3" }) }, sent: [["sync_pull", { expected: SCOPE }]], outcome: { resolves: { blocklists: [], sessions: [1], schedules: [], revision: 0 } } },
  { name: "syncPull e-mail not verified propagates", call: (b) => b.syncPull(SCOPE), replies: { sync_pull: fail("email_not_verified") }, sent: [["sync_pull", { expected: SCOPE }]], outcome: { rejects: "email_not_verified" } },
  { name: "syncPull signed out re-reads the status", call: (b) => b.syncPull(SCOPE), replies: { sync_pull: fail("unauthorized"), auth_status: SIGNED_OUT }, sent: [["sync_pull", { expected: SCOPE }], ["auth_status", {}]], outcome: { resolves: null } },
  { name: "syncPull other failure gives null", call: (b) => b.syncPull(SCOPE), replies: { sync_pull: fail("invalid_snapshot") }, sent: [["sync_pull", { expected: SCOPE }]], outcome: { resolves: null } },
  { name: "syncPush", call: (b) => b.syncPush({ blocklists: [1], sessions: [2], schedules: [3] }, SCOPE), replies: { sync_push: ok({ revision: 8 }) }, sent: [["sync_push", { expected: SCOPE, blocklists: [1], sessions: [2], schedules: [3] }]], outcome: { resolves: "pushed" } },
  { name: "syncPush based on a revision", call: (b) => b.syncPush({ blocklists: [], sessions: [], schedules: [] }, SCOPE, 7), replies: { sync_push: ok({ revision: 8 }) }, sent: [["sync_push", { expected: SCOPE, blocklists: [], sessions: [], schedules: [], revision: 7 }]], outcome: { resolves: "pushed" } },
  { name: "syncPush refused for an older revision", call: (b) => b.syncPush({ blocklists: [], sessions: [], schedules: [] }, SCOPE, 6), replies: { sync_push: fail("revision_conflict") }, sent: [["sync_push", { expected: SCOPE, blocklists: [], sessions: [], schedules: [], revision: 6 }]], outcome: { resolves: "conflict" } },
  { name: "syncPush signed out is swallowed", call: (b) => b.syncPush({ blocklists: [], sessions: [], schedules: [] }, SCOPE), replies: { sync_push: fail("not_authenticated"), auth_status: SIGNED_OUT }, sent: [["sync_push", { expected: SCOPE, blocklists: [], sessions: [], schedules: [] }], ["auth_status", {}]], outcome: { resolves: "failed" } },
  { name: "syncPush other failure is swallowed", call: (b) => b.syncPush({ blocklists: [], sessions: [], schedules: [] }, SCOPE), replies: { sync_push: fail("HTTP 502") }, sent: [["sync_push", { expected: SCOPE, blocklists: [], sessions: [], schedules: [] }]], outcome: { resolves: "failed" } },
  { name: "syncBase", call: (b) => b.syncBase(SCOPE), replies: { sync_base: ok({ blocklists: [1], sessions: [], schedules: [], revision: 4 }) }, sent: [["sync_base", { expected: SCOPE }]], outcome: { resolves: { blocklists: [1], sessions: [], schedules: [], revision: 4 } } },
  { name: "syncBase none yet", call: (b) => b.syncBase(SCOPE), replies: { sync_base: ok(null) }, sent: [["sync_base", { expected: SCOPE }]], outcome: { resolves: null } },
  { name: "syncAdopt", call: (b) => b.syncAdopt(SCOPE, { blocklists: [], sessions: [], schedules: [] }, { blocklists: [1], sessions: [], schedules: [] }, { blocklists: [1], sessions: [], schedules: [], revision: 2 }), replies: { sync_adopt: ok(null) }, sent: [["sync_adopt", { expected: SCOPE, seen: { blocklists: [], sessions: [], schedules: [] }, merged: { blocklists: [1], sessions: [], schedules: [] }, snapshot: { blocklists: [1], sessions: [], schedules: [], revision: 2 } }]], outcome: { resolves: "adopted" } },
  { name: "syncAdopt over lists changed meanwhile", call: (b) => b.syncAdopt(SCOPE, { blocklists: [], sessions: [], schedules: [] }, { blocklists: [], sessions: [], schedules: [] }, { blocklists: [], sessions: [], schedules: [], revision: 2 }), replies: { sync_adopt: fail("local_changed") }, sent: [["sync_adopt", { expected: SCOPE, seen: { blocklists: [], sessions: [], schedules: [] }, merged: { blocklists: [], sessions: [], schedules: [] }, snapshot: { blocklists: [], sessions: [], schedules: [], revision: 2 } }]], outcome: { resolves: "local_changed" } },
  { name: "applyAccountSnapshot", call: (b) => b.applyAccountSnapshot(SCOPE, null), replies: { apply_account_snapshot: ok(true) }, sent: [["apply_account_snapshot", { expected: SCOPE, snapshot: null }]], outcome: { resolves: true } },
  { name: "applyAccountSnapshot kept local data", call: (b) => b.applyAccountSnapshot(SCOPE, { blocklists: [], sessions: [], schedules: [], revision: 2 }), replies: { apply_account_snapshot: ok(false) }, sent: [["apply_account_snapshot", { expected: SCOPE, snapshot: { blocklists: [], sessions: [], schedules: [], revision: 2 } }]], outcome: { resolves: false } },
  { name: "applyAccountSnapshot failure propagates", call: (b) => b.applyAccountSnapshot(SCOPE, null), replies: { apply_account_snapshot: fail("account_not_reconciled") }, sent: [["apply_account_snapshot", { expected: SCOPE, snapshot: null }]], outcome: { rejects: "account_not_reconciled" } },
  { name: "startSession with a scope", call: (b) => b.startSession({ name: "Deep work" }, SCOPE), replies: { start_session: ok(SESSION) }, sent: [["start_session", { input: { name: "Deep work" }, expected: SCOPE }]], outcome: { resolves: SESSION } },
  { name: "startSession draws a fresh scope", call: (b) => b.startSession({ name: "Deep work" }), replies: { auth_status: SIGNED_IN, start_session: ok(SESSION) }, sent: [["auth_status", {}], ["start_session", { input: { name: "Deep work" }, expected: SCOPE }]], outcome: { resolves: SESSION } },
  { name: "startSession signed out sends nothing", call: (b) => b.startSession({ name: "Deep work" }), replies: { auth_status: SIGNED_OUT }, sent: [["auth_status", {}]], outcome: { rejects: "Error: not_authenticated" } },
  { name: "startSession failure propagates", call: (b) => b.startSession({}, SCOPE), replies: { start_session: fail("locked_in") }, sent: [["start_session", { input: {}, expected: SCOPE }]], outcome: { rejects: "locked_in" } },
  { name: "listSessions", call: (b) => b.listSessions(), replies: { get_sessions: ok([SESSION]) }, sent: [["get_sessions", {}]], outcome: { resolves: [SESSION] } },
  { name: "listSessions non-list gives null", call: (b) => b.listSessions(), replies: { get_sessions: ok({}) }, sent: [["get_sessions", {}]], outcome: { resolves: null } },
  { name: "listSessions failure gives null", call: (b) => b.listSessions(), replies: { get_sessions: fail("database is locked") }, sent: [["get_sessions", {}]], outcome: { resolves: null } },
  { name: "listSessionsOrEmpty failure gives []", call: (b) => b.listSessionsOrEmpty(), replies: { get_sessions: fail("database is locked") }, sent: [["get_sessions", {}]], outcome: { resolves: [] } },
  { name: "stopSession", call: (b) => b.stopSession(42), replies: { stop_session: ok(SESSION) }, sent: [["stop_session", { id: 42 }]], outcome: { resolves: { ok: true, lockedIn: false } } },
  { name: "stopSession hard-locked", call: (b) => b.stopSession(42), replies: { stop_session: fail("locked_in") }, sent: [["stop_session", { id: 42 }]], outcome: { resolves: { ok: false, lockedIn: true } } },
  { name: "stopSession other failure", call: (b) => b.stopSession(42), replies: { stop_session: fail("no_session") }, sent: [["stop_session", { id: 42 }]], outcome: { resolves: { ok: false, lockedIn: false } } },
  { name: "siteBlockingAvailable", call: (b) => b.siteBlockingAvailable(), replies: { site_blocking_available: ok(true) }, sent: [["site_blocking_available", {}]], outcome: { resolves: true } },
  { name: "siteBlockingAvailable failure is false", call: (b) => b.siteBlockingAvailable(), replies: { site_blocking_available: fail("pipe closed") }, sent: [["site_blocking_available", {}]], outcome: { resolves: false } },
  { name: "addSessionTime", call: (b) => b.addSessionTime(42, 15), replies: { add_session_time: ok(SESSION) }, sent: [["add_session_time", { id: 42, minutes: 15 }]], outcome: { resolves: SESSION } },
  { name: "addSessionTime failure gives null", call: (b) => b.addSessionTime(42, 15), replies: { add_session_time: fail("completed") }, sent: [["add_session_time", { id: 42, minutes: 15 }]], outcome: { resolves: null } },
  { name: "addSessionTargets", call: (b) => b.addSessionTargets(42, ["game.exe"], ["news.example"]), replies: { add_session_targets: ok(SESSION) }, sent: [["add_session_targets", { id: 42, executables: ["game.exe"], sites: ["news.example"] }]], outcome: { resolves: SESSION } },
  { name: "addSessionTargets failure gives null", call: (b) => b.addSessionTargets(42, [], []), replies: { add_session_targets: fail("no_session") }, sent: [["add_session_targets", { id: 42, executables: [], sites: [] }]], outcome: { resolves: null } },
  { name: "startBreak", call: (b) => b.startBreak(42), replies: { start_break: ok(SESSION) }, sent: [["start_break", { id: 42 }]], outcome: { resolves: undefined } },
  { name: "startBreak failure is ignored", call: (b) => b.startBreak(42), replies: { start_break: fail("breaks_disabled") }, sent: [["start_break", { id: 42 }]], outcome: { resolves: undefined } },
  { name: "endBreak", call: (b) => b.endBreak(42), replies: { end_break: ok(SESSION) }, sent: [["end_break", { id: 42 }]], outcome: { resolves: undefined } },
  { name: "endBreak failure is ignored", call: (b) => b.endBreak(42), replies: { end_break: fail("not_on_break") }, sent: [["end_break", { id: 42 }]], outcome: { resolves: undefined } },
  { name: "getUpdateStatus", call: (b) => b.getUpdateStatus(), replies: { update_status: ok({ current: "0.3.53", stage: "idle", blocked_by_session: false }) }, sent: [["update_status", {}]], outcome: { resolves: { current: "0.3.53", stage: "idle", blocked_by_session: false } } },
  { name: "getUpdateStatus failure carries the text", call: (b) => b.getUpdateStatus(), replies: { update_status: fail("feed unreachable") }, sent: [["update_status", {}]], outcome: { resolves: { ...UNAVAILABLE_UPDATE, error: "feed unreachable" } } },
  { name: "checkForUpdates", call: (b) => b.checkForUpdates(), replies: { check_for_updates: ok({ current: "0.3.53", stage: "available", blocked_by_session: true }) }, sent: [["check_for_updates", {}]], outcome: { resolves: { current: "0.3.53", stage: "available", blocked_by_session: true } } },
  { name: "checkForUpdates failure carries the text", call: (b) => b.checkForUpdates(), replies: { check_for_updates: fail("signature mismatch") }, sent: [["check_for_updates", {}]], outcome: { resolves: { ...UNAVAILABLE_UPDATE, error: "signature mismatch" } } },
  { name: "setAutostart", call: (b) => b.setAutostart(false), replies: { set_autostart: ok(null) }, sent: [["set_autostart", { enabled: false }]], outcome: { resolves: true } },
  { name: "setAutostart failure is false", call: (b) => b.setAutostart(true), replies: { set_autostart: fail("permission denied (os error 13)") }, sent: [["set_autostart", { enabled: true }]], outcome: { resolves: false } },
  { name: "shortcutsAvailable", call: (b) => b.shortcutsAvailable(), replies: { shortcuts_available: ok(true) }, sent: [["shortcuts_available", {}]], outcome: { resolves: true } },
  { name: "shortcutsAvailable in a Wayland session", call: (b) => b.shortcutsAvailable(), replies: { shortcuts_available: ok(false) }, sent: [["shortcuts_available", {}]], outcome: { resolves: false } },
  { name: "shortcutsAvailable failure claims nothing", call: (b) => b.shortcutsAvailable(), replies: { shortcuts_available: fail("Command shortcuts_available not found") }, sent: [["shortcuts_available", {}]], outcome: { resolves: true } },
  { name: "refreshShortcuts", call: (b) => b.refreshShortcuts(), replies: { refresh_shortcuts: ok(null) }, sent: [["refresh_shortcuts", {}]], outcome: { resolves: undefined } },
  { name: "refreshShortcuts failure is ignored", call: (b) => b.refreshShortcuts(), replies: { refresh_shortcuts: fail("grab failed") }, sent: [["refresh_shortcuts", {}]], outcome: { resolves: undefined } },
  { name: "signOutBlocker with a running session", call: (b) => b.signOutBlocker(), replies: { get_sessions: ok([{ ...SESSION, phase: "break" }]) }, sent: [["get_sessions", {}]], outcome: { resolves: BLOCKED_TEXT } },
  { name: "signOutBlocker with finished sessions", call: (b) => b.signOutBlocker(), replies: { get_sessions: ok([{ ...SESSION, phase: "completed" }, { ...SESSION, active: false, phase: "completed" }]) }, sent: [["get_sessions", {}]], outcome: { resolves: null } },
  { name: "signOutBlocker when the list fails", call: (b) => b.signOutBlocker(), replies: { get_sessions: fail("database is locked") }, sent: [["get_sessions", {}]], outcome: { resolves: null } },
];

// In the browser preview: each wrapper's harmless value, or the front end's own "native_unavailable".
const PREVIEW_ROWS: Array<{ name: string; call: (bridge: Bridge) => Promise<unknown> | void; outcome: Outcome }> = [
  { name: "getAuthStatus", call: (b) => b.getAuthStatus(), outcome: { resolves: { authenticated: false, userId: null, email: null } } },
  { name: "authRegister", call: (b) => b.authRegister("a@b.example", "pw"), outcome: { rejects: "Error: native_unavailable" } },
  { name: "authLogin", call: (b) => b.authLogin("a@b.example", "pw"), outcome: { rejects: "Error: native_unavailable" } },
  { name: "authLogout", call: (b) => b.authLogout(), outcome: { resolves: undefined } },
  { name: "requestEmailVerification", call: (b) => b.requestEmailVerification(), outcome: { rejects: "Error: native_unavailable" } },
  { name: "verifyEmail", call: (b) => b.verifyEmail("1"), outcome: { rejects: "Error: native_unavailable" } },
  { name: "requestPasswordReset", call: (b) => b.requestPasswordReset("a@b.example"), outcome: { rejects: "Error: native_unavailable" } },
  { name: "syncPull", call: (b) => b.syncPull(SCOPE), outcome: { resolves: null } },
  { name: "syncPush", call: (b) => b.syncPush({ blocklists: [], sessions: [], schedules: [] }, SCOPE), outcome: { resolves: "failed" } },
  { name: "applyAccountSnapshot", call: (b) => b.applyAccountSnapshot(SCOPE, null), outcome: { rejects: "Error: native_unavailable" } },
  { name: "startSession", call: (b) => b.startSession({}), outcome: { resolves: null } },
  { name: "listSessions", call: (b) => b.listSessions(), outcome: { resolves: null } },
  { name: "listSessionsOrEmpty", call: (b) => b.listSessionsOrEmpty(), outcome: { resolves: [] } },
  { name: "stopSession", call: (b) => b.stopSession(1), outcome: { resolves: { ok: true, lockedIn: false } } },
  { name: "siteBlockingAvailable", call: (b) => b.siteBlockingAvailable(), outcome: { resolves: false } },
  { name: "addSessionTime", call: (b) => b.addSessionTime(1, 5), outcome: { resolves: null } },
  { name: "addSessionTargets", call: (b) => b.addSessionTargets(1, [], []), outcome: { resolves: null } },
  { name: "startBreak", call: (b) => b.startBreak(1), outcome: { resolves: undefined } },
  { name: "endBreak", call: (b) => b.endBreak(1), outcome: { resolves: undefined } },
  { name: "getUpdateStatus", call: (b) => b.getUpdateStatus(), outcome: { resolves: UNAVAILABLE_UPDATE } },
  { name: "checkForUpdates", call: (b) => b.checkForUpdates(), outcome: { resolves: UNAVAILABLE_UPDATE } },
  { name: "setAutostart", call: (b) => b.setAutostart(true), outcome: { resolves: true } },
  { name: "shortcutsAvailable", call: (b) => b.shortcutsAvailable(), outcome: { resolves: true } },
  { name: "refreshShortcuts", call: (b) => b.refreshShortcuts(), outcome: { resolves: undefined } },
  { name: "signOutBlocker", call: (b) => b.signOutBlocker(), outcome: { resolves: null } },
];

async function expectOutcome(result: Promise<unknown> | void, outcome: Outcome): Promise<void> {
  if ("rejects" in outcome) {
    let rejection: unknown = undefined;
    let rejected = false;
    try {
      await result;
    } catch (error) {
      rejected = true;
      rejection = error;
    }
    expect(rejected).toBe(true);
    expect(String(rejection)).toBe(outcome.rejects);
    // The backend's failures arrive as their raw text; the front end's own are error objects.
    expect(typeof rejection === "string").toBe(!outcome.rejects.startsWith("Error: "));
  } else {
    expect(await result).toEqual(outcome.resolves);
  }
}

afterEach(removeDesktop);

describe("command wrappers in the desktop shell", () => {
  it.each(ROWS)("$name", async (row) => {
    const desktop = installDesktop({ ...row.replies });
    const bridge = await loadBridge();
    await expectOutcome(row.call(bridge), row.outcome);
    await settle();
    const expected: SentCommand[] = row.sent.map(([command, args]) => ({ command, args }));
    expect(desktop.sent()).toEqual(expected);
  });
});

describe("command wrappers in the browser preview", () => {
  it.each(PREVIEW_ROWS)("$name", async (row) => {
    const bridge = await loadBridge();
    expect(bridge.isDesktop).toBe(false);
    await expectOutcome(row.call(bridge), row.outcome);
  });
});
