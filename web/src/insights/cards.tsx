// The insights screen's cards: a running session, and one saved session of the history.
import type { ReactNode } from "react";
import type { SessionView } from "../bridge";
import { fill, formatDate, percentText, useLanguage, usePlural, useT } from "../i18n";
import { formatDuration, percentage, type HistoryRow } from "./history";

export const panel = { background: "#faf7f1", borderRadius: 16, padding: 18 } as const;

export function Metric({ label, value, hint, testId }: { label: string; value: ReactNode; hint?: ReactNode; testId?: string }) {
  return (
    <div style={{ ...panel, flex: "1 1 150px", minWidth: 0 }}>
      <div data-testid={testId} style={{ fontSize: 22, fontWeight: 700, fontVariantNumeric: "tabular-nums" }}>{value}</div>
      <div style={{ marginTop: 2, fontSize: 13, color: "var(--ov-text-2)" }}>{label}</div>
      {hint && <div style={{ marginTop: 4, fontSize: 12, color: "var(--ov-muted)" }}>{hint}</div>}
    </div>
  );
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  return (
    <div role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} style={{ height: 8, borderRadius: 999, background: "#e7e1d6", overflow: "hidden" }}>
      <div style={{ width: `${value}%`, height: "100%", background: "#4a9d5b" }} />
    </div>
  );
}

const num = (value: unknown): number => (typeof value === "number" ? value : 0);
const list = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
const distinct = (values: string[]) => [...new Set(values)];
const appName = (path: string) => path.split(/[/\\]/).pop() ?? path;

export function LiveSessionCard({ session }: { session: SessionView }) {
  const t = useT();
  const p = usePlural();
  const language = useLanguage();
  const kind = session.kind;
  const origin = kind === "friend_focus" ? "Study room" : kind === "scheduled" ? t("insights.scheduled") : t("insights.manual");
  const started = formatDate(num(session.started_at_ms), { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }, language);
  const onBreak = session.phase === "break";
  const total = num(session.total_seconds);
  const elapsed = num(session.elapsed_seconds);
  const apps = distinct(list(session.executables).map(appName));
  const sites = distinct(list(session.sites));
  const breakEvery = num(session.break_every_seconds);
  const breakNote = onBreak
    ? fill(t("insights.break_remaining"), { time: formatDuration(num(session.break_remain_seconds)) })
    : session.breaks_on === true && breakEvery > 0
      ? fill(t("insights.break_plan"), { length: formatDuration(num(session.break_len_seconds)), every: formatDuration(breakEvery) })
      : t("insights.no_breaks");
  return (
    <div data-testid="live-session" style={{ ...panel, display: "flex", flexDirection: "column", gap: 12 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontSize: 16, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{typeof session.name === "string" ? session.name : ""}</div>
          <div style={{ fontSize: 12.5, color: "var(--ov-muted)" }}>
            {origin} · {fill(t("insights.started_at"), { time: started })}
          </div>
        </div>
        <span className={onBreak ? "ins-badge-break" : "ins-badge-running"} style={{ borderRadius: 999, padding: "4px 10px", fontSize: 12, fontWeight: 700, background: onBreak ? "#f4e7d6" : "#ddefdc", color: onBreak ? "#8a6426" : "#2f6b3b" }}>
          {onBreak ? t("insights.on_break") : t("insights.focusing")}
        </span>
      </div>
      <div style={{ display: "flex", gap: 10, flexWrap: "wrap" }}>
        <Metric label={t("insights.focus_done")} value={formatDuration(elapsed)} />
        <Metric label={t("insights.focus_remaining")} value={formatDuration(num(session.remain_seconds))} />
        <Metric label={t("insights.planned")} value={formatDuration(total)} />
        <Metric label={t("insights.apps_stopped")} value={num(session.killed_total)} />
      </div>
      {total > 0 && <ProgressBar value={percentage(elapsed, total) ?? 0} label={t("insights.progress")} />}
      <div style={{ fontSize: 13, color: "var(--ov-text-2)" }}>{session.hard_lock === true ? t("insights.hard_lock_detail") : t("insights.flexible_detail")}</div>
      <div style={{ fontSize: 13, color: "var(--ov-text-2)" }}>{breakNote}</div>
      {onBreak && <div style={{ fontSize: 12.5, color: "var(--ov-muted)" }}>{t("insights.break_note")}</div>}
      <details>
        <summary style={{ cursor: "pointer", fontSize: 13 }}>{fill(t("insights.targets"), { apps: p("insights.app_targets", apps.length), sites: p("insights.domains", sites.length) })}</summary>
        <div style={{ marginTop: 6, fontSize: 12.5, color: "var(--ov-text-2)" }}>
          <div>
            {fill(t("insights.labelled"), { label: t("insights.apps"), value: apps.length ? apps.join(", ") : t("insights.none") })}
          </div>
          <div>
            {fill(t("insights.labelled"), { label: t("insights.sites"), value: sites.length ? sites.join(", ") : t("insights.none") })}
          </div>
        </div>
      </details>
    </div>
  );
}

function Detail({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div style={{ minWidth: 0 }}>
      <div style={{ fontSize: 11.5, color: "var(--ov-muted)" }}>{label}</div>
      <div style={{ fontSize: 13.5, fontWeight: 600 }}>{value}</div>
    </div>
  );
}

export function HistoryRowCard({ row }: { row: HistoryRow }) {
  const t = useT();
  const language = useLanguage();
  const when = (ms: number, options: Intl.DateTimeFormatOptions) => formatDate(ms, options, language);
  const durationLabel = row.focusTimeMeasured ? t("insights.focus_time") : t("insights.elapsed");
  const done = row.focusTimeMeasured && row.plannedSeconds > 0 ? percentage(row.actualSeconds, row.plannedSeconds) : null;
  return (
    <details data-testid="history-row" style={{ ...panel, padding: "12px 16px" }}>
      <summary style={{ display: "flex", alignItems: "center", gap: 12, cursor: "pointer", listStyle: "none" }}>
        <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 999, flex: "0 0 8px", background: row.completed ? "#4a9d5b" : "#c9c1b4" }} />
        <span style={{ flex: 1, minWidth: 0 }}>
          <span style={{ display: "block", fontSize: 14, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{row.name}</span>
          <span style={{ display: "block", fontSize: 12, color: "var(--ov-muted)" }}>{when(row.startedAtMs, { dateStyle: "medium", timeStyle: "short" })}</span>
        </span>
        <span style={{ fontSize: 11.5, fontWeight: 700, borderRadius: 999, padding: "3px 9px", background: row.completed ? "#ddefdc" : "#f2ede3", color: row.completed ? "#2f6b3b" : "var(--ov-text-2)" }}>
          {row.completed ? t("insights.completed") : t("insights.ended_early")}
        </span>
        <span style={{ textAlign: "right", minWidth: 90 }}>
          <span data-testid="row-duration" style={{ display: "block", fontSize: 14, fontWeight: 700 }}>{formatDuration(row.actualSeconds)}</span>
          <span style={{ display: "block", fontSize: 11.5, color: "var(--ov-muted)" }}>{durationLabel}</span>
        </span>
        <span aria-hidden="true" style={{ color: "var(--ov-muted)" }}>›</span>
      </summary>
      <div style={{ marginTop: 12, display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(160px, 1fr))", gap: 10 }}>
        <Detail label={durationLabel} value={formatDuration(row.actualSeconds)} />
        <Detail label={t("insights.planned")} value={formatDuration(row.plannedSeconds)} />
        <Detail label={t("insights.progress")} value={done === null ? t("insights.not_recorded") : percentText(done, language)} />
        <Detail label={t("insights.lock_mode")} value={row.hardLock ? t("insights.hard_lock") : t("insights.flexible")} />
        <Detail label={t("insights.started")} value={when(row.startedAtMs, { dateStyle: "medium", timeStyle: "short" })} />
        <Detail label={t("insights.ended")} value={when(row.endedAtMs, { dateStyle: "medium", timeStyle: "short" })} />
        <Detail label={t("insights.apps_stopped")} value={row.killedTotal} />
        <Detail label={t("insights.tabs_redirected")} value={row.siteHits ?? t("insights.not_recorded")} />
      </div>
      {done !== null && (
        <div style={{ marginTop: 10 }}>
          <ProgressBar value={done} label={t("insights.progress")} />
        </div>
      )}
      <p style={{ margin: "10px 0 0", fontSize: 12, color: "var(--ov-muted)" }}>{row.focusTimeMeasured ? t("insights.measured_note") : t("insights.legacy_note")}</p>
    </details>
  );
}
