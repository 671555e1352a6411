// One session's page: the ring and clock, its targets and controls, the end dialog, the hard-lock notice,
// and the completion view once the clock reaches 0.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { appFromExecutable, installedAppsSnapshot, normalizeSite, type InstalledAppView } from "../blocklists";
import { addSessionTargets, addSessionTime, endBreak, isDesktop, siteBlockingAvailable, startBreak, stopSession, type SessionView } from "../bridge";
import { appChip, ChipStack, cutToMax, formatHMS, formatMS, localTime, siteChip } from "../display";
import { fill, translatePlural, useT } from "../i18n";
import { DialogFrame, useEscapeLayer } from "../dialog";
import { FeatureBoardPill } from "../feedback";
import { PadlockIcon } from "../shell/icons";
import { FocusSoundCard } from "../sounds";
import { AddTargetsDialog } from "./AddTargetsDialog";
import { CompletionView } from "./CompletionView";
import {
  ADD_TIME_GRACE_MS,
  addMinutes,
  applyExtended,
  beginBreak,
  initialClock,
  isStudyRoom,
  progress,
  reconcile,
  resumeFocus,
  tick,
  type PageClock,
} from "./clock";

export const NOTICE_MS = 5_200;
/** How often the page asks again whether the blocker service runs while the session has sites to block. */
export const BLOCKER_RECHECK_MS = 4_000;
// The sessions whose sites went unblocked for a while as this page saw them: their completion says so.
const sessionsWithGaps = new Set<number>();
const ADD_CHOICES = [5, 15, 30, 60];
const RING_RADIUS = 146;
// The commands that start the blocker service (the README's), kept whole on one line so they can be copied.
const START_COMMANDS: Record<string, string> = {
  "{systemd}": "sudo systemctl start tallowen-blocker",
  "{manual}": "sudo setsid -f tallowen-blocker-service",
};
const CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;
// The ring is drawn at 300 px for its 320-unit box.
const RING_PX_PER_UNIT = 300 / 320;

/** How the arc moves by `moveUnits`: over a second in steps of about a pixel, as a linear move shows it, from the
 *  first step on; a move under a pixel (each second of a session of a quarter of an hour or more) in one step.
 *  Each frame of a smooth move would be painted in software. */
export function arcTransition(moveUnits: number): string {
  const pixels = Math.round(Math.abs(moveUnits) * RING_PX_PER_UNIT);
  return `stroke-dashoffset 1s steps(${Math.min(Math.max(pixels, 1), 60)}, jump-start)`;
}

export interface FocusPageProps {
  snap: SessionView;
  active: boolean;
  onStopped: (id: number) => void;
  now?: () => number;
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

/** The app record of an executable: one added on this page, else the installed app, else one made from the name. */
function appRecord(id: string, added: InstalledAppView[]): InstalledAppView {
  const key = id.toLowerCase();
  const same = (app: InstalledAppView) => app.id.toLowerCase() === key;
  return added.find(same) ?? installedAppsSnapshot()?.apps?.find(same) ?? appFromExecutable(id);
}

/** The list with the additions not in it yet, compared as normalised. */
function withAdded(list: string[], added: string[], normal: (text: string) => string): string[] {
  const present = new Set(list.map(normal));
  return [...list, ...added.filter((item) => !present.has(normal(item)))];
}

const lower = (text: string) => text.toLowerCase();

const pill: CSSProperties = { border: "none", borderRadius: 999, padding: "10px 18px", fontSize: 14, fontWeight: 600, cursor: "pointer", font: "inherit" };
const ghost: CSSProperties = { ...pill, background: "var(--ov-sunken)", color: "var(--ov-ink)" };
const card: CSSProperties = { width: 420, maxWidth: "90vw", borderRadius: 20, background: "var(--ov-surface)", padding: "26px 26px 22px", boxShadow: "0 20px 60px #0003", color: "var(--ov-ink)", textAlign: "center" };

export function FocusPage({ snap, active, onStopped, now = Date.now }: FocusPageProps) {
  const t = useT();
  const [clock, setClock] = useState<PageClock>(() => initialClock(snap, now()));
  const [menuOpen, setMenuOpen] = useState(false);
  const [endOpen, setEndOpen] = useState(false);
  const [noticeAt, setNoticeAt] = useState<number | null>(null);
  const [sitesAvailable, setSitesAvailable] = useState(true);
  const [addOpen, setAddOpen] = useState(false);
  const [addedApps, setAddedApps] = useState<InstalledAppView[]>([]);
  const [addedSites, setAddedSites] = useState<string[]>([]);
  const graceUntil = useRef(0);
  const arc = useRef({ offset: 0, transition: arcTransition(0) });
  const snapRef = useRef(snap);
  snapRef.current = snap;

  const room = isStudyRoom(snap);
  const locked = snap.hard_lock === true;
  const completed = clock.phase === "completed";
  const sites = withAdded(texts(snap.sites), addedSites, normalizeSite);
  const executables = withAdded(texts(snap.executables), addedApps.map((app) => app.id), lower);

  useEffect(() => {
    const timer = setInterval(() => setClock((current) => tick(current, snapRef.current, now())), 1000);
    return () => clearInterval(timer);
  }, [now]);

  useEffect(() => {
    setClock((current) => reconcile(current, snap, now(), graceUntil.current));
    // Only the fields that move the clock trigger a reconciliation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snap.phase, snap.remain_seconds, snap.total_seconds, snap.break_remain_seconds, snap.friend_focus_ends_at_ms]);

  // The blocker service may come back (or go) while the page is up: the warning follows it.
  useEffect(() => {
    if (sites.length === 0 || completed) return;
    let live = true;
    const check = () =>
      void siteBlockingAvailable().then((available) => {
        if (!live) return;
        if (!available) sessionsWithGaps.add(snap.id);
        setSitesAvailable(available);
      });
    check();
    const timer = setInterval(check, BLOCKER_RECHECK_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [sites.length, completed, snap.id]);

  useEffect(() => {
    if (noticeAt === null) return;
    const timer = setTimeout(() => setNoticeAt(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [noticeAt]);

  // Escape closes the innermost open thing and nothing else (this page's notice, end dialog and add-time menu are
  // layers like every dialog over the page); only with nothing open does the page itself react: it asks to end.
  useEscapeLayer(menuOpen, () => setMenuOpen(false));
  useEscapeLayer(active && !completed && !room, () => (locked ? setNoticeAt(now()) : setEndOpen(true)), true);

  useEffect(() => {
    if (!locked || completed) return;
    const refuse = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", refuse);
    return () => window.removeEventListener("beforeunload", refuse);
  }, [locked, completed]);

  const stop = async () => {
    const result = await stopSession(snap.id);
    if (result.ok) {
      onStopped(snap.id);
      return;
    }
    if (result.lockedIn) {
      setEndOpen(false);
      setNoticeAt(now());
    }
  };

  const addTime = async (minutes: number) => {
    setMenuOpen(false);
    graceUntil.current = now() + ADD_TIME_GRACE_MS;
    setClock((current) => addMinutes(current, minutes, now()));
    const view = await addSessionTime(snap.id, minutes);
    if (view) setClock((current) => applyExtended(current, view, now()));
  };

  const addTargets = async (apps: InstalledAppView[], newSites: string[]) => {
    setAddedApps((list) => [...list, ...apps]);
    setAddedSites((list) => [...list, ...newSites]);
    const view = await addSessionTargets(snap.id, apps.map((app) => app.id), newSites);
    if (view || !isDesktop) return;
    const appIds = new Set(apps.map((app) => lower(app.id)));
    const siteIds = new Set(newSites.map(normalizeSite));
    setAddedApps((list) => list.filter((app) => !appIds.has(lower(app.id))));
    setAddedSites((list) => list.filter((site) => !siteIds.has(normalizeSite(site))));
  };

  const name = snap.name ? String(snap.name) : t("focus.default_name");
  if (completed) {
    return <CompletionView snap={snap} name={name} totalSec={clock.totalSec} sitesGap={sessionsWithGaps.has(snap.id)} onBackHome={() => void stop()} />;
  }

  const endsAt = localTime(clock.endsAtMs);
  const arcOffset = CIRCUMFERENCE * progress(clock);
  if (arc.current.offset !== arcOffset) arc.current = { offset: arcOffset, transition: arcTransition(arcOffset - arc.current.offset) };
  const chips = cutToMax([...executables.map((id) => appChip(appRecord(id, addedApps))), ...sites.map(siteChip)], 5);
  const sinceBreak = clock.nextBreakAt - clock.elapsedSec;
  const onBreak = clock.phase === "break";

  return (
    <div data-focus-page={snap.id} data-phase={clock.phase} style={{ position: "relative", minHeight: "100%", display: "flex", flexDirection: "column", alignItems: "center", padding: "26px 20px 40px", color: "var(--ov-ink)" }}>
      <div data-testid="feature-pill" style={{ position: "absolute", top: 18, right: 20, zIndex: 2 }}>
        <FeatureBoardPill />
      </div>
      {onBreak ? (
        <>
          <span style={{ borderRadius: 999, padding: "6px 14px", background: "var(--ov-cat-green-bg)", color: "var(--ov-cat-green-fg)", fontWeight: 700, fontSize: 13 }}>{t("focus.on_break")}</span>
          <div data-testid="break-remaining" style={{ fontSize: 120, fontWeight: 700, lineHeight: 1.1, margin: "24px 0 8px", fontVariantNumeric: "tabular-nums" }}>{formatMS(clock.breakRemainSec)}</div>
          <p style={{ margin: 0, fontSize: 15, color: "var(--ov-text-2)" }}>{t("focus.blocking_paused")}</p>
          <p style={{ margin: "6px 0 22px", fontSize: 14, color: "var(--ov-muted)" }}>{fill(t("focus.held_at"), { time: formatHMS(clock.remainSec) })}</p>
          <button
            type="button"
            className="ov-btn"
            onClick={() => {
              endBreak(snap.id);
              setClock((current) => resumeFocus(current, snapRef.current, now()));
            }}
            style={{ ...pill, background: "var(--ov-ink)", color: "#fff" }}
          >
            {t("focus.resume_focus")}
          </button>
        </>
      ) : (
        <>
          <div style={{ display: "flex", alignItems: "center", gap: 10, fontSize: 18, fontWeight: 700 }}>
            <span className="ov-loop-box" style={{ width: 9, height: 9 }}>
              <span className="ov-livedot ov-pulse ov-loop" style={{ display: "block", width: 9, height: 9, borderRadius: 999, background: "var(--ov-accent)" }} />
            </span>
            <span data-testid="session-name">{name}</span>
          </div>
          {sites.length > 0 && !sitesAvailable && (
            <p role="status" style={{ margin: "12px 0 0", maxWidth: 560, fontSize: 13, borderRadius: 16, padding: "8px 14px", background: "var(--ov-danger-tint)", color: "var(--ov-danger)", textAlign: "center" }}>
              {translatePlural("focus.sites_unblocked", sites.length)}{" "}
              {t("focus.start_blocker")
                .split(/(\{systemd\}|\{manual\})/)
                .map((part, index) =>
                  part in START_COMMANDS ? (
                    <code key={index} style={{ whiteSpace: "nowrap", fontFamily: "ui-monospace, monospace", fontSize: 12 }}>
                      {START_COMMANDS[part]}
                    </code>
                  ) : (
                    part
                  ),
                )}
            </p>
          )}
          {/* The clock's box: its change each second repaints this box and nothing around it. */}
          <div style={{ position: "relative", width: 300, height: 300, margin: "18px 0 6px", flex: "none", contain: "strict" }}>
            <svg width="300" height="300" viewBox="0 0 320 320" aria-hidden="true">
              <circle cx="160" cy="160" r={RING_RADIUS} fill="none" stroke="var(--ov-track)" strokeWidth="14" />
              <circle
                className="ov-ringarc"
                cx="160"
                cy="160"
                r={RING_RADIUS}
                fill="none"
                stroke="var(--ov-accent)"
                strokeWidth="14"
                strokeLinecap="round"
                strokeDasharray={CIRCUMFERENCE}
                strokeDashoffset={arcOffset}
                transform="rotate(-90 160 160)"
                style={{ transition: arc.current.transition }}
              />
            </svg>
            <div style={{ position: "absolute", inset: 0, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center" }}>
              <span data-testid="remaining" style={{ fontSize: 56, fontWeight: 700, fontVariantNumeric: "tabular-nums" }}>{formatHMS(clock.remainSec)}</span>
              <span style={{ fontSize: 14, color: "var(--ov-muted)" }}>{t("focus.remaining")}</span>
            </div>
          </div>
          <p data-testid="ends-at" style={{ margin: "0 0 14px", fontSize: 15, color: "var(--ov-text-2)" }}>{fill(t("focus.ends_at"), { time: endsAt })}</p>
          <ChipStack items={chips} size={34} />
          <div style={{ position: "relative", display: "flex", gap: 10, marginTop: 18 }}>
            {!room && (
              <button type="button" className="ov-btn" data-action="add-time" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)} style={ghost}>
                {t("focus.add_time")}
              </button>
            )}
            {menuOpen && (
              <>
                <div onClick={() => setMenuOpen(false)} style={{ position: "fixed", inset: 0, zIndex: 10 }} />
                <div role="menu" style={{ position: "absolute", bottom: "calc(100% + 8px)", left: 0, zIndex: 11, borderRadius: 14, background: "#fff", boxShadow: "0 10px 30px #0002", padding: 6, minWidth: 130 }}>
                  {ADD_CHOICES.map((minutes) => (
                    <button key={minutes} type="button" role="menuitem" onClick={() => void addTime(minutes)} style={{ display: "block", width: "100%", textAlign: "left", border: "none", background: "transparent", padding: "8px 12px", borderRadius: 10, cursor: "pointer", font: "inherit", fontSize: 14, color: "var(--ov-ink)" }}>
                      {minutes === 60 ? t("focus.add_hour") : fill(t("focus.add_minutes"), { minutes })}
                    </button>
                  ))}
                </div>
              </>
            )}
            <button type="button" className="ov-btn" onClick={() => setAddOpen(true)} style={ghost}>
              {t("focus.add_app_web")}
            </button>
          </div>
          <div data-testid="focus-sound" style={{ width: "100%", maxWidth: 420, marginTop: 18 }}>
            <FocusSoundCard />
          </div>
          <div style={{ display: "flex", alignItems: "center", gap: 10, marginTop: 18 }}>
            {locked && (
              <span style={{ display: "inline-flex", alignItems: "center", gap: 6, borderRadius: 999, padding: "8px 14px", background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", fontSize: 13, fontWeight: 700 }}>
                <PadlockIcon size={14} />
                {t("focus.hard_lockin")}
              </span>
            )}
            {snap.breaks_on === true && !room && (
              <button
                type="button"
                className="ov-btn"
                onClick={() => {
                  startBreak(snap.id);
                  setClock((current) => beginBreak(current, snapRef.current));
                }}
                style={ghost}
              >
                {t("focus.take_break")}
              </button>
            )}
            {!locked && !room && (
              <button type="button" className="ov-btn" onClick={() => setEndOpen(true)} style={{ ...pill, background: "var(--ov-ink)", color: "#fff" }}>
                {t("focus.end_session")}
              </button>
            )}
          </div>
          {room && (
            <a href="#/study-room" style={{ marginTop: 14, fontSize: 13.5, color: "var(--ov-text-2)" }}>
              {t("focus.open_room")}
            </a>
          )}
          {snap.breaks_on === true && !room && clock.nextBreakAt < clock.totalSec && (
            <p data-testid="next-break" style={{ margin: "14px 0 0", fontSize: 13.5, color: "var(--ov-muted)" }}>
              {sinceBreak <= 0 ? t("focus.break_available") : fill(t("focus.next_break"), { time: formatMS(sinceBreak) })}
            </p>
          )}
        </>
      )}
      <AddTargetsDialog
        open={addOpen}
        onClose={() => setAddOpen(false)}
        onAdd={(apps, newSites) => void addTargets(apps, newSites)}
        blockedApps={executables.map(lower)}
        blockedSites={sites.map(normalizeSite)}
      />
      {endOpen && (
        <DialogFrame portal layer={60} onClose={() => setEndOpen(false)} label={t("focus.end_early")} describedBy="ov-end-body" panelStyle={card}>
          <h3 style={{ margin: 0, fontSize: 21 }}>{t("focus.end_early")}</h3>
          <p id="ov-end-body" style={{ margin: "10px 0 20px", fontSize: 14, color: "var(--ov-text-2)" }}>{t("focus.end_early_desc")}</p>
          <div style={{ display: "flex", gap: 10, justifyContent: "center" }}>
            <button type="button" autoFocus className="ov-btn" onClick={() => setEndOpen(false)} style={ghost}>
              {t("focus.keep_focusing")}
            </button>
            <button type="button" className="ov-btn" data-action="confirm-end" onClick={() => void stop()} style={{ ...pill, background: "var(--ov-danger)", color: "#fff" }}>
              {t("focus.end_session")}
            </button>
          </div>
        </DialogFrame>
      )}
      {noticeAt !== null && locked && (
        <DialogFrame portal layer={40} role="alertdialog" onClose={() => setNoticeAt(null)} labelledBy="ov-locked-title" describedBy="ov-locked-body" panelStyle={card}>
          <div style={{ display: "flex", justifyContent: "center", color: "var(--ov-accent-ink)" }}><PadlockIcon size={30} /></div>
          <h3 id="ov-locked-title" style={{ margin: "6px 0 0", fontSize: 21 }}>{t("focus.hard_lockin_on")}</h3>
          <p id="ov-locked-body" style={{ margin: "10px 0 20px", fontSize: 14, color: "var(--ov-text-2)" }}>{fill(t("focus.no_way_out"), { time: endsAt })}</p>
          <button type="button" autoFocus className="ov-btn" onClick={() => setNoticeAt(null)} style={{ ...pill, background: "var(--ov-ink)", color: "#fff" }}>
            {t("focus.stay_focused")}
          </button>
        </DialogFrame>
      )}
    </div>
  );
}
