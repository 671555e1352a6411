// What runs right now, the last seven days, the all-time interventions, and the history by period. Every
// number comes from the store and the session engine; failed reads are said in words and keep the last values.
import { useCallback, useEffect, useRef, useState } from "react";
import { listSessions, type SessionView } from "../bridge";
import { loadStats, type WeeklyStats } from "../data/localData";
import { percentText, useLanguage, usePlural, useT } from "../i18n";
import { mainArea } from "../screens/mainArea";
import { LiveSessionCard, Metric, panel } from "./cards";
import { formatDuration } from "./history";
import { HISTORY_TEXTS } from "./historyTexts";
import { SessionHistory } from "./SessionHistory";
import { useRefreshTriggers } from "./triggers";

const live = (sessions: SessionView[]) => sessions.filter((session) => session.active === true && session.phase !== "completed");

export function InsightsPage() {
  const t = useT();
  const p = usePlural();
  const language = useLanguage();
  const [stats, setStats] = useState<WeeklyStats | null>(null);
  const [sessions, setSessions] = useState<SessionView[] | null>(null);
  const [warning, setWarning] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [streak, setStreak] = useState<number | null>(null);
  const running = useRef(false);

  const refresh = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    try {
      const [nextStats, nextSessions] = await Promise.all([loadStats(), listSessions()]);
      if (nextStats) setStats(nextStats);
      if (nextSessions) setSessions(live(nextSessions));
      setWarning(nextStats === null || nextSessions === null);
      setLoaded(true);
    } finally {
      running.current = false;
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);
  useRefreshTriggers(() => void refresh());

  const count = stats?.sessionsCount ?? 0;
  const dash = "—";
  return (
    <main className="ov-scroll ov-fade ins-page" data-screen="insights" style={mainArea}>
      <div className="ins-content" style={{ maxWidth: 1120, margin: "0 auto" }}>
        <div style={{ display: "flex", alignItems: "center", gap: 12, flexWrap: "wrap" }}>
          <h1 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 32, fontWeight: 600 }}>{t("insights.title")}</h1>
          <span style={{ borderRadius: 999, background: "#f2ede3", padding: "4px 10px", fontSize: 12, fontWeight: 600, color: "var(--ov-text-2)" }}>{t("insights.this_device")}</span>
        </div>
        <p style={{ margin: "4px 0 20px", fontSize: 15, color: "var(--ov-muted)" }}>{t("insights.subtitle")}</p>
        {warning && (
          <p role="alert" data-testid="insights-warning" style={{ background: "var(--ov-danger-tint)", color: "#8a2b1b", borderRadius: 12, padding: "10px 12px", fontSize: 13 }}>
            {t("insights.refresh_failed")}{" "}
            <button type="button" onClick={() => void refresh()} style={{ marginLeft: 6, border: "1px solid #d9a89e", background: "#fff", color: "#8a2b1b", borderRadius: 999, padding: "3px 10px", fontWeight: 600, cursor: "pointer" }}>
              {t("insights.retry")}
            </button>
          </p>
        )}
        <section>
          <div style={{ display: "flex", alignItems: "baseline", gap: 10 }}>
            <h2 style={{ margin: 0, fontSize: 18, fontWeight: 700 }}>{t("insights.right_now")}</h2>
            <span style={{ fontSize: 12, color: "var(--ov-muted)" }}>{t("insights.live_refresh")}</span>
          </div>
          <div style={{ marginTop: 10, display: "flex", flexDirection: "column", gap: 10 }}>
            {!loaded ? (
              <p role="status" style={{ color: "var(--ov-muted)" }}>{t("insights.loading")}</p>
            ) : sessions === null ? (
              <p style={{ color: "var(--ov-muted)" }}>{t("insights.live_unavailable")}</p>
            ) : sessions.length === 0 ? (
              <div data-testid="no-active" style={panel}>
                <div style={{ fontSize: 15, fontWeight: 700 }}>{t("insights.no_active")}</div>
                <div style={{ marginTop: 3, fontSize: 13, color: "var(--ov-text-2)" }}>{t("insights.no_active_hint")}</div>
              </div>
            ) : (
              sessions.map((session) => <LiveSessionCard key={session.id} session={session} />)
            )}
          </div>
        </section>
        <section style={{ marginTop: 26 }}>
          <div style={{ display: "flex", alignItems: "baseline", gap: 10 }}>
            <h2 style={{ margin: 0, fontSize: 18, fontWeight: 700 }}>{t("insights.last_seven_days")}</h2>
            <span style={{ fontSize: 12, color: "var(--ov-muted)" }}>{t("insights.finished_only")}</span>
          </div>
          <div style={{ marginTop: 10, display: "flex", gap: 10, flexWrap: "wrap" }}>
            <Metric testId="week-focus" label={t("insights.focus_time")} value={stats ? formatDuration(stats.focusedSecondsWeek) : dash} />
            <Metric testId="week-sessions" label={p("insights.sessions", stats ? stats.sessionsCount : 0)} value={stats ? stats.sessionsCount : dash} />
            <Metric testId="week-streak" label={p("insights.day_streak", streak ?? 0)} value={streak ?? dash} hint={HISTORY_TEXTS[language].currentStreak} />
            <Metric
              testId="week-held"
              label={t("insights.held")}
              value={stats && stats.heldPctWeek !== null ? percentText(stats.heldPctWeek, language) : dash}
              hint={stats && count > 0 ? p("insights.held_count", stats.completedCountWeek, { completed: stats.completedCountWeek, total: count }) : undefined}
            />
          </div>
          <div style={{ marginTop: 10, display: "flex", gap: 10, flexWrap: "wrap" }}>
            <Metric testId="week-average" label={t("insights.average")} value={stats && count > 0 ? formatDuration(Math.floor(stats.focusedSecondsWeek / count)) : dash} />
            <Metric testId="week-longest" label={t("insights.longest")} value={stats && count > 0 ? formatDuration(stats.longestFocusSecondsWeek) : dash} />
          </div>
          <p style={{ margin: "8px 0 0", fontSize: 12, color: "var(--ov-muted)" }}>{t("insights.totals_note")}</p>
        </section>
        <section style={{ ...panel, marginTop: 22, display: "flex", gap: 18, alignItems: "center" }}>
          <div data-testid="blocks-caught" style={{ fontSize: 34, fontWeight: 700, fontFamily: "var(--font-serif)" }}>{stats ? stats.blocksCaught : dash}</div>
          <div>
            <div style={{ fontSize: 15, fontWeight: 700 }}>{t("insights.distractions_stopped")}</div>
            <div style={{ marginTop: 2, fontSize: 13, color: "var(--ov-text-2)" }}>{t("insights.protection_scope")}</div>
            <div style={{ marginTop: 2, fontSize: 12, color: "var(--ov-muted)" }}>{t("insights.protection_note")}</div>
          </div>
        </section>
        <SessionHistory onStreak={setStreak} />
      </div>
    </main>
  );
}
