// The schedules screen: the stored week, paused or running, edited on the grid; the running block can only be
// extended. Every change of the week or of the switch is stored and pushed to the account; a week that could not
// be read is said so and never saved.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { addSessionTime, listSessions, onSessionEvent, type SessionView } from "../bridge";
import { BlocklistWizard, buildBlocklist, countsLabel, type BlocklistWizardResult } from "../blocklists";
import {
  blocklistSummary,
  loadBlocklistSummaries,
  loadLocalData,
  loadSchedules,
  saveBlocklists,
  saveSchedules,
  schedulePush,
  todayKey,
  type BlocklistSummary,
  type SchedOverride,
} from "../data/localData";
import { isAllDay } from "../display";
import { fill, useT } from "../i18n";
import { LoadFailed } from "../screens/LoadFailed";
import { mainArea } from "../screens/mainArea";
import { TutorialButton } from "../tutorial";
import {
  columnWithoutPointer,
  extension,
  popoverPlacement,
  projectedEnd,
  readEvents,
  shortHour,
  type SchedEvt,
} from "./geometry";
import { RunningBlockPopover } from "./RunningBlockPopover";
import { ScheduleEditor, type BlocklistOption, type EditorForm } from "./ScheduleEditor";
import { ScheduleUndoToast, type UndoToast } from "./ScheduleUndoToast";
import { WeekGrid, type BlockLook, type ColumnBox } from "./WeekGrid";

type Place = { left: number; top: number; maxHeight: number };
type Overlay =
  | { kind: "editor"; mode: "create" | "edit"; id: string | null; form: EditorForm; place: Place }
  | { kind: "running"; id: string; place: Place }
  | null;

const POLL_MS = 10_000;
const NOW_LINE_MS = 30_000;
const TOAST_MS = 6_000;
const INITIAL_SCROLL = 498;

// A record without its lists shows its stored count text.
function summaryMeta(summary: BlocklistSummary, t: (key: string) => string): string {
  if (summary.appCount === undefined && summary.siteCount === undefined) return summary.count ?? "";
  return countsLabel(t, summary.appCount ?? 0, summary.siteCount ?? 0);
}

function optionsFrom(blocklists: BlocklistSummary[], t: (key: string) => string): BlocklistOption[] {
  return blocklists.flatMap((summary) =>
    typeof summary.id === "string" && summary.id !== ""
      ? [
          {
            id: summary.id,
            name: summary.name ?? "",
            color: summary.bg ?? null,
            meta: summaryMeta(summary, t),
            usable: (summary.appCount ?? 0) + (summary.siteCount ?? 0) > 0,
          },
        ]
      : [],
  );
}

/** The first scheduled session that is still going, if any. */
function runningScheduled(sessions: SessionView[] | null): SessionView | null {
  return sessions?.find((session) => session.kind === "scheduled" && session.active === true && session.phase !== "completed") ?? null;
}

type LoadStatus = "loading" | "loaded" | "failed";
// What a failed read could not read: the week, the blocklists or both; each has its own sentence.
type Unread = "week" | "blocklists" | "both";
const UNREAD_TEXT: Record<Unread, string> = {
  week: "schedules.load_failed",
  blocklists: "schedules.load_failed_blocklists",
  both: "schedules.load_failed_both",
};

export function SchedulesScreen() {
  const t = useT();
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [unread, setUnread] = useState<Unread>("both");
  const [events, setEvents] = useState<SchedEvt[]>([]);
  const [active, setActive] = useState(true);
  const [override, setOverride] = useState<SchedOverride | null>(null);
  const [blocklists, setBlocklists] = useState<BlocklistSummary[]>([]);
  const [overlay, setOverlay] = useState<Overlay>(null);
  const [toast, setToast] = useState<UndoToast | null>(null);
  const [session, setSession] = useState<SessionView | null>(null);
  const [now, setNow] = useState(() => new Date());
  const [wizardOpen, setWizardOpen] = useState(false);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const stored = useRef<{ events: SchedEvt[]; active: boolean }>({ events: [], active: true });
  const loadedRef = useRef(false);
  const loadingRef = useRef(false);
  const liveRef = useRef(true);
  // The block whose popover the keyboard opened, to take the focus back when it closes; the week when it is gone.
  const returnFocus = useRef<string | null>(null);

  const options = useMemo(() => optionsFrom(blocklists, t), [blocklists, t]);
  const runningId = typeof session?.origin_event_id === "string" ? session.origin_event_id : null;
  const runningEvent = events.find((event) => event.id === runningId) ?? null;

  // Reads what the week shows of the blocklists and the week; when either read fails nothing is taken from
  // them, so nothing is saved.
  const load = useCallback(async () => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    const [data, schedules] = await Promise.all([loadBlocklistSummaries(), loadSchedules()]);
    loadingRef.current = false;
    if (!liveRef.current) return;
    if (!data || !schedules) {
      setUnread(!schedules ? (!data ? "both" : "week") : "blocklists");
      setStatus("failed");
      return;
    }
    const loadedEvents = readEvents(schedules.schedules);
    stored.current = { events: loadedEvents, active: schedules.active };
    loadedRef.current = true;
    setBlocklists(data);
    setEvents(loadedEvents);
    setActive(schedules.active);
    setOverride(schedules.todayOverride);
    setStatus("loaded");
  }, []);

  useEffect(() => {
    liveRef.current = true;
    void load();
    return () => {
      liveRef.current = false;
    };
  }, [load]);

  // Once a popover the keyboard opened has closed, its block has the focus again (the week, when it was deleted).
  useEffect(() => {
    if (overlay !== null || returnFocus.current === null) return;
    const id = returnFocus.current;
    returnFocus.current = null;
    const block = [...(scrollRef.current?.querySelectorAll<HTMLElement>("[data-event-id]") ?? [])].find((element) => element.dataset.eventId === id);
    (block ?? scrollRef.current)?.focus({ preventScroll: block === undefined });
  }, [overlay]);

  // Stores the week and the switch together; before the load nothing changes, so no empty week is written.
  const store = useCallback((next: { events?: SchedEvt[]; active?: boolean }) => {
    if (!loadedRef.current) return;
    stored.current = { ...stored.current, ...next };
    if (next.events) setEvents(next.events);
    if (next.active !== undefined) setActive(next.active);
    void saveSchedules(stored.current.events, stored.current.active).then(() => schedulePush());
  }, []);

  const refreshSession = useCallback(async () => {
    setSession(runningScheduled(await listSessions()));
  }, []);

  useEffect(() => {
    void refreshSession();
    const poll = setInterval(() => void refreshSession(), POLL_MS);
    const clock = setInterval(() => setNow(new Date()), NOW_LINE_MS);
    let unsubscribe: (() => void) | null = null;
    let live = true;
    void onSessionEvent(() => void refreshSession()).then((stop) => {
      if (live) unsubscribe = stop;
      else stop();
    });
    return () => {
      live = false;
      clearInterval(poll);
      clearInterval(clock);
      unsubscribe?.();
    };
  }, [refreshSession]);

  const failed = status === "failed";

  // The week opens on the morning, also when it first shows after a failed read.
  useEffect(() => {
    if (failed) return;
    const scroll = () => {
      if (scrollRef.current) scrollRef.current.scrollTop = INITIAL_SCROLL;
    };
    scroll();
    const frame = requestAnimationFrame(scroll);
    const later = setTimeout(scroll, 60);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(later);
    };
  }, [failed]);

  // A read that succeeds on a retry hands the keyboard to the week that replaced the Try again button.
  const retriedInto = useRef(false);
  useEffect(() => {
    if (status === "loaded" && retriedInto.current) scrollRef.current?.focus({ preventScroll: true });
    retriedInto.current = status === "failed";
  }, [status]);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const placeFor = (day: number, start: number, column: ColumnBox | null): Place => {
    const card = cardRef.current;
    const scroller = scrollRef.current;
    const width = card?.clientWidth ?? 0;
    const height = card?.clientHeight ?? 0;
    const box = column ?? columnWithoutPointer(scroller ? scroller.scrollWidth : null, day, scroller?.scrollLeft ?? 0);
    return popoverPlacement({
      columnLeft: box.left,
      columnWidth: box.width,
      containerWidth: width,
      containerHeight: height,
      start,
      scrollTop: scroller?.scrollTop ?? 0,
    });
  };

  const firstUsable = () => options.find((option) => option.usable)?.id ?? "";

  const openCreate = (day: number, start: number, end: number, column: ColumnBox | null) =>
    setOverlay({ kind: "editor", mode: "create", id: null, form: { title: "", bl: firstUsable(), hard: false, day, start, end }, place: placeFor(day, start, column) });

  // A popover's place, kept relative to the week's card, in window coordinates (popovers are drawn over the
  // whole window).
  const inWindow = (place: Place): Place => {
    const card = cardRef.current?.getBoundingClientRect();
    return card ? { ...place, left: place.left + card.left, top: place.top + card.top } : place;
  };

  const openBlock = (event: SchedEvt, column: ColumnBox | null) => {
    const focused = document.activeElement instanceof HTMLElement ? document.activeElement.dataset.eventId : undefined;
    returnFocus.current = focused === event.id ? event.id : null;
    if (event.id === runningId) {
      setOverlay({ kind: "running", id: event.id, place: placeFor(event.day, event.start, column) });
      return;
    }
    const form = { title: event.title ?? "", bl: event.bl ?? "", hard: event.hard === true, day: event.day, start: event.start, end: event.end };
    setOverlay({ kind: "editor", mode: "edit", id: event.id, form, place: placeFor(event.day, event.start, column) });
  };

  const saveEditor = () => {
    if (overlay?.kind !== "editor") return;
    const { form } = overlay;
    const chosen = options.find((option) => option.id === form.bl);
    if (!chosen?.usable) return;
    const title = form.title.trim() || chosen.name || options[0]?.name || "Focus session";
    const fields = { title, bl: form.bl, hard: form.hard, day: form.day, start: form.start, end: form.end };
    const next =
      overlay.mode === "edit"
        ? stored.current.events.map((event) => (event.id === overlay.id ? { ...event, ...fields } : event))
        : [...stored.current.events, { id: `e${Date.now()}`, ...fields }];
    setOverlay(null);
    store({ events: next });
  };

  const deleteEditing = () => {
    if (overlay?.kind !== "editor" || overlay.mode !== "edit") return;
    const previous = stored.current.events;
    const removed = previous.find((event) => event.id === overlay.id);
    setOverlay(null);
    store({ events: previous.filter((event) => event.id !== overlay.id) });
    setToast({ previous, label: fill(t("schedules.removed"), { name: removed?.title.trim() || t("schedules.session") }), key: Date.now() });
  };

  const clearWeek = () => {
    const previous = stored.current.events;
    const kept = previous.filter((event) => event.id === runningId);
    if (kept.length === previous.length) return;
    setOverlay(null);
    store({ events: kept });
    setToast({ previous, label: t("schedules.week_cleared"), key: Date.now() });
  };

  const changeBlock = (id: string, day: number, start: number, end: number) =>
    store({ events: stored.current.events.map((event) => (event.id === id ? { ...event, day, start, end } : event)) });

  const extend = async (chosen: number) => {
    setOverlay(null);
    const event = stored.current.events.find((item) => item.id === runningId);
    if (!event || !session) return;
    const plan = extension(chosen, event.end, projectedEnd(session, new Date()));
    if (!plan) return;
    // A refused extension still moves the block's end, as the week is what the user asked for.
    await addSessionTime(session.id, plan.minutes);
    store({ events: stored.current.events.map((item) => (item.id === event.id ? { ...item, end: plan.end } : item)) });
    await refreshSession();
  };

  const createdBlocklist = async (result: BlocklistWizardResult) => {
    // Appended to the stored lists read whole here (the screen holds only their summaries): without a read,
    // the new list would replace the stored ones.
    if (!loadedRef.current) return;
    const stored = await loadLocalData();
    if (!stored || !liveRef.current) return;
    const record = buildBlocklist(result);
    setBlocklists((list) => [...list, blocklistSummary(record as unknown as Record<string, unknown>)]);
    void saveBlocklists([...stored.blocklists, record]).then(() => schedulePush());
    setOverlay((current) => (current?.kind === "editor" ? { ...current, form: { ...current.form, bl: record.id } } : current));
  };

  const look = (event: SchedEvt): BlockLook => {
    const own = options.find((option) => option.id === event.bl);
    return { name: (own ?? options[0])?.name || "Focus", color: own?.color ?? null };
  };

  const todayOverride = override && override.date === todayKey(now) ? override : null;
  const overrideRange = (() => {
    if (!todayOverride) return "";
    const start = typeof todayOverride.start === "number" ? todayOverride.start : 0;
    const end = typeof todayOverride.end === "number" ? todayOverride.end : 0;
    return isAllDay(start, end) ? t("home.allday") : `${shortHour(start)}–${shortHour(end)}`;
  })();
  const editing = overlay?.kind === "editor" ? { id: overlay.id, day: overlay.form.day, start: overlay.form.start, end: overlay.form.end } : null;
  const loaded = status === "loaded";
  const showEmpty = loaded && events.length === 0 && overlay === null && toast === null;

  return (
    <main className="ov-fade" data-screen="schedules" data-loaded={loaded || undefined} style={{ ...mainArea, display: "flex", flexDirection: "column", overflow: "hidden", paddingBottom: 20 }}>
      <header style={{ display: "flex", alignItems: "flex-start", gap: 16, flexWrap: "wrap" }}>
        <div style={{ flex: 1, minWidth: 240 }}>
          <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
            <h1 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 32, fontWeight: 600 }}>{t("schedules.title")}</h1>
            <TutorialButton id="schedules" />
          </div>
          <p style={{ margin: "4px 0 0", fontSize: 15, color: "var(--ov-muted)" }}>{t("schedules.subtitle")}</p>
        </div>
        {/* Nothing to switch or add to while the week could not be read. */}
        <div style={{ display: failed ? "none" : "flex", alignItems: "center", gap: 10, flexWrap: "wrap" }}>
          <span style={{ display: "inline-flex", alignItems: "center", gap: 8, borderRadius: 999, background: "var(--ov-sunken)", padding: "5px 6px 5px 12px", fontSize: 13, fontWeight: 600 }}>
            <span aria-hidden style={{ width: 8, height: 8, borderRadius: 999, background: active ? "#2e9e6b" : "#b8afa1" }} />
            <span data-schedule-status>{t(active ? "schedules.active_on" : "schedules.active_paused")}</span>
            <button
              type="button"
              role="switch"
              className="sched-switch"
              aria-checked={active}
              aria-label={t("schedules.switch_aria")}
              onClick={() => store({ active: !stored.current.active })}
              style={{ position: "relative", width: 38, height: 22, borderRadius: 999, border: "none", cursor: "pointer", background: active ? "#2e9e6b" : "#cfc7b9", transition: "background 0.15s" }}
            >
              <span aria-hidden style={{ position: "absolute", top: 3, left: active ? 19 : 3, width: 16, height: 16, borderRadius: 999, background: "#fff", transition: "left 0.15s" }} />
            </button>
          </span>
          {events.length > 0 && (
            <button type="button" title={t("schedules.clear_title")} onClick={clearWeek} data-action="clear-week" style={{ border: "1px solid var(--ov-hairline-strong)", background: "#fff", borderRadius: 999, padding: "7px 14px", fontSize: 13, fontWeight: 600, cursor: "pointer", color: "var(--ov-ink)" }}>
              {t("schedules.clear_week")}
            </button>
          )}
          <button
            type="button"
            data-action="new-schedule"
            className="ov-btn"
            // Until the week and the blocklists are read, an edit would have nothing to be saved with.
            disabled={!loaded}
            onClick={() => openCreate(now.getDay(), 540, 630, null)}
            style={{ border: "none", background: "var(--ov-ink)", color: "#fffefb", borderRadius: 999, padding: "8px 16px", fontSize: 13, fontWeight: 700, cursor: loaded ? "pointer" : "default" }}
          >
            + {t("schedules.new")}
          </button>
        </div>
      </header>
      {todayOverride && (
        <div data-override-banner style={{ marginTop: 14, borderRadius: 12, background: "#f4e7d6", color: "#7a5520", padding: "9px 14px", fontSize: 13, fontWeight: 600 }}>
          {fill(t("schedules.override_banner"), { name: typeof todayOverride.title === "string" ? todayOverride.title : "", range: overrideRange })}
        </div>
      )}
      <div ref={cardRef} style={{ position: "relative", flex: 1, minHeight: 0, marginTop: 16, borderRadius: 18, background: "#fffefb", boxShadow: "0 0 0 1px var(--ov-line), 0 2px 8px #1a17140f", overflow: "hidden" }}>
        {failed ? (
          <LoadFailed
            message={t(UNREAD_TEXT[unread])}
            hint={t("schedules.load_failed_hint")}
            retryLabel={t("schedules.retry")}
            onRetry={load}
            style={{ position: "absolute", inset: 0 }}
          />
        ) : (
          <WeekGrid
            events={events}
            active={active}
            now={now}
            runningId={runningId}
            editing={editing}
            popoverOpen={overlay !== null}
            look={look}
            scrollRef={scrollRef}
            cardRef={cardRef}
            onClosePopover={() => setOverlay(null)}
            onCreate={openCreate}
            onOpen={openBlock}
            onChange={changeBlock}
            onExtend={(end) => void extend(end)}
          />
        )}
        {showEmpty && (
          <div data-empty-week style={{ position: "absolute", left: "50%", top: "50%", transform: "translate(-50%, -50%)", textAlign: "center", pointerEvents: "none", zIndex: 6, background: "rgba(255,254,251,0.92)", borderRadius: 16, padding: "18px 26px" }}>
            <svg aria-hidden width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="var(--ov-muted)" strokeWidth="1.8">
              <rect x="3" y="5" width="18" height="16" rx="3" />
              <path d="M3 10h18M8 3v4M16 3v4" />
            </svg>
            <div style={{ marginTop: 6, fontSize: 15, fontWeight: 700 }}>{t("schedules.empty_title")}</div>
            <div style={{ marginTop: 2, fontSize: 13, color: "var(--ov-text-2)" }}>{t("schedules.empty_hint")}</div>
          </div>
        )}
        {overlay?.kind === "editor" && (
          <ScheduleEditor
            mode={overlay.mode}
            form={overlay.form}
            options={options}
            place={inWindow(overlay.place)}
            onForm={(form) => setOverlay({ ...overlay, form })}
            onSave={saveEditor}
            onCancel={() => setOverlay(null)}
            onDelete={deleteEditing}
            onAddBlocklist={() => setWizardOpen(true)}
          />
        )}
        {overlay?.kind === "running" && runningEvent && (
          <RunningBlockPopover event={runningEvent} projected={projectedEnd(session, new Date())} place={inWindow(overlay.place)} onClose={() => setOverlay(null)} onExtend={(end) => void extend(end)} />
        )}
        {toast && (
          <ScheduleUndoToast
            toast={toast}
            onUndo={() => {
              store({ events: toast.previous });
              setToast(null);
            }}
            onDismiss={() => setToast(null)}
          />
        )}
      </div>
      <BlocklistWizard open={wizardOpen} onClose={() => setWizardOpen(false)} onCreate={(result) => void createdBlocklist(result)} zIndex={90} />
    </main>
  );
}
