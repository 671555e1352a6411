import { describe, expect, it } from "vitest";
import type { SessionView } from "../bridge";
import { addMinutes, beginBreak, initialClock, progress, reconcile, resumeFocus, tick } from "./clock";

const NOW = 1_000_000;
const view = (over: Partial<SessionView> & Record<string, unknown> = {}): SessionView => ({
  id: 1,
  active: true,
  kind: "manual",
  phase: "running",
  total_seconds: 600,
  remain_seconds: 300,
  elapsed_seconds: 300,
  break_remain_seconds: 0,
  breaks_on: true,
  break_len_seconds: 120,
  break_every_seconds: 900,
  ...over,
});

describe("the page clock", () => {
  it("counts down and completes a manual session at 0", () => {
    const snap = view({ remain_seconds: 2, elapsed_seconds: 598 });
    let clock = initialClock(snap, NOW);
    clock = tick(clock, snap, NOW + 1000);
    expect(clock).toMatchObject({ phase: "running", remainSec: 1, elapsedSec: 599 });
    clock = tick(clock, snap, NOW + 2000);
    expect(clock).toMatchObject({ phase: "completed", remainSec: 0, elapsedSec: 600 });
  });

  it("keeps a study-room session running at 0 and counts to the room's end", () => {
    const snap = view({ kind: "friend_focus", friend_focus_ends_at_ms: NOW + 4_500 });
    const clock = initialClock(snap, NOW);
    expect(clock.endsAtMs).toBe(NOW + 4_500);
    expect(tick(clock, snap, NOW + 1_000).remainSec).toBe(4);
    expect(tick(clock, snap, NOW + 9_000)).toMatchObject({ phase: "running", remainSec: 0 });
  });

  it("counts a 0 interval as an hour and a 0 length as five minutes", () => {
    const snap = view({ break_every_seconds: 0, break_len_seconds: 0 });
    const clock = initialClock(snap, NOW);
    expect(clock.nextBreakAt).toBe(300 + 3600);
    expect(beginBreak(clock, snap)).toMatchObject({ phase: "break", breakRemainSec: 300 });
  });

  it("ends a break by itself and schedules the next one from the focus done", () => {
    const snap = view();
    let clock = beginBreak(initialClock(snap, NOW), snap);
    clock = { ...clock, breakRemainSec: 1 };
    clock = tick(clock, snap, NOW + 5_000);
    expect(clock).toMatchObject({ phase: "running", breakRemainSec: 0, nextBreakAt: 300 + 900, endsAtMs: NOW + 5_000 + 300_000 });
    expect(resumeFocus(beginBreak(clock, snap), snap, NOW)).toMatchObject({ phase: "running", endsAtMs: NOW + 300_000 });
  });

  it("draws the arc from elapsed over total, a total of 0 counting as 1", () => {
    expect(progress(initialClock(view(), NOW))).toBe(0.5);
    expect(progress({ ...initialClock(view(), NOW), totalSec: 0, elapsedSec: 5 })).toBe(1);
  });
});

describe("reconciling with the engine", () => {
  it("keeps an added quarter hour during the grace, then takes the engine's remainder", () => {
    const snap = view();
    const extended = addMinutes(initialClock(snap, NOW), 15, NOW);
    expect(extended).toMatchObject({ totalSec: 1500, remainSec: 1200, endsAtMs: NOW + 1_200_000 });
    const grace = NOW + 3_500;
    expect(reconcile(extended, snap, NOW + 1_000, grace)).toMatchObject({ remainSec: 1200, totalSec: 1500 });
    expect(reconcile(extended, snap, NOW + 4_000, grace)).toMatchObject({ remainSec: 300, totalSec: 600, elapsedSec: 300 });
  });

  it("ignores a drift of 2 seconds or less but takes a larger one", () => {
    const clock = initialClock(view(), NOW);
    expect(reconcile(clock, view({ remain_seconds: 298 }), NOW, 0).remainSec).toBe(300);
    expect(reconcile(clock, view({ remain_seconds: 290 }), NOW, 0)).toMatchObject({ remainSec: 290, elapsedSec: 310 });
  });

  it("follows the engine into a break and into completion, and never leaves completion", () => {
    const clock = initialClock(view(), NOW);
    expect(reconcile(clock, view({ phase: "break", break_remain_seconds: 80 }), NOW, 0)).toMatchObject({ phase: "break", breakRemainSec: 80 });
    const done = reconcile(clock, view({ phase: "completed" }), NOW, 0);
    expect(done).toMatchObject({ phase: "completed", remainSec: 0, elapsedSec: 600 });
    expect(reconcile(done, view(), NOW, 0)).toBe(done);
  });
});
