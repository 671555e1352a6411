// One thin wrapper per backend operation: fixes the argument keys, turns failures into values the screens
// can test, and answers a harmless value in the browser preview (the page outside the desktop shell).

import { codeError, invokeCommand, isDesktop, listenEvent, type EventHandler, type Unsubscribe } from "./transport";
import { errorText, isEmailNotVerifiedError, isLockedInError, isSignedOutError, updateErrorText } from "./errors";

export interface AuthStatus {
  authenticated: boolean;
  userId: string | null;
  email: string | null;
  generation?: unknown;
}

export interface AuthScope {
  userId: string;
  generation: number;
}

export interface Snapshot {
  blocklists: unknown[];
  sessions: unknown[];
  schedules: unknown[];
  revision: number;
}

export interface SessionView {
  id: number;
  active: boolean;
  phase: string;
  [field: string]: unknown;
}

export interface StopResult {
  ok: boolean;
  lockedIn: boolean;
}

export interface UpdateStatus {
  current: string;
  stage: string;
  error?: string | null;
  blocked_by_session: boolean;
  [field: string]: unknown;
}

export const UPDATES_UNAVAILABLE = "Updates are only available in the desktop app.";
export const SIGN_OUT_BLOCKED = "You can't sign out while a focus session is running — end the session first.";

const SIGNED_OUT_STATUS: AuthStatus = { authenticated: false, userId: null, email: null };

function unavailableUpdate(error: string): UpdateStatus {
  return { current: "", stage: "error", error, blocked_by_session: false };
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export async function getAuthStatus(): Promise<AuthStatus> {
  if (!isDesktop) return { ...SIGNED_OUT_STATUS };
  try {
    const raw = (await invokeCommand<Record<string, unknown> | null>("auth_status")) ?? {};
    return {
      authenticated: raw.authenticated === true,
      userId: textOrNull(raw.user_id),
      email: textOrNull(raw.email),
      generation: raw.generation,
    };
  } catch {
    return { ...SIGNED_OUT_STATUS };
  }
}

/** The account scope of an authenticated status; fails with "not_authenticated" otherwise. */
export function scopeFromStatus(status: AuthStatus): AuthScope {
  if (!status.authenticated || !status.userId || typeof status.generation !== "number") {
    throw codeError("not_authenticated");
  }
  return { userId: status.userId, generation: status.generation };
}

async function currentScope(): Promise<AuthScope> {
  return scopeFromStatus(await getAuthStatus());
}

export function authRegister(email: string, password: string): Promise<unknown> {
  return invokeCommand("auth_register", { email, password });
}

export function authLogin(email: string, password: string): Promise<unknown> {
  return invokeCommand("auth_login", { email, password });
}

export async function authLogout(scope?: AuthScope | null, wipe = false): Promise<void> {
  if (!isDesktop) return;
  const expected = scope ?? (await currentScope());
  await invokeCommand("auth_logout", { expected, wipe });
}

export function requestEmailVerification(): Promise<unknown> {
  return invokeCommand("auth_verify_email_request");
}

/** Whether the account service in use answers, and why not. */
export type AccountServiceStatus = { reachable: boolean; reason: string | null };

/** The account service's state as the desktop application sees it; `retry` starts this user's local service again. */
export async function getAccountServiceStatus(retry = false): Promise<AccountServiceStatus> {
  const raw = (await invokeCommand<Record<string, unknown> | null>("account_service_status", { retry })) ?? {};
  return { reachable: raw.reachable !== false, reason: textOrNull(raw.reason) };
}

export function verifyEmail(code: string): Promise<unknown> {
  return invokeCommand("auth_verify_email", { code });
}

export function requestPasswordReset(email: string): Promise<unknown> {
  return invokeCommand("auth_password_reset_request", { email });
}

/** The reason the backend gives when the service said the account no longer exists. */
export const ACCOUNT_DELETED_REASON = "account deleted";

/** Why the page was signed out: the account was deleted from another device, or the session ended. */
export type SignedOutKind = "deleted" | "ended";

// Signed-out watch: one callback each, and one subscription to the two events for the page's life.
let signedOutCallback: ((kind: SignedOutKind) => void) | null = null;
let emailNotVerifiedCallback: (() => void) | null = null;
let watching = false;

async function runSignedOutIfSignedOut(kind: SignedOutKind = "ended"): Promise<void> {
  const status = await getAuthStatus();
  if (!status.authenticated) signedOutCallback?.(kind);
}

async function runEmailNotVerified(payload: unknown): Promise<void> {
  if (typeof payload !== "object" || payload === null) return;
  const { userId, generation } = payload as { userId?: unknown; generation?: unknown };
  const status = await getAuthStatus();
  if (status.authenticated && status.userId === userId && status.generation === generation) {
    emailNotVerifiedCallback?.();
  }
}

function watchAccountEvents(): void {
  if (!isDesktop || watching) return;
  watching = true;
  listenEvent("cloud-signed-out", (reason) =>
    void runSignedOutIfSignedOut(reason === ACCOUNT_DELETED_REASON ? "deleted" : "ended"),
  ).catch(() => undefined);
  listenEvent("email-not-verified", (payload) => void runEmailNotVerified(payload)).catch(() => undefined);
}

export function onSignedOut(callback: ((kind: SignedOutKind) => void) | null): void {
  signedOutCallback = callback;
  watchAccountEvents();
}

export function onEmailNotVerified(callback: (() => void) | null): void {
  emailNotVerifiedCallback = callback;
  watchAccountEvents();
}

async function handleSignedOutFailure(error: unknown): Promise<void> {
  if (isSignedOutError(error)) await runSignedOutIfSignedOut();
}

function listOrEmpty(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

export async function syncPull(scope: AuthScope): Promise<Snapshot | null> {
  if (!isDesktop) return null;
  try {
    const raw = (await invokeCommand<Record<string, unknown> | null>("sync_pull", { expected: scope })) ?? {};
    return snapshotFrom(raw);
  } catch (error) {
    if (isEmailNotVerifiedError(error)) throw error;
    await handleSignedOutFailure(error);
    return null;
  }
}

export interface SyncLists {
  blocklists: unknown[];
  sessions: unknown[];
  schedules: unknown[];
}

/** How a push ended: taken, refused because the account moved past `revision`, or not sent or failed. */
export type PushOutcome = "pushed" | "conflict" | "failed";

/** Sends the lists as the account's copy, based on the account's `revision` this device last had (none: any). */
export async function syncPush(data: SyncLists, scope: AuthScope, revision?: number): Promise<PushOutcome> {
  if (!isDesktop) return "failed";
  try {
    await invokeCommand("sync_push", {
      expected: scope,
      blocklists: data.blocklists,
      sessions: data.sessions,
      schedules: data.schedules,
      ...(revision === undefined ? {} : { revision }),
    });
    return "pushed";
  } catch (error) {
    if (errorText(error).includes("revision_conflict")) return "conflict";
    await handleSignedOutFailure(error);
    return "failed";
  }
}

function snapshotFrom(raw: Record<string, unknown>): Snapshot {
  return {
    blocklists: listOrEmpty(raw.blocklists),
    sessions: listOrEmpty(raw.sessions),
    schedules: listOrEmpty(raw.schedules),
    revision: typeof raw.revision === "number" ? raw.revision : 0,
  };
}

/** The account's copy as this device last had it; null when there is none or it could not be read. */
export async function syncBase(scope: AuthScope): Promise<Snapshot | null> {
  if (!isDesktop) return null;
  const raw = await invokeCommand<Record<string, unknown> | null>("sync_base", { expected: scope });
  return raw === null ? null : snapshotFrom(raw);
}

/** How storing a merge ended: stored, refused because the lists changed since they were read, or failed. */
export type AdoptOutcome = "adopted" | "local_changed" | "failed";

/** Stores the merged lists made from `seen`, with the pulled snapshot as the last synced copy. */
export async function syncAdopt(scope: AuthScope, seen: SyncLists, merged: SyncLists, snapshot: Snapshot): Promise<AdoptOutcome> {
  if (!isDesktop) return "failed";
  try {
    await invokeCommand("sync_adopt", { expected: scope, seen, merged, snapshot });
    return "adopted";
  } catch (error) {
    return errorText(error).includes("local_changed") ? "local_changed" : "failed";
  }
}

export async function applyAccountSnapshot(scope: AuthScope, snapshot: Snapshot | null): Promise<boolean> {
  const replaced = await invokeCommand("apply_account_snapshot", { expected: scope, snapshot });
  return replaced === true;
}

export async function startSession(input: unknown, scope?: AuthScope | null): Promise<SessionView | null> {
  if (!isDesktop) return null;
  const expected = scope ?? (await currentScope());
  return invokeCommand<SessionView>("start_session", { input, expected });
}

/** The running and finished sessions; null on failure. */
export async function listSessions(): Promise<SessionView[] | null> {
  if (!isDesktop) return null;
  try {
    const sessions = await invokeCommand("get_sessions");
    return Array.isArray(sessions) ? (sessions as SessionView[]) : null;
  } catch {
    return null;
  }
}

/** As `listSessions`, with an empty list in place of null. */
export async function listSessionsOrEmpty(): Promise<SessionView[]> {
  return (await listSessions()) ?? [];
}

export async function stopSession(id: number): Promise<StopResult> {
  if (!isDesktop) return { ok: true, lockedIn: false };
  try {
    await invokeCommand("stop_session", { id });
    return { ok: true, lockedIn: false };
  } catch (error) {
    return { ok: false, lockedIn: isLockedInError(error) };
  }
}

export async function siteBlockingAvailable(): Promise<boolean> {
  if (!isDesktop) return false;
  try {
    return (await invokeCommand("site_blocking_available")) === true;
  } catch {
    return false;
  }
}

export async function addSessionTime(id: number, minutes: number): Promise<SessionView | null> {
  if (!isDesktop) return null;
  try {
    return await invokeCommand<SessionView>("add_session_time", { id, minutes });
  } catch {
    return null;
  }
}

export async function addSessionTargets(id: number, executables: string[], sites: string[]): Promise<SessionView | null> {
  if (!isDesktop) return null;
  try {
    return await invokeCommand<SessionView>("add_session_targets", { id, executables, sites });
  } catch {
    return null;
  }
}

export function startBreak(id: number): void {
  if (!isDesktop) return;
  invokeCommand("start_break", { id }).catch(() => undefined);
}

export function endBreak(id: number): void {
  if (!isDesktop) return;
  invokeCommand("end_break", { id }).catch(() => undefined);
}

async function updateCommand(command: string): Promise<UpdateStatus> {
  if (!isDesktop) return unavailableUpdate(UPDATES_UNAVAILABLE);
  try {
    return await invokeCommand<UpdateStatus>(command);
  } catch (error) {
    return unavailableUpdate(updateErrorText(error));
  }
}

export const getUpdateStatus = (): Promise<UpdateStatus> => updateCommand("update_status");
export const checkForUpdates = (): Promise<UpdateStatus> => updateCommand("check_for_updates");

export async function setAutostart(enabled: boolean): Promise<boolean> {
  if (!isDesktop) return true;
  try {
    await invokeCommand("set_autostart", { enabled });
    return true;
  } catch {
    return false;
  }
}

/** Whether this desktop session can have global shortcuts at all (not under Wayland); true when it cannot tell. */
export async function shortcutsAvailable(): Promise<boolean> {
  if (!isDesktop) return true;
  try {
    return (await invokeCommand<unknown>("shortcuts_available")) !== false;
  } catch {
    return true;
  }
}

export async function refreshShortcuts(): Promise<void> {
  if (!isDesktop) return;
  try {
    await invokeCommand("refresh_shortcuts");
  } catch {
    // A shortcut that cannot be registered is reported by the backend itself.
  }
}

const doNothing: Unsubscribe = () => undefined;

async function subscribe(event: string, handler: EventHandler): Promise<Unsubscribe> {
  if (!isDesktop) return doNothing;
  try {
    return await listenEvent(event, handler);
  } catch {
    return doNothing;
  }
}

export const onSessionEvent = (handler: EventHandler): Promise<Unsubscribe> => subscribe("session-event", handler);
export const onUpdateEvent = (handler: EventHandler): Promise<Unsubscribe> => subscribe("update-event", handler);
export const onShortcut = (handler: (actionId: unknown) => void): Promise<Unsubscribe> => subscribe("shortcut", handler);

/** The text that refuses a sign-out while a focus session runs, else null. */
export async function signOutBlocker(): Promise<string | null> {
  const sessions = await listSessionsOrEmpty();
  const running = sessions.some((session) => session?.active === true && session.phase !== "completed");
  return running ? SIGN_OUT_BLOCKED : null;
}
