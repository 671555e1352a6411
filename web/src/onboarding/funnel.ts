// The funnel record of one onboarding run: which steps were shown, when and for how long. It lives in local
// storage and the whole record is sent after every step change, so the service always holds the latest copy;
// a send that fails leaves it dirty for the next change or the next page start.
import { invokeCommand, isDesktop } from "../bridge";
import { readStorage, removeStorage, STORAGE_KEYS, writeStorage } from "../storage";
import { browserLocale, FUNNEL_VERSION } from "./submit";

export const MAX_FUNNEL_STEPS = 60;
export const MAX_STEP_MS = 2_592_000_000; // 30 days

export interface FunnelStep {
  step: string;
  enteredAt: string | null;
  leftAt: string | null;
  ms: number | null;
}

export interface FunnelRecord {
  runId: string;
  startedAt: string;
  completedAt: string | null;
  withAccount: boolean;
  screenTotal: number;
  steps: FunnelStep[];
  seq: number;
  dirty: boolean;
}

export interface FunnelInfo {
  runId: string | null;
  withAccount: boolean;
  screenTotal: number;
}

let current: FunnelRecord | null = null;
let loaded = false;

function loadRecord(): FunnelRecord | null {
  if (loaded) return current;
  loaded = true;
  try {
    const text = readStorage(STORAGE_KEYS.funnelTrack);
    const value = text === null ? null : (JSON.parse(text) as Partial<FunnelRecord> | null);
    if (value && typeof value.runId === "string" && typeof value.startedAt === "string" && Array.isArray(value.steps)) {
      current = { ...(value as FunnelRecord), seq: Number.isFinite(value.seq) ? Number(value.seq) : 0 };
    }
  } catch {
    current = null;
  }
  return current;
}

function saveRecord(): void {
  if (current === null) removeStorage(STORAGE_KEYS.funnelTrack);
  else writeStorage(STORAGE_KEYS.funnelTrack, JSON.stringify(current));
}

function payload(record: FunnelRecord) {
  return {
    runId: record.runId,
    seq: record.seq,
    funnelVersion: FUNNEL_VERSION,
    locale: browserLocale(),
    withAccount: record.withAccount,
    screenTotal: record.screenTotal,
    startedAt: record.startedAt,
    completedAt: record.completedAt,
    lastStep: record.steps[record.steps.length - 1]?.step ?? null,
    steps: record.steps.slice(0, MAX_FUNNEL_STEPS),
  };
}

async function sendRecord(record: FunnelRecord): Promise<boolean> {
  if (!isDesktop) return false;
  try {
    return (await invokeCommand("funnel_track", { body: payload(record) })) === true;
  } catch {
    return false;
  }
}

let flushing: Promise<void> | null = null;
let again = false;

/** Sends the record while it is dirty; one flush at a time, a change meanwhile runs it once more. */
export function flushFunnel(): Promise<void> {
  if (flushing) {
    again = true;
    return flushing;
  }
  const run = async () => {
    do {
      again = false;
      const record = current;
      if (!record || !record.dirty) break;
      const seq = record.seq;
      const delivered = await sendRecord(record);
      if (delivered && record === current && record.seq === seq) {
        record.dirty = false;
        saveRecord();
      }
    } while (again);
  };
  // Cleared once the run settles, which is always after this assignment (even when it had nothing to send);
  // a change that came between the run's end and this moment starts the next run.
  flushing = run().finally(() => {
    flushing = null;
    if (again) void flushFunnel();
  });
  return flushing;
}

/** Records a step change (to null: the end of the flow) and sends the record; never fails. */
export function trackFunnelStep(from: string, to: string | null, info: FunnelInfo, now: Date = new Date()): Promise<void> {
  try {
    if (info.runId === null) return Promise.resolve();
    let record = loadRecord();
    if (!record || record.runId !== info.runId) {
      if (from !== "intro") return Promise.resolve();
      if (record?.dirty) void flushFunnel();
      record = {
        runId: info.runId,
        startedAt: now.toISOString(),
        completedAt: null,
        withAccount: info.withAccount,
        screenTotal: info.screenTotal,
        steps: [{ step: "intro", enteredAt: null, leftAt: null, ms: null }],
        seq: 0,
        dirty: false,
      };
      current = record;
    }
    const last = record.steps[record.steps.length - 1];
    if (last && last.leftAt === null) {
      last.leftAt = now.toISOString();
      last.ms = last.enteredAt === null ? null : Math.min(MAX_STEP_MS, Math.max(0, now.getTime() - Date.parse(last.enteredAt)));
    }
    if (to === null) record.completedAt = now.toISOString();
    else if (record.steps.length < MAX_FUNNEL_STEPS) record.steps.push({ step: to, enteredAt: now.toISOString(), leftAt: null, ms: null });
    record.withAccount = info.withAccount;
    record.screenTotal = info.screenTotal;
    record.dirty = true;
    record.seq += 1;
    saveRecord();
    return flushFunnel();
  } catch {
    return Promise.resolve();
  }
}

/** Loads the stored record and sends it when a closed window left it dirty. */
export function resumeFunnel(): Promise<void> {
  loadRecord();
  return flushFunnel();
}

/** The record as this page holds it (tests). */
export function funnelRecord(): FunnelRecord | null {
  return loadRecord();
}
