// The browsable history: a period (day, week, month or year) around a chosen date, its statistics and
// streaks, and its sessions newest first, 20 more at each "Show more sessions".
import { useCallback, useEffect, useRef, useState } from "react";
import { fill, formatDate, locale, pickForm, useLanguage, useT, type Language } from "../i18n";
import { HistoryRowCard, Metric, panel } from "./cards";
import { DateField } from "./DateField";
import { dateKey, formatDuration, loadFocusHistory, PAGE_ROWS, parseDateKey, periodRange, shiftPeriod, type History, type Period } from "./history";
import { HISTORY_COUNTS, HISTORY_TEXTS, type HistoryCountKey, type HistoryTextKey } from "./historyTexts";
import { useRefreshTriggers } from "./triggers";

const PERIODS: Period[] = ["day", "week", "month", "year"];
const EPOCH_KEY = "1970-01-01";

/** A count's text from the history's table of plural forms, "{n}" and the other values filled. */
export function historyCount(language: Language, key: HistoryCountKey, n: number, values: Record<string, string | number> = {}): string {
  return fill(pickForm(language, HISTORY_COUNTS[language][key], n), { n, ...values });
}

function streakText(value: number | null | undefined, language: Language): string {
  if (typeof value !== "number") return "—";
  return historyCount(language, "streak", value);
}

function heading(range: { start: Date; end: Date }, period: Period, language: Language): string {
  if (period === "day") return formatDate(range.start, { dateStyle: "full" }, language);
  if (period === "month") return formatDate(range.start, { month: "long", year: "numeric" }, language);
  if (period === "year") return String(range.start.getFullYear());
  const last = new Date(range.end);
  last.setDate(last.getDate() - 1);
  const short = (d: Date) => formatDate(d, { day: "numeric", month: "short", year: "numeric" }, language);
  return `${short(range.start)} – ${short(last)}`;
}

export function SessionHistory({ onStreak }: { onStreak: (days: number | null) => void }) {
  const t = useT();
  const language = useLanguage();
  const h = useCallback((key: HistoryTextKey) => HISTORY_TEXTS[language][key], [language]);
  const lang = locale(language);
  const [todayKey, setTodayKey] = useState(() => dateKey(new Date()));
  const [period, setPeriod] = useState<Period>("month");
  const [chosen, setChosen] = useState<string | null>(null);
  const [limit, setLimit] = useState(PAGE_ROWS);
  const [retries, setRetries] = useState(0);
  const [result, setResult] = useState<{ key: string; history: History } | null>(null);
  const [status, setStatus] = useState<{ key: string; failed: boolean } | null>(null);
  const running = useRef(false);
  const changed = useRef(false);

  const today = parseDateKey(todayKey) ?? new Date();
  const date = (chosen && parseDateKey(chosen)) || today;
  const range = periodRange(date, period);
  const rangeKey = `${range.startMs}:${range.endMs}`;

  // A timer tick during a load is dropped; a change of range or limit during one runs once it ends.
  const load = useCallback(async () => {
    running.current = true;
    try {
      setTodayKey(dateKey(new Date()));
      const history = await loadFocusHistory(range.startMs, range.endMs, limit);
      if (history) {
        setResult({ key: rangeKey, history });
        onStreak(history.summary.current_streak_days ?? null);
      }
      setStatus({ key: rangeKey, failed: history === null });
    } finally {
      running.current = false;
    }
    if (changed.current) {
      changed.current = false;
      void latest.current();
    }
  }, [range.startMs, range.endMs, rangeKey, limit, onStreak]);
  const latest = useRef(load);
  latest.current = load;

  useEffect(() => {
    if (running.current) changed.current = true;
    else void load();
  }, [load, retries]);
  useRefreshTriggers(() => {
    if (!running.current) void load();
  });

  const choose = (key: string | null, next: Period) => {
    const clamped = key === null ? null : key < EPOCH_KEY ? EPOCH_KEY : key > todayKey ? todayKey : key;
    setChosen(clamped === todayKey ? null : clamped);
    setPeriod(next);
    setLimit(PAGE_ROWS);
  };

  const shown = result && result.key === rangeKey ? result.history : null;
  const loadStatus = status && status.key === rangeKey ? status : null;
  const summary = shown?.summary;
  const todayRange = periodRange(today, period);
  const canGoBack = range.startMs > 0;
  const canGoForward = range.startMs < todayRange.startMs;

  const tab = (active: boolean) => ({ border: 0, borderRadius: 999, padding: "6px 14px", fontSize: 13, fontWeight: 600, cursor: "pointer", background: active ? "var(--ov-ink)" : "#ece6db", color: active ? "#fff" : "var(--ov-ink)" });
  const small = { border: "1px solid var(--ov-hairline-strong)", borderRadius: 999, background: "#fff", color: "var(--ov-ink)", fontSize: 12.5, fontWeight: 600, padding: "5px 12px", cursor: "pointer" } as const;

  const sessions = summary?.sessions_count ?? 0;
  const measured = summary?.measured_count ?? 0;
  const groups: { day: string; rows: History["rows"] }[] = [];
  for (const row of shown?.rows ?? []) {
    const day = dateKey(new Date(row.startedAtMs));
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.rows.push(row);
    else groups.push({ day, rows: [row] });
  }

  return (
    <section data-testid="session-history" style={{ marginTop: 30 }}>
      <h2 style={{ margin: 0, fontSize: 20, fontWeight: 700 }}>{h("title")}</h2>
      <p style={{ margin: "2px 0 14px", fontSize: 13, color: "var(--ov-muted)" }}>{t("insights.expand_hint")}</p>
      <div style={{ ...panel, display: "flex", flexDirection: "column", gap: 12 }}>
        <div role="group" aria-label={h("periods")} style={{ display: "flex", gap: 6, flexWrap: "wrap" }}>
          {PERIODS.map((option) => (
            <button key={option} type="button" aria-pressed={period === option} onClick={() => choose(chosen, option)} style={tab(period === option)}>
              {h(option)}
            </button>
          ))}
          <DateField
            label={h("date")}
            min={EPOCH_KEY}
            max={todayKey}
            value={chosen ?? todayKey}
            locale={lang}
            names={{ day: h("day"), month: h("month"), year: h("year") }}
            hints={{ day: h("dayHint"), month: h("monthHint"), year: h("yearHint") }}
            onChange={(value) => choose(value, period)}
            style={{ marginLeft: "auto" }}
          />
        </div>
        <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
          <button type="button" aria-label={h("previous")} title={h("previous")} disabled={!canGoBack} onClick={() => choose(dateKey(shiftPeriod(date, period, -1)), period)} style={{ ...small, opacity: canGoBack ? 1 : 0.4 }}>
            ‹
          </button>
          <strong data-testid="period-heading" style={{ flex: 1, textAlign: "center", fontSize: 15 }}>{heading(range, period, language)}</strong>
          <button type="button" aria-label={h("next")} title={h("next")} disabled={!canGoForward} onClick={() => choose(dateKey(shiftPeriod(date, period, 1)), period)} style={{ ...small, opacity: canGoForward ? 1 : 0.4 }}>
            ›
          </button>
          <button type="button" onClick={() => choose(null, period)} style={small}>
            {h("today")}
          </button>
        </div>
        <div role="group" aria-label={h("shortcuts")} style={{ display: "flex", gap: 6, flexWrap: "wrap", alignItems: "center" }}>
          <span style={{ fontSize: 12, color: "var(--ov-muted)" }}>{h("shortcuts")}</span>
          <button type="button" style={small} onClick={() => choose(dateKey(shiftPeriod(today, "week", -2)), "week")}>{h("twoWeeks")}</button>
          <button type="button" style={small} onClick={() => choose(dateKey(shiftPeriod(today, "week", -3)), "week")}>{h("threeWeeks")}</button>
          <button type="button" style={small} onClick={() => choose(dateKey(shiftPeriod(today, "month", -1)), "month")}>{h("lastMonth")}</button>
          <button type="button" style={small} onClick={() => choose(dateKey(shiftPeriod(today, "year", -1)), "year")}>{h("lastYear")}</button>
        </div>
        <p style={{ margin: 0, fontSize: 12, color: "var(--ov-muted)" }}>{h("scope")}</p>
      </div>
      {loadStatus?.failed && (
        <p role="alert" style={{ margin: "12px 0 0", background: "var(--ov-danger-tint)", color: "#8a2b1b", borderRadius: 12, padding: "10px 12px", fontSize: 13 }}>
          {t("insights.refresh_failed")}{" "}
          <button type="button" onClick={() => setRetries((n) => n + 1)} style={{ ...small, marginLeft: 6 }}>{t("insights.retry")}</button>
        </p>
      )}
      {summary && (
        <>
          <div style={{ display: "flex", gap: 10, flexWrap: "wrap", marginTop: 12 }}>
            <Metric testId="period-focus" label={h("focus")} value={measured > 0 || sessions === 0 ? formatDuration(summary.focused_seconds) : "—"} />
            <Metric
              testId="period-sessions"
              label={h("sessions")}
              value={sessions}
              hint={sessions > 0 ? historyCount(language, "completed", summary.completed_count, { percent: Math.round((summary.completed_count / sessions) * 100) }) : undefined}
            />
            <Metric testId="period-active-days" label={h("activeDays")} value={summary.active_days} />
            <Metric
              testId="period-blocks"
              label={h("blockers")}
              value={summary.app_closures + summary.browser_redirects}
              hint={fill(h("blockerDetail"), { apps: historyCount(language, "appClosures", summary.app_closures), sites: summary.browser_recorded_count === 0 ? h("redirectsUnknown") : historyCount(language, "redirects", summary.browser_redirects) })}
            />
            <Metric testId="period-average" label={h("average")} value={measured > 0 ? formatDuration(Math.floor(summary.focused_seconds / measured)) : "—"} />
            <Metric testId="period-longest" label={h("longest")} value={measured > 0 ? formatDuration(summary.longest_focus_seconds) : "—"} />
          </div>
          {sessions > 0 && <p style={{ margin: "10px 0 0", fontSize: 12, color: "var(--ov-muted)" }}>{historyCount(language, "coverage", summary.browser_recorded_count, { total: sessions })}</p>}
          {measured < sessions && (
            <p data-testid="legacy-note" style={{ margin: "6px 0 0", fontSize: 12, color: "var(--ov-muted)" }}>
              {historyCount(language, "legacy", sessions - measured, { time: formatDuration(summary.legacy_elapsed_seconds) })}
            </p>
          )}
          <div style={{ ...panel, marginTop: 12, display: "flex", gap: 18, flexWrap: "wrap" }}>
            {(
              [
                ["currentStreak", summary.current_streak_days],
                ["bestStreak", summary.best_streak_days],
                ["periodStreak", summary.period_streak_days],
              ] as const
            ).map(([key, value]) => (
              <div key={key} style={{ flex: "1 1 140px" }}>
                <div data-testid={`streak-${key}`} style={{ fontSize: 18, fontWeight: 700 }}>{streakText(value, language)}</div>
                <div style={{ fontSize: 12.5, color: "var(--ov-text-2)" }}>{h(key)}</div>
              </div>
            ))}
            <p style={{ flexBasis: "100%", margin: 0, fontSize: 12, color: "var(--ov-muted)" }}>{h("streakNote")}</p>
          </div>
        </>
      )}
      <div style={{ marginTop: 14, display: "flex", flexDirection: "column", gap: 8 }}>
        {!loadStatus ? (
          <p role="status" style={{ color: "var(--ov-muted)" }}>{t("insights.loading")}</p>
        ) : !shown ? (
          <p style={{ color: "var(--ov-muted)" }}>{t("insights.history_unavailable")}</p>
        ) : shown.rows.length === 0 ? (
          <p data-testid="history-empty" style={{ color: "var(--ov-muted)" }}>{h("empty")}</p>
        ) : (
          groups.map((group) => (
            <div key={group.day} data-testid="history-day" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
              <div style={{ display: "flex", alignItems: "baseline", gap: 8, marginTop: 6 }}>
                <strong style={{ fontSize: 13.5 }}>{formatDate(parseDateKey(group.day) ?? new Date(), { dateStyle: "full" }, language)}</strong>
                <span style={{ fontSize: 12, color: "var(--ov-muted)" }}>{historyCount(language, "dayShown", group.rows.length)}</span>
              </div>
              {group.rows.map((row) => (
                <HistoryRowCard key={String(row.id)} row={row} />
              ))}
            </div>
          ))
        )}
        {shown && shown.rows.length < sessions && (
          <button type="button" data-testid="show-more" onClick={() => setLimit((n) => n + PAGE_ROWS)} style={{ ...small, alignSelf: "center", padding: "8px 18px" }}>
            {t("insights.show_more")}
          </button>
        )}
        {shown && sessions > 0 && (
          <p data-testid="history-shown" style={{ alignSelf: "center", margin: 0, fontSize: 12, color: "var(--ov-muted)" }}>
            {historyCount(language, "shown", shown.rows.length, { total: sessions })}
          </p>
        )}
      </div>
    </section>
  );
}
