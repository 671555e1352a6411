// The week's figures: focused time, sessions, day streak, and the streak bar of the focus profile.
import type { WeeklyStats } from "../data/localData";
import { unitText } from "../display";
import { usePlural, useT } from "../i18n";

/** Whole hours from one hour on, else whole minutes. */
export function weekFocusText(seconds: number): string {
  const safe = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return safe >= 3600 ? unitText("hours", Math.floor(safe / 3600)) : unitText("minutes", Math.floor(safe / 60));
}

/** The streak bar's fill in percent: streak of 7 days, whole, at most 100. */
export function streakPercent(streak: number): number {
  return Math.min(100, Math.round((Math.max(0, streak) / 7) * 100));
}

export function StatsCard({ stats }: { stats: WeeklyStats | null }) {
  const t = useT();
  const p = usePlural();
  const focused = stats?.focusedSecondsWeek ?? 0;
  const sessions = stats?.sessionsCount ?? 0;
  const streak = stats?.dayStreak ?? 0;
  const figure = (value: string | number, label: string, testId: string) => (
    <div style={{ display: "flex", alignItems: "baseline", gap: 8, marginBottom: 10 }}>
      <span data-testid={testId} style={{ fontSize: 28, fontWeight: 700 }}>{value}</span>
      <span style={{ fontSize: 13.5, color: "var(--ov-muted)" }}>{label}</span>
    </div>
  );
  return (
    <div data-card="stats" style={{ borderRadius: 20, background: "#fff", boxShadow: "var(--shadow-sm, 0 1px 4px #0000000f)", padding: "20px 20px 18px", color: "var(--ov-ink)" }}>
      {figure(weekFocusText(focused), t("home.focused_week"), "stats-focused")}
      {figure(sessions, p("home.sessions", sessions), "stats-sessions")}
      {figure(streak, p("home.day_streak", streak), "stats-streak")}
      <hr style={{ border: "none", borderTop: "1px solid var(--ov-hairline-strong)", margin: "12px 0" }} />
      <div style={{ fontSize: 15, fontWeight: 700 }}>{t("home.focus_profile")}</div>
      <div style={{ fontSize: 13, color: "var(--ov-muted)", margin: "2px 0 10px" }}>{t("home.focus_profile_sub")}</div>
      <div style={{ height: 8, borderRadius: 999, background: "var(--ov-track)", overflow: "hidden" }}>
        <div style={{ width: `${streakPercent(streak)}%`, height: "100%", background: "var(--ov-accent)" }} />
      </div>
      <div style={{ marginTop: 6, fontSize: 12.5, color: "var(--ov-text-3)" }}>{`${streak} ${p("home.days", streak)}`}</div>
    </div>
  );
}
