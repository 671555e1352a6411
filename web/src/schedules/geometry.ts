// The week grid's pure arithmetic: minutes and pixels, the drag previews and their outcome, the popover
// placement, the running block's extension and the stored events as this screen reads them.
import { translate } from "../i18n";
import { clockLabel } from "../sessions/labels";

export const PX_PER_MINUTE = 1.2;
export const HOUR_PX = 72;
export const GUTTER_PX = 72;
export const HEADER_PX = 46;
/** Narrow enough that the seven days fit beside the open sidebar in the smallest window (1024 px and up). */
export const MIN_COLUMN_PX = 80;
export const COLUMN_HEIGHT_PX = 24 * HOUR_PX;
export const STEP = 15;
export const DAY_MINUTES = 1440;
export const DAY_KEYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"] as const;
/** The weekdays (0 = Sunday, as stored) in the order the screens show them: the week starts on Monday, as
 * ISO 8601 and both interface locales (en-GB, fr-FR) have it, like the insights and the weekly report. */
export const WEEK_ORDER: ReadonlyArray<number> = [1, 2, 3, 4, 5, 6, 0];

/** A weekly block; fields this screen does not edit (such as `deviceIds`) ride along untouched. */
export interface SchedEvt {
  id: string;
  title: string;
  bl: string;
  hard: boolean;
  day: number;
  start: number;
  end: number;
  [field: string]: unknown;
}

export type DragMode = "create" | "move" | "rt" | "rb";

export interface DragStart {
  mode: DragMode;
  column: number;
  start: number;
  end: number;
  columnWidth: number;
  running: boolean;
}

export interface Preview {
  mode: "create" | "move" | "resize";
  column: number;
  start: number;
  end: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The nearest multiple of 15 minutes. */
export const snap = (minutes: number): number => Math.round(minutes / STEP) * STEP;

/** The snapped minute under a pointer `y` pixels below the column's top. */
export const minuteAt = (y: number): number => clamp(snap((y / HOUR_PX) * 60), 0, DAY_MINUTES);

/** Where a create drag starts: the pointer's minute, never later than 23:45. */
export const anchorAt = (y: number): number => Math.min(DAY_MINUTES - STEP, minuteAt(y));

/** A drag changes anything only once the pointer has travelled more than 4 px. */
export const hasMoved = (dx: number, dy: number): boolean => Math.abs(dx) + Math.abs(dy) > 4;

/** The span of a create drag from `anchor` to the pointer at `y`, at least 15 minutes long. */
function createSpan(anchor: number, y: number): { start: number; end: number } {
  const at = minuteAt(y);
  const start = Math.min(anchor, at);
  const end = Math.max(anchor, at);
  return { start, end: end - start < STEP ? Math.min(DAY_MINUTES, start + STEP) : end };
}

/** The preview of a drag after the pointer moved by `dx`, `dy`; `y` is the pointer below the column top. */
export function dragPreview(drag: DragStart, dx: number, dy: number, y: number): Preview {
  const minutes = (dy / HOUR_PX) * 60;
  switch (drag.mode) {
    case "create":
      return { mode: "create", column: drag.column, ...createSpan(drag.start, y) };
    case "move": {
      const duration = drag.end - drag.start;
      const start = clamp(drag.start + snap(minutes), 0, DAY_MINUTES - duration);
      const column = WEEK_ORDER[clamp(WEEK_ORDER.indexOf(drag.column) + Math.round(dx / drag.columnWidth), 0, 6)]!;
      return { mode: "move", column, start, end: start + duration };
    }
    case "rt":
      return { mode: "resize", column: drag.column, start: clamp(snap(drag.start + minutes), 0, drag.end - STEP), end: drag.end };
    case "rb": {
      const lowest = drag.running ? Math.max(drag.end, drag.start + STEP) : drag.start + STEP;
      return { mode: "resize", column: drag.column, start: drag.start, end: Math.min(DAY_MINUTES, Math.max(lowest, snap(drag.end + minutes))) };
    }
  }
}

/** The span a finished create drag proposes: under 30 minutes becomes an hour (ending by midnight). */
export function createdSpan(preview: Preview): { start: number; end: number } {
  if (preview.end - preview.start >= 30) return { start: preview.start, end: preview.end };
  return { start: preview.start, end: Math.min(DAY_MINUTES, preview.start + 60) };
}

/** "08:30"; the end of the day is "24:00". */
export function clockText(minutes: number): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
}

/** "8h" for whole hours, else "8h30", as the interface's language writes a clock ("8 h 30" in French). */
export function shortHour(minutes: number): string {
  return clockLabel(translate, minutes);
}

/** The pixel box of a block inside its column. */
export function blockBox(start: number, end: number): { top: number; height: number } {
  return { top: start * PX_PER_MINUTE + 1, height: Math.max(14, (end - start) * PX_PER_MINUTE - 2) };
}

export interface PlacementInput {
  columnLeft: number;
  columnWidth: number;
  containerWidth: number;
  containerHeight: number;
  start: number;
  scrollTop: number;
}

/** Where a popover beside a column goes inside the grid's container, and how tall it may grow. */
export function popoverPlacement(input: PlacementInput): { left: number; top: number; maxHeight: number } {
  const right = input.columnLeft + input.columnWidth + 12;
  const beside = right + 320 > input.containerWidth - 10 ? input.columnLeft - 332 : right;
  const left = Math.max(10, Math.min(input.containerWidth - 330, beside));
  const maxHeight = Math.min(560, input.containerHeight - 20);
  const wanted = HEADER_PX + input.start * PX_PER_MINUTE - input.scrollTop - 8;
  const top = Math.max(10, Math.min(input.containerHeight - maxHeight - 10, wanted));
  return { left, top, maxHeight };
}

/** A day's column without a pointer: the grid's share per day (130 without a grid), at the day's place in the week. */
export function columnWithoutPointer(gridWidth: number | null, day: number, scrollLeft: number): { left: number; width: number } {
  const width = gridWidth === null ? 130 : (gridWidth - GUTTER_PX) / 7;
  return { left: GUTTER_PX + WEEK_ORDER.indexOf(day) * width - scrollLeft, width };
}

/** The running session's end in minutes of today, only while it is in its running phase. */
export function projectedEnd(session: { phase?: unknown; remain_seconds?: unknown } | null, now: Date): number | null {
  if (!session || session.phase !== "running") return null;
  const remain = typeof session.remain_seconds === "number" ? session.remain_seconds : 0;
  return Math.min(DAY_MINUTES, now.getHours() * 60 + now.getMinutes() + Math.ceil(remain / 60));
}

/** The ends the running block can be extended to: every 15 minutes after its current end, up to midnight. */
export function extendChoices(eventEnd: number, projected: number | null): number[] {
  const choices: number[] = [];
  for (let end = Math.max(eventEnd, projected ?? eventEnd) + STEP; end <= DAY_MINUTES; end += STEP) choices.push(end);
  return choices;
}

/** What extending the running block to `chosen` does: the new end and the minutes to add, or nothing. */
export function extension(chosen: number, eventEnd: number, projected: number | null): { end: number; minutes: number } | null {
  const end = Math.min(DAY_MINUTES, snap(chosen));
  const base = projected ?? eventEnd;
  if (end <= Math.max(eventEnd, base)) return null;
  return { end, minutes: end - base };
}

/** The editor's start choice: a start at or after the end pushes the end an hour later (by midnight). */
export function withStart(start: number, end: number): { start: number; end: number } {
  return { start, end: start >= end ? Math.min(DAY_MINUTES, start + 60) : end };
}

/** The editor's end choice: an end at or before the start pulls the start an hour earlier (from midnight). */
export function withEnd(start: number, end: number): { start: number; end: number } {
  return { start: end <= start ? Math.max(0, end - 60) : start, end };
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** The stored entries this screen can show: objects with numeric `day`, `start` and `end`. */
export function readEvents(stored: unknown[]): SchedEvt[] {
  return stored.filter(
    (entry): entry is SchedEvt =>
      isObject(entry) && typeof entry.day === "number" && typeof entry.start === "number" && typeof entry.end === "number",
  );
}

/** The block in progress now: today's weekday with start <= now < end. */
export function inProgress(event: SchedEvt, now: Date): boolean {
  const minute = now.getHours() * 60 + now.getMinutes();
  return event.day === now.getDay() && event.start <= minute && minute < event.end;
}
