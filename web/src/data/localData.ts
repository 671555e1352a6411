// The user's blocklists, presets and schedules in the local store, and their sync with the account's copy.
// Writes carry the reconciled account's scope; the gate arms the scope after reconciling and pauses it while
// signed out, verifying or reconciling. Outside the desktop shell the data lives in local storage.
import { codeError, invokeCommand, isDesktop, syncAdopt, syncBase, syncPull, syncPush, type AuthScope, type Snapshot } from "../bridge";
import { mergeAccountLists, NO_LISTS, sameLists, type AccountLists } from "./merge";
import { readStorage, STORAGE_KEYS, writeStorage } from "../storage";

export interface LocalData {
  blocklists: unknown[];
  sessions: unknown[];
}

export interface SchedOverride {
  date: string;
  id: string;
  [field: string]: unknown;
}

export interface SchedulesState {
  schedules: unknown[];
  active: boolean;
  todayOverride: SchedOverride | null;
}

export interface WeeklyStats {
  focusedSecondsWeek: number;
  sessionsCount: number;
  completedCountWeek: number;
  longestFocusSecondsWeek: number;
  dayStreak: number;
  heldPctWeek: number | null;
  blocksCaught: number;
}

export const PUSH_DELAY_MS = 1_500;

let writeScope: AuthScope | null = null;
let paused = true;
let pushGeneration = 0;
let pushTimer: ReturnType<typeof setTimeout> | null = null;

function listOrEmpty(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function readJson(key: string): unknown {
  const text = readStorage(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** The command call of this module: writes to the store carry the write scope, and fail without one. */
export async function scopedInvoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (name.startsWith("db_save_") || name === "db_clear_schedule_override") {
    if (!writeScope) throw codeError("account_not_reconciled");
    return invokeCommand<T>(name, { ...args, expected: { ...writeScope } });
  }
  return invokeCommand<T>(name, args);
}

// The stored blocklists and presets; a failed read throws its error.
async function readLocalData(): Promise<LocalData> {
  if (!isDesktop) {
    return { blocklists: listOrEmpty(readJson(STORAGE_KEYS.blocklists)), sessions: listOrEmpty(readJson(STORAGE_KEYS.sessions)) };
  }
  const raw = (await scopedInvoke<Record<string, unknown> | null>("db_load")) ?? {};
  return { blocklists: listOrEmpty(raw.blocklists), sessions: listOrEmpty(raw.sessions) };
}

/**
 * The stored blocklists and presets, or null when the store could not be read: nothing may then be saved from
 * them, or the lists the user has would be replaced by empty ones.
 */
export async function loadLocalData(): Promise<LocalData | null> {
  try {
    return await readLocalData();
  } catch {
    return null;
  }
}

/**
 * What a list of blocklists shows of one: its id, name, colours and count text, and how many apps and sites it
 * holds (absent where the record lacks the list). Never saved: the stored record keeps its sites.
 */
export interface BlocklistSummary {
  id?: string;
  name?: string;
  bg?: string;
  fg?: string;
  color?: string;
  label?: string;
  count?: string;
  appCount?: number;
  siteCount?: number;
}

const SUMMARY_TEXTS = ["id", "name", "bg", "fg", "color", "label", "count"] as const;

/** The summary of a stored record, as the desktop store answers it. */
export function blocklistSummary(record: Record<string, unknown>): BlocklistSummary {
  const summary: BlocklistSummary = {};
  for (const key of SUMMARY_TEXTS) {
    const value = record[key];
    if (typeof value === "string") summary[key] = value;
  }
  if (Array.isArray(record.appIds)) summary.appCount = record.appIds.length;
  if (Array.isArray(record.sites)) summary.siteCount = record.sites.length;
  return summary;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/**
 * The stored blocklists without their sites and apps, for screens that only list them; null when the store
 * could not be read.
 */
export async function loadBlocklistSummaries(): Promise<BlocklistSummary[] | null> {
  try {
    if (!isDesktop) return listOrEmpty(readJson(STORAGE_KEYS.blocklists)).filter(isRecord).map(blocklistSummary);
    return listOrEmpty(await scopedInvoke<unknown>("db_blocklist_summaries")).filter(isRecord) as BlocklistSummary[];
  } catch {
    return null;
  }
}

async function saveQuietly(name: string, args: Record<string, unknown>): Promise<void> {
  try {
    await scopedInvoke(name, args);
  } catch {
    // Refused writes (no scope, another account) are dropped; the backend would refuse them as well.
  }
}

export async function saveBlocklists(list: unknown[]): Promise<void> {
  if (!isDesktop) return writeStorage(STORAGE_KEYS.blocklists, JSON.stringify(list));
  await saveQuietly("db_save_blocklists", { value: list });
}

export async function saveSessionPresets(list: unknown[]): Promise<void> {
  if (!isDesktop) return writeStorage(STORAGE_KEYS.sessions, JSON.stringify(list));
  await saveQuietly("db_save_sessions", { value: list });
}

/** The value when it is an object (not an array) whose `date` and `id` are texts, else null. */
export function validOverride(value: unknown): SchedOverride | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const candidate = value as Record<string, unknown>;
  return typeof candidate.date === "string" && typeof candidate.id === "string" ? (candidate as SchedOverride) : null;
}

function schedulesFrom(events: unknown, active: unknown, override: unknown): SchedulesState {
  return { schedules: listOrEmpty(events), active: active !== false, todayOverride: validOverride(override) };
}

// The stored week, its switch and today's override; a failed read throws its error.
async function readSchedules(): Promise<SchedulesState> {
  if (!isDesktop) {
    const stored = readJson(STORAGE_KEYS.schedules);
    if (Array.isArray(stored)) return schedulesFrom(stored, true, null);
    const record = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
    return schedulesFrom(record.events, record.active, record.todayOverride);
  }
  const raw = (await scopedInvoke<Record<string, unknown> | null>("db_load_schedules")) ?? {};
  return schedulesFrom(raw.schedules, raw.active, raw.todayOverride);
}

/** The stored week, or null when the store could not be read (then nothing may be saved from it). */
export async function loadSchedules(): Promise<SchedulesState | null> {
  try {
    return await readSchedules();
  } catch {
    return null;
  }
}

export async function saveSchedules(events: unknown[], active: boolean): Promise<void> {
  if (!isDesktop) return writeStorage(STORAGE_KEYS.schedules, JSON.stringify({ events, active }));
  await saveQuietly("db_save_schedules", { schedules: events, active });
}

export async function saveScheduleOverride(override: SchedOverride | null): Promise<void> {
  if (!isDesktop) {
    const stored = await loadSchedules();
    if (!stored) return;
    return writeStorage(STORAGE_KEYS.schedules, JSON.stringify({ events: stored.schedules, active: stored.active, todayOverride: override }));
  }
  await saveQuietly("db_save_schedule_override", { value: override });
}

const two = (n: number): string => String(n).padStart(2, "0");

/** The local calendar date as YYYY-MM-DD. */
export function todayKey(date: Date = new Date()): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** The titles of today's weekly events (0 = Sunday), trimmed, "Focus" when blank. */
export function todaysScheduleTitles(events: unknown, now: Date = new Date()): string[] {
  if (!Array.isArray(events)) return [];
  const today = now.getDay();
  return events
    .filter((event) => typeof event === "object" && event !== null && (event as { day?: unknown }).day === today)
    .map((event) => {
      const title = (event as { title?: unknown }).title;
      const trimmed = typeof title === "string" ? title.trim() : "";
      return trimmed === "" ? "Focus" : trimmed;
    });
}

const numberOr = (value: unknown, fallback: number): number => (typeof value === "number" ? value : fallback);

export async function loadStats(): Promise<WeeklyStats | null> {
  if (!isDesktop) return null;
  try {
    const raw = await invokeCommand<Record<string, unknown> | null>("db_stats");
    if (typeof raw !== "object" || raw === null) return null;
    return {
      focusedSecondsWeek: numberOr(raw.focused_seconds_week, 0),
      sessionsCount: numberOr(raw.sessions_count, 0),
      completedCountWeek: numberOr(raw.completed_count_week, 0),
      longestFocusSecondsWeek: numberOr(raw.longest_focus_seconds_week, 0),
      dayStreak: numberOr(raw.day_streak, 0),
      heldPctWeek: typeof raw.held_pct_week === "number" ? raw.held_pct_week : null,
      blocksCaught: numberOr(raw.blocks_caught, 0),
    };
  } catch {
    return null;
  }
}

function cancelTimer(): void {
  if (pushTimer !== null) clearTimeout(pushTimer);
  pushTimer = null;
}

/** Allows writes and pushes for the reconciled account. */
export function armPush(scope: AuthScope): void {
  cancelTimer();
  pushGeneration += 1;
  writeScope = { ...scope };
  paused = false;
}

/** Pausing drops the write scope and any pending push; every call makes work already started stale. */
export function pausePush(pause: boolean): void {
  paused = pause;
  pushGeneration += 1;
  if (pause) {
    writeScope = null;
    cancelTimer();
  }
}

/** Pushes once, `delay` after the last of a burst of changes. */
export function schedulePush(delay: number = PUSH_DELAY_MS): void {
  if (!isDesktop || paused || !writeScope) return;
  const generation = pushGeneration;
  cancelTimer();
  pushTimer = setTimeout(() => {
    pushTimer = null;
    if (generation === pushGeneration) void pushNow();
  }, delay);
}

// Whether the last sync stopped on a failed read, so that a store that stays unreadable is logged once.
let pushReadFailed = false;

// Listeners told when changes from another device were written into the local lists.
const mergeListeners = new Set<() => void>();

/** Calls `listener` each time another device's changes were written into the local lists; returns the unsubscribe. */
export function onAccountDataMerged(listener: () => void): () => void {
  mergeListeners.add(listener);
  return () => mergeListeners.delete(listener);
}

/** What a sync starts from: `pull` asks the account for its copy first; `pulled` is a copy already pulled. */
export interface SyncRequest {
  pull?: boolean;
  pulled?: Snapshot | null;
}

// Conflicts in a row before a sync gives up until the next one (another device pushing as fast).
const SYNC_ROUNDS = 4;

async function readSyncLists(): Promise<AccountLists> {
  const [data, schedules] = await Promise.all([readLocalData(), readSchedules()]);
  return { blocklists: data.blocklists, sessions: data.sessions, schedules: schedules.schedules };
}

const listsOf = (snapshot: Snapshot): AccountLists => ({
  blocklists: snapshot.blocklists,
  sessions: snapshot.sessions,
  schedules: snapshot.schedules,
});

// One sync: the account's copy is merged in whenever it moved past the copy this device last had, and what this
// device changed since is pushed based on that revision; a push refused because the account moved meanwhile
// pulls and merges again.
async function syncOnce(request: SyncRequest): Promise<void> {
  if (!isDesktop || paused || !writeScope) return;
  const scope = writeScope;
  const generation = pushGeneration;
  const stale = () => generation !== pushGeneration || paused;
  let remote = request.pulled ?? null;
  let mustPull = request.pull === true && remote === null;
  for (let round = 0; round < SYNC_ROUNDS; round += 1) {
    let local: AccountLists;
    let base: Snapshot | null;
    try {
      [local, base] = await Promise.all([readSyncLists(), syncBase(scope)]);
    } catch (error) {
      if (!pushReadFailed) console.warn("[sync] not sent: the local store could not be read:", error);
      pushReadFailed = true;
      return;
    }
    pushReadFailed = false;
    if (stale()) return;
    if (base === null && remote === null) mustPull = true;
    if (mustPull) {
      mustPull = false;
      remote = await syncPull(scope);
      if (remote === null || stale()) return;
    }
    let synced = base;
    if (remote !== null && (base === null || remote.revision !== base.revision)) {
      const merged = mergeAccountLists(base ? listsOf(base) : NO_LISTS, local, listsOf(remote));
      const adopted = await syncAdopt(scope, local, merged, remote);
      if (stale() || adopted === "failed") return;
      // A save came between the read and the merge: merge again from what is stored now.
      if (adopted === "local_changed") continue;
      if (!sameLists(merged, local)) mergeListeners.forEach((listener) => listener());
      local = merged;
      synced = remote;
    }
    remote = null;
    if (synced === null || sameLists(local, listsOf(synced))) return;
    const pushed = await syncPush(local, scope, synced.revision);
    if (pushed !== "conflict" || stale()) return;
    mustPull = true;
  }
}

let syncQueue: Promise<void> = Promise.resolve();

/** Runs a sync after the ones already asked for; resolves when it ended (never rejects). */
export function syncNow(request: SyncRequest = {}): Promise<void> {
  const next = syncQueue.then(() => syncOnce(request)).catch((error) => console.warn("[sync] failed:", error));
  syncQueue = next;
  return next;
}

/** Sends what this device changed to the account, merging in what other devices saved meanwhile. */
export function pushNow(): Promise<void> {
  return syncNow();
}
