// Display values and the history loader of the insights screen. Numbers come from the store; this module only
// formats them and pages through `db_focus_history_period`.
import { invokeCommand, isDesktop } from "../bridge";
import { unitText } from "../display";

export type Period = "day" | "week" | "month" | "year";

export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  const parts: string[] = [];
  if (hours !== 0) parts.push(unitText("hours", hours));
  if (minutes !== 0) parts.push(unitText("minutes", minutes));
  if (rest !== 0 || s === 0) parts.push(unitText("seconds", rest));
  return parts.join(" ");
}

export function percentage(part: number, whole: number): number | null {
  if (!(whole > 0)) return null;
  return Math.min(100, Math.max(0, Math.floor((part / whole) * 100)));
}

export function dateKey(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function parseDateKey(key: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return date;
}

export function periodStart(date: Date, period: Period): Date {
  const start = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  if (period === "week") start.setDate(start.getDate() - ((start.getDay() + 6) % 7));
  if (period === "month") start.setDate(1);
  if (period === "year") start.setMonth(0, 1);
  return start;
}

export function periodRange(date: Date, period: Period): { startMs: number; endMs: number; start: Date; end: Date } {
  const start = periodStart(date, period);
  const end = new Date(start);
  if (period === "day") end.setDate(end.getDate() + 1);
  if (period === "week") end.setDate(end.getDate() + 7);
  if (period === "month") end.setMonth(end.getMonth() + 1);
  if (period === "year") end.setFullYear(end.getFullYear() + 1);
  return { startMs: Math.max(0, start.getTime()), endMs: end.getTime(), start, end };
}

function daysInMonth(year: number, month: number): number {
  return new Date(year, month + 1, 0).getDate();
}

export function shiftPeriod(date: Date, period: Period, n: number): Date {
  if (period === "day" || period === "week") {
    const moved = new Date(date);
    moved.setDate(moved.getDate() + n * (period === "week" ? 7 : 1));
    return moved;
  }
  const day = date.getDate();
  const months = period === "month" ? n : n * 12;
  const target = new Date(date.getFullYear(), date.getMonth() + months, 1);
  target.setDate(Math.min(day, daysInMonth(target.getFullYear(), target.getMonth())));
  return target;
}

export interface HistoryRow {
  id: number | string;
  name: string;
  startedAtMs: number;
  endedAtMs: number;
  plannedSeconds: number;
  actualSeconds: number;
  focusTimeMeasured: boolean;
  completed: boolean;
  hardLock: boolean;
  killedTotal: number;
  siteHits: number | null;
}

export interface HistorySummary {
  sessions_count: number;
  completed_count: number;
  focused_seconds: number;
  measured_count: number;
  legacy_elapsed_seconds: number;
  active_days: number;
  longest_focus_seconds: number;
  app_closures: number;
  browser_redirects: number;
  browser_recorded_count: number;
  best_streak_days: number | null;
  current_streak_days: number | null;
  period_streak_days: number | null;
}

export interface History {
  rows: HistoryRow[];
  summary: HistorySummary;
}

export const PAGE_ROWS = 20;
const MAX_PAGE = 200;

const num = (value: unknown): number => (typeof value === "number" ? value : 0);

function toRow(raw: Record<string, unknown>): HistoryRow {
  return {
    id: typeof raw.id === "number" || typeof raw.id === "string" ? raw.id : "",
    name: typeof raw.name === "string" ? raw.name : "",
    startedAtMs: num(raw.started_at_ms),
    endedAtMs: num(raw.ended_at_ms),
    plannedSeconds: num(raw.planned_seconds),
    actualSeconds: num(raw.actual_seconds),
    focusTimeMeasured: raw.focus_time_measured === true,
    completed: raw.completed === true,
    hardLock: raw.hard_lock === true,
    killedTotal: num(raw.killed_total),
    siteHits: typeof raw.site_hits === "number" ? raw.site_hits : null,
  };
}

function sameSummary(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) if (JSON.stringify(a[key]) !== JSON.stringify(b[key])) return false;
  return true;
}

/** Up to `n` rows of the range with the range's summary; null on failure or after two inconsistent reads. */
export async function loadFocusHistory(startMs: number, endMs: number, n = PAGE_ROWS): Promise<History | null> {
  if (!isDesktop) return null;
  try {
    for (let attempt = 0; attempt < 2; attempt++) {
      const rows: HistoryRow[] = [];
      const seen = new Set<string>();
      let summary: Record<string, unknown> | null = null;
      let consistent = true;
      for (;;) {
        const size = Math.min(MAX_PAGE, n - rows.length);
        const reply = await invokeCommand<Record<string, unknown> | null>("db_focus_history_period", {
          startMs,
          endMs,
          limit: size,
          offset: rows.length,
        });
        if (!reply || !Array.isArray(reply.rows) || typeof reply.summary !== "object" || reply.summary === null) return null;
        const pageSummary = reply.summary as Record<string, unknown>;
        const page = (reply.rows as Record<string, unknown>[]).map(toRow);
        if ((summary && !sameSummary(summary, pageSummary)) || page.some((row) => seen.has(String(row.id)))) {
          consistent = false;
          break;
        }
        summary ??= pageSummary;
        for (const row of page) {
          seen.add(String(row.id));
          rows.push(row);
        }
        if (page.length < size) break;
        if (!(rows.length < n && rows.length < num(summary.sessions_count))) break;
      }
      if (consistent && summary) return { rows, summary: summary as unknown as HistorySummary };
    }
    return null;
  } catch {
    return null;
  }
}
