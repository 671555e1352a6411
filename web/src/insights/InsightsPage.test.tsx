import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

afterEach(() => removeDesktop());

const period = (count: number, measured: number, rowCount = count) => (args: Record<string, unknown>) => {
  const offset = args.offset as number;
  const limit = args.limit as number;
  const n = Math.max(0, Math.min(limit, rowCount - offset));
  const base = Date.now() - 3600_000;
  return ok({
    rows: Array.from({ length: n }, (_, i) => ({ id: offset + i, name: `Session ${offset + i}`, started_at_ms: base - (offset + i) * 1000, ended_at_ms: base, planned_seconds: 1500, actual_seconds: 1200, focus_time_measured: true, completed: true, hard_lock: false, killed_total: 2 })),
    summary: { sessions_count: count, completed_count: count, focused_seconds: count ? 3661 : 0, measured_count: measured, legacy_elapsed_seconds: 600, active_days: 3, longest_focus_seconds: 1500, app_closures: 4, browser_redirects: 1, browser_recorded_count: 0, best_streak_days: 1, current_streak_days: 0, period_streak_days: null },
  });
};

async function showPage() {
  await loadBridge();
  const { InsightsPage } = await import("./InsightsPage");
  await act(async () => void render(<InsightsPage />));
  await settle();
}

describe("insights page", () => {
  it("shows the week's figures and pages through the period", async () => {
    installDesktop({
      db_stats: ok({ focused_seconds_week: 3661, sessions_count: 3, completed_count_week: 2, longest_focus_seconds_week: 1800, held_pct_week: 66, blocks_caught: 12 }),
      get_sessions: ok([]),
      db_focus_history_period: period(45, 45),
    });
    await showPage();
    expect(await screen.findByTestId("history-shown")).toHaveTextContent("Showing 20 sessions out of 45");
    expect(screen.getByTestId("week-focus")).toHaveTextContent("1h 1m 1s");
    expect(screen.getByTestId("week-average")).toHaveTextContent("20m 20s");
    expect(screen.getByTestId("week-held")).toHaveTextContent("66%");
    expect(screen.getByText("2 sessions out of 3")).toBeInTheDocument();
    expect(screen.getByTestId("blocks-caught")).toHaveTextContent("12");
    expect(screen.getByTestId("week-streak")).toHaveTextContent("0");
    expect(screen.getByTestId("streak-currentStreak")).toHaveTextContent("0 days");
    expect(screen.getByTestId("streak-bestStreak")).toHaveTextContent("1 day");
    expect(screen.getByTestId("streak-periodStreak")).toHaveTextContent("—");
    expect(screen.getByTestId("period-blocks")).toHaveTextContent("5");
    expect(screen.getByText("4 app closures · — browser redirects")).toBeInTheDocument();
    expect(screen.getByTestId("no-active")).toBeInTheDocument();
    for (const shown of [40, 45]) {
      await act(async () => fireEvent.click(screen.getByTestId("show-more")));
      expect(await screen.findByText(`Showing ${shown} sessions out of 45`)).toBeInTheDocument();
    }
    expect(screen.queryByTestId("show-more")).toBeNull();
    expect(screen.getByRole("button", { name: "Next period" })).toBeDisabled();
  });

  it("an empty period reads 0s without hints; older sessions only give dashes and the note", async () => {
    const desktop = installDesktop({ db_stats: fail("database is locked"), get_sessions: ok([]), db_focus_history_period: period(0, 0) });
    await showPage();
    expect(await screen.findByTestId("history-empty")).toBeInTheDocument();
    expect(screen.getByTestId("period-focus")).toHaveTextContent("0s");
    expect(screen.queryByTestId("legacy-note")).toBeNull();
    expect(screen.getByTestId("insights-warning")).toBeInTheDocument();
    expect(screen.getByTestId("week-focus")).toHaveTextContent("—");

    desktop.setReply("db_focus_history_period", period(2, 0));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Previous period" })));
    expect(await screen.findByTestId("legacy-note")).toHaveTextContent("2 older sessions");
    expect(screen.getByTestId("period-focus")).toHaveTextContent("—");
    expect(screen.getByTestId("period-average")).toHaveTextContent("—");
    expect(screen.getByTestId("period-longest")).toHaveTextContent("—");
  });
});
