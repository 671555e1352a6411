// The focus page's local clock: counts down between engine reads, and is put back in step by each read.
import type { SessionView } from "../bridge";

export type Phase = "running" | "break" | "completed";

export interface PageClock {
  phase: Phase;
  totalSec: number;
  remainSec: number;
  elapsedSec: number;
  breakRemainSec: number;
  nextBreakAt: number;
  endsAtMs: number;
}

export const ADD_TIME_GRACE_MS = 3_500;
const DEFAULT_BREAK_EVERY_SEC = 3_600;
const DEFAULT_BREAK_LEN_SEC = 300;

const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function phaseOf(view: SessionView): Phase {
  return view.phase === "break" || view.phase === "completed" ? view.phase : "running";
}

export const isStudyRoom = (view: SessionView): boolean => view.kind === "friend_focus";

/** Seconds between breaks; 0 counts as an hour. */
export const breakEvery = (view: SessionView): number => num(view.break_every_seconds) || DEFAULT_BREAK_EVERY_SEC;
/** Break length in seconds; 0 counts as five minutes. */
export const breakLength = (view: SessionView): number => num(view.break_len_seconds) || DEFAULT_BREAK_LEN_SEC;

const roomEnd = (view: SessionView): number | null =>
  typeof view.friend_focus_ends_at_ms === "number" ? view.friend_focus_ends_at_ms : null;

export function initialClock(view: SessionView, now: number): PageClock {
  const remainSec = num(view.remain_seconds);
  return {
    phase: phaseOf(view),
    totalSec: num(view.total_seconds),
    remainSec,
    elapsedSec: num(view.elapsed_seconds),
    breakRemainSec: num(view.break_remain_seconds),
    nextBreakAt: num(view.elapsed_seconds) + breakEvery(view),
    endsAtMs: roomEnd(view) ?? now + remainSec * 1000,
  };
}

/** One second of the local clock. */
export function tick(clock: PageClock, view: SessionView, now: number): PageClock {
  if (clock.phase === "break") {
    const breakRemainSec = clock.breakRemainSec - 1;
    if (breakRemainSec > 0) return { ...clock, breakRemainSec };
    return {
      ...clock,
      phase: "running",
      breakRemainSec: 0,
      nextBreakAt: clock.elapsedSec + breakEvery(view),
      endsAtMs: now + clock.remainSec * 1000,
    };
  }
  if (clock.phase !== "running") return clock;
  const end = roomEnd(view);
  const remain = isStudyRoom(view) && end !== null ? Math.max(0, Math.ceil((end - now) / 1000)) : clock.remainSec - 1;
  if (remain <= 0) {
    return { ...clock, remainSec: 0, elapsedSec: clock.totalSec, phase: isStudyRoom(view) ? "running" : "completed" };
  }
  return { ...clock, remainSec: remain, elapsedSec: clock.elapsedSec + 1 };
}

/** Takes a new engine view into the local clock; `graceUntil` is the add-time grace deadline. */
export function reconcile(clock: PageClock, view: SessionView, now: number, graceUntil: number): PageClock {
  if (clock.phase === "completed") return clock;
  const phase = phaseOf(view);
  const totalSec = num(view.total_seconds);
  const remainSec = num(view.remain_seconds);
  if (phase === "completed") return { ...clock, phase, remainSec: 0, elapsedSec: clock.totalSec };
  if (phase === "break") return { ...clock, phase, breakRemainSec: num(view.break_remain_seconds), remainSec, totalSec };
  if (clock.phase === "running" && graceUntil > now) return { ...clock, totalSec: Math.max(clock.totalSec, totalSec) };
  if (Math.abs(clock.remainSec - remainSec) > 2 || clock.phase !== "running") {
    return {
      ...clock,
      phase: "running",
      totalSec,
      remainSec,
      elapsedSec: Math.max(0, totalSec - remainSec),
      endsAtMs: roomEnd(view) ?? now + remainSec * 1000,
    };
  }
  return { ...clock, totalSec };
}

/** The optimistic extension of "Add time". */
export function addMinutes(clock: PageClock, minutes: number, now: number): PageClock {
  if (clock.phase === "completed") return clock;
  const remainSec = clock.remainSec + minutes * 60;
  return {
    ...clock,
    totalSec: clock.totalSec + minutes * 60,
    remainSec,
    endsAtMs: clock.phase === "running" ? now + remainSec * 1000 : clock.endsAtMs,
  };
}

/** The engine's answer to "Add time". */
export function applyExtended(clock: PageClock, view: SessionView, now: number): PageClock {
  const totalSec = num(view.total_seconds);
  const remainSec = num(view.remain_seconds);
  return {
    ...clock,
    totalSec,
    remainSec,
    elapsedSec: Math.max(0, totalSec - remainSec),
    endsAtMs: clock.phase === "running" ? now + remainSec * 1000 : clock.endsAtMs,
  };
}

export function beginBreak(clock: PageClock, view: SessionView): PageClock {
  return clock.phase === "running" ? { ...clock, phase: "break", breakRemainSec: breakLength(view) } : clock;
}

export function resumeFocus(clock: PageClock, view: SessionView, now: number): PageClock {
  return {
    ...clock,
    phase: "running",
    breakRemainSec: 0,
    nextBreakAt: clock.elapsedSec + breakEvery(view),
    endsAtMs: now + clock.remainSec * 1000,
  };
}

/** The arc's share of the ring already used: elapsed over total, clamped; a total of 0 counts as 1. */
export function progress(clock: PageClock): number {
  const total = clock.totalSec === 0 ? 1 : clock.totalSec;
  return Math.min(1, Math.max(0, clock.elapsedSec / total));
}
