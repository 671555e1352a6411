// The end of a session: the planned time, what was blocked, the day streak and the devices, and the way home.
import { useEffect, useState, type ReactNode } from "react";
import type { SessionView } from "../bridge";
import { loadStats } from "../data/localData";
import { ShareCardDialog } from "../share";
import { formatHoursMinutes } from "../display";
import { fill, useT } from "../i18n";
import { PadlockIcon } from "../shell/icons";
import { loadDevices, NO_DEVICES } from "../start/devices";

export interface CompletionViewProps {
  snap: SessionView;
  name: string;
  totalSec: number;
  /** Some of the session's sites went unblocked for a while (the blocker service was not running). */
  sitesGap?: boolean;
  onBackHome: () => void;
}

const count = (value: unknown): number => (Array.isArray(value) ? value.length : 0);

/** The figures under the total: the session's own targets, the streak and the devices (at least this one). */
export function completionFigures(snap: SessionView, dayStreak: number, deviceCount: number) {
  return { blocked: count(snap.executables) + count(snap.sites), dayStreak, devices: Math.max(1, deviceCount) };
}

function Mascot() {
  const still = typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  return (
    <div aria-hidden="true" className="ov-loop-box" style={{ position: "relative", width: 290, height: 240, display: "flex", alignItems: "center", justifyContent: "center" }}>
      <div style={{ position: "absolute", width: 220, height: 220, borderRadius: 999, background: "radial-gradient(circle, #e0785655 0%, #e0785600 70%)" }} />
      {["18%,22%", "78%,18%", "70%,78%"].map((spot) => {
        const [left, top] = spot.split(",");
        return (
          <span key={spot} className={still ? undefined : "ov-pulse ov-loop"} style={{ position: "absolute", left, top, fontSize: 22, fontWeight: 700, color: "var(--ov-accent)" }}>
            +
          </span>
        );
      })}
      <svg className={still ? undefined : "ov-pop"} width="120" height="120" viewBox="0 0 24 24" fill="none" stroke="var(--ov-ink)" strokeWidth="1.4" strokeLinecap="round">
        <rect x="5" y="11" width="14" height="10" rx="2.5" fill="#fff" />
        <path d="M8 11V8a4 4 0 0 1 8 0v3" />
        <path d="M9.5 16l1.8 1.8 3.4-3.6" stroke="var(--ov-accent)" />
      </svg>
    </div>
  );
}

export function CompletionView({ snap, name, totalSec, sitesGap = false, onBackHome }: CompletionViewProps) {
  const t = useT();
  const [dayStreak, setDayStreak] = useState(0);
  const [deviceCount, setDeviceCount] = useState(0);
  const [sharing, setSharing] = useState(false);

  // The page's own clock may finish first: the streak is read again once the session engine reports the session
  // completed, by then recorded, so that it counts the session just finished.
  const recorded = snap.phase === "completed";
  useEffect(() => {
    let live = true;
    void loadStats().then((stats) => live && stats && setDayStreak(stats.dayStreak));
    return () => {
      live = false;
    };
  }, [recorded]);

  useEffect(() => {
    let live = true;
    void loadDevices(NO_DEVICES).then((list) => live && setDeviceCount(list.devices.length));
    return () => {
      live = false;
    };
  }, []);

  const figures = completionFigures(snap, dayStreak, deviceCount);
  const figure = (label: ReactNode, value: number, name: string) => (
    <div style={{ flex: 1, borderRadius: 16, background: "var(--ov-card)", padding: "12px 10px" }}>
      <div data-figure={name} style={{ fontSize: 24, fontWeight: 700 }}>
        {value}
      </div>
      <div style={{ fontSize: 12.5, color: "var(--ov-muted)" }}>{label}</div>
    </div>
  );
  return (
    <div data-focus-page={snap.id} data-phase="completed" style={{ display: "flex", flexDirection: "column", alignItems: "center", padding: "20px 20px 40px", color: "var(--ov-ink)", textAlign: "center" }}>
      <Mascot />
      {/* The screen's heading reads as one line: "1h 30m focused on Deep Work". */}
      <h1 style={{ margin: 0, fontWeight: "inherit" }}>
        <span data-testid="completed-total" style={{ display: "block", fontSize: 58, fontWeight: 700, fontFamily: "var(--font-serif, serif)" }}>
          {formatHoursMinutes(totalSec)}
        </span>{" "}
        <span style={{ display: "block", margin: "2px 0 0", fontSize: 16, color: "var(--ov-text-2)" }}>{fill(t("focus.focused_on"), { name })}</span>
      </h1>
      <p style={{ margin: "4px 0 18px", fontSize: 14, color: "var(--ov-muted)" }}>{t(sitesGap ? "focus.stayed_with_gap" : "focus.stayed")}</p>
      <div style={{ display: "flex", gap: 10, width: 420, maxWidth: "90%" }}>
        {figure(t("focus.blocked"), figures.blocked, "blocked")}
        {figure(<span style={{ display: "inline-flex", alignItems: "center", gap: 4 }}><PadlockIcon size={12} />{t("focus.day_streak")}</span>, figures.dayStreak, "streak")}
        {figure(t("focus.devices"), figures.devices, "devices")}
      </div>
      <button type="button" className="ov-btn" data-action="share" onClick={() => setSharing(true)} style={{ marginTop: 22, border: "1.5px solid var(--ov-ink)", borderRadius: 999, padding: "11px 22px", fontSize: 15, fontWeight: 700, background: "transparent", color: "var(--ov-ink)", cursor: "pointer" }}>
        {t("focus.share_focus")}
      </button>
      <button type="button" className="ov-btn" onClick={onBackHome} style={{ marginTop: 10, border: "none", borderRadius: 999, padding: "12px 22px", fontSize: 15, fontWeight: 700, background: "var(--ov-ink)", color: "#fff", cursor: "pointer" }}>
        {t("focus.back_home")}
      </button>
      {sharing && (
        <ShareCardDialog focusSeconds={totalSec} blocked={figures.blocked} streak={figures.dayStreak} devices={figures.devices} onClose={() => setSharing(false)} />
      )}
    </div>
  );
}
