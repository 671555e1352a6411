import { afterEach, describe, expect, it } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop } from "../test/fakeDesktop";
import { dateKey, formatDuration, percentage, periodRange, shiftPeriod } from "./history";

afterEach(() => removeDesktop());

describe("display helpers", () => {
  it.each([
    [0, "0s"],
    [90, "1m 30s"],
    [3600, "1h"],
    [3661, "1h 1m 1s"],
    [-5, "0s"],
    [59.9, "59s"],
  ])("%s seconds read %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));

  it("percentages are floored, clamped, and absent without a whole", () => {
    expect(percentage(2, 3)).toBe(66);
    expect(percentage(5, 3)).toBe(100);
    expect(percentage(1, 0)).toBeNull();
  });

  it("a Sunday's week starts on the Monday before it; month and year start on their first day", () => {
    const sunday = new Date(2026, 2, 15);
    expect(dateKey(periodRange(sunday, "week").start)).toBe("2026-03-09");
    expect(dateKey(periodRange(sunday, "week").end)).toBe("2026-03-16");
    expect(dateKey(periodRange(sunday, "month").start)).toBe("2026-03-01");
    expect(dateKey(periodRange(sunday, "year").end)).toBe("2027-01-01");
    expect(periodRange(new Date(1970, 0, 1), "year").startMs).toBeGreaterThanOrEqual(0);
  });

  it("31 January moved one month is in February; days and weeks move by days", () => {
    expect(dateKey(shiftPeriod(new Date(2026, 0, 31), "month", 1))).toBe("2026-02-28");
    expect(dateKey(shiftPeriod(new Date(2024, 1, 29), "year", 1))).toBe("2025-02-28");
    expect(dateKey(shiftPeriod(new Date(2026, 2, 1), "week", -2))).toBe("2026-02-15");
    expect(dateKey(shiftPeriod(new Date(2026, 2, 1), "day", -1))).toBe("2026-02-28");
  });
});

const summary = (count: number, extra: Record<string, unknown> = {}) => ({ sessions_count: count, completed_count: 0, focused_seconds: 0, measured_count: 0, ...extra });
const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ id: from + i, name: `s${from + i}`, focus_time_measured: 1, site_hits: null }));

describe("loadFocusHistory", () => {
  it("pages through the range up to the limit and the session count", async () => {
    const desktop = installDesktop({
      db_focus_history_period: (args) => {
        const offset = args.offset as number;
        const limit = args.limit as number;
        return ok({ rows: rows(offset, Math.max(0, Math.min(limit, 45 - offset))), summary: summary(45) });
      },
    });
    await loadBridge();
    const { loadFocusHistory } = await import("./history");
    for (const [n, length] of [[20, 20], [40, 40], [60, 45]] as const) {
      const history = await loadFocusHistory(0, 1000, n);
      expect(history!.rows).toHaveLength(length);
    }
    const history = await loadFocusHistory(0, 1000, 20);
    expect(history!.rows[0]).toMatchObject({ id: 0, focusTimeMeasured: false, siteHits: null });
    const pages = desktop.sent().filter((c) => c.command === "db_focus_history_period").map((c) => c.args);
    expect(pages[0]).toEqual({ startMs: 0, endMs: 1000, limit: 20, offset: 0 });
  });

  it("totals that change between pages are read again once, then reported as a failure", async () => {
    let calls = 0;
    installDesktop({
      db_focus_history_period: (args) => {
        calls += 1;
        const offset = args.offset as number;
        return ok({ rows: rows(offset, 200), summary: summary(500, { focused_seconds: calls }) });
      },
    });
    await loadBridge();
    const { loadFocusHistory } = await import("./history");
    expect(await loadFocusHistory(0, 1000, 400)).toBeNull();
    expect(calls).toBe(4);
  });

  it("a reply without rows or summary is a failure", async () => {
    installDesktop({ db_focus_history_period: ok({ rows: [] }) });
    await loadBridge();
    const { loadFocusHistory } = await import("./history");
    expect(await loadFocusHistory(0, 1000)).toBeNull();
  });
});
