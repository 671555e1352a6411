// The pages of the running sessions over the home screen, read every 800 ms and on every "session-event".
import { useCallback, useEffect, useRef, useState } from "react";
import { listSessionsOrEmpty, onSessionEvent, stopSession, type SessionView } from "../bridge";
import { useT } from "../i18n";
import { FocusPage } from "./FocusPage";

export const PAGER_REFRESH_MS = 800;

export interface FocusPagerProps {
  refreshSignal: number;
  onActiveChange: (active: boolean) => void;
}

/**
 * One read of the sessions: ids seen unfinished join `seen`; a session already finished when first seen is
 * to be dismissed and is not shown.
 */
export function sortRead(sessions: SessionView[], seen: Set<number>): { shown: SessionView[]; dismiss: number[] } {
  for (const session of sessions) if (session.phase !== "completed") seen.add(session.id);
  const dismiss = sessions.filter((session) => session.phase === "completed" && !seen.has(session.id)).map((session) => session.id);
  return { shown: sessions.filter((session) => !dismiss.includes(session.id)), dismiss };
}

export function kindLabelKey(kind: unknown): string {
  if (kind === "friend_focus") return "focus.kind_room";
  if (kind === "manual") return "focus.kind_manual";
  return "focus.kind_scheduled";
}

export function FocusPager({ refreshSignal, onActiveChange }: FocusPagerProps) {
  const t = useT();
  const [sessions, setSessions] = useState<SessionView[]>([]);
  const [index, setIndex] = useState(0);
  const seen = useRef(new Set<number>());
  const reported = useRef<boolean | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const onActiveRef = useRef(onActiveChange);
  onActiveRef.current = onActiveChange;

  const read = useCallback(async () => {
    const { shown, dismiss } = sortRead(await listSessionsOrEmpty(), seen.current);
    for (const id of dismiss) void stopSession(id);
    // Overlapping reads may finish out of order: the last one to finish is the one shown.
    setSessions(shown);
    const active = shown.length > 0;
    if (reported.current !== active) {
      reported.current = active;
      onActiveRef.current(active);
    }
  }, []);

  useEffect(() => {
    let live = true;
    let unsubscribe: (() => void) | null = null;
    void read();
    const timer = setInterval(() => void read(), PAGER_REFRESH_MS);
    void onSessionEvent(() => void read()).then((stop) => {
      if (live) unsubscribe = stop;
      else stop();
    });
    return () => {
      live = false;
      clearInterval(timer);
      unsubscribe?.();
    };
  }, [read]);

  useEffect(() => {
    if (refreshSignal > 0) void read();
  }, [refreshSignal, read]);

  useEffect(() => {
    setIndex((current) => Math.max(0, Math.min(current, sessions.length - 1)));
  }, [sessions.length]);

  const goTo = (page: number) => {
    setIndex(page);
    const box = scroller.current;
    box?.scrollTo?.({ left: page * box.clientWidth, behavior: "smooth" });
  };

  const stopped = (id: number) => {
    seen.current.delete(id);
    setSessions((list) => list.filter((session) => session.id !== id));
    void read();
  };

  if (sessions.length === 0) return null;
  return (
    <div data-focus-pager style={{ position: "absolute", inset: 0, zIndex: 5, display: "flex", flexDirection: "column", background: "#fffefb", borderTopLeftRadius: 26 }}>
      {sessions.length > 1 && (
        <div style={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 8, padding: "14px 20px 0" }}>
          <button type="button" aria-label={t("focus.previous")} disabled={index === 0} onClick={() => goTo(index - 1)} style={{ border: "none", background: "transparent", fontSize: 18, cursor: "pointer", opacity: index === 0 ? 0.3 : 1, color: "var(--ov-ink)" }}>
            ‹
          </button>
          {sessions.map((session, page) => {
            const kind = t(kindLabelKey(session.kind));
            const name = session.name ? String(session.name) : "";
            return (
              <button
                key={session.id}
                type="button"
                title={name ? `${kind} · ${name}` : kind}
                onClick={() => goTo(page)}
                style={{ display: "inline-flex", alignItems: "center", gap: 6, border: "1px solid var(--ov-hairline-strong)", borderRadius: 999, padding: "5px 12px", fontSize: 13, fontWeight: 600, cursor: "pointer", background: page === index ? "var(--ov-ink)" : "#fff", color: page === index ? "#fff" : "var(--ov-ink)", maxWidth: 200 }}
              >
                <span style={{ width: 7, height: 7, borderRadius: 999, background: session.kind === "scheduled" ? "#2e9e6b" : "var(--ov-accent)" }} />
                <span style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{name || kind}</span>
              </button>
            );
          })}
          <button type="button" aria-label={t("focus.next")} disabled={index >= sessions.length - 1} onClick={() => goTo(index + 1)} style={{ border: "none", background: "transparent", fontSize: 18, cursor: "pointer", opacity: index >= sessions.length - 1 ? 0.3 : 1, color: "var(--ov-ink)" }}>
            ›
          </button>
        </div>
      )}
      <div
        ref={scroller}
        className="ov-scroll"
        onScroll={(event) => {
          const box = event.currentTarget;
          if (box.clientWidth > 0) setIndex(Math.round(box.scrollLeft / box.clientWidth));
        }}
        style={{ flex: 1, display: "flex", overflowX: "auto", overflowY: "hidden", scrollSnapType: "x mandatory" }}
      >
        {sessions.map((session, page) => (
          <div key={session.id} style={{ flex: "0 0 100%", scrollSnapAlign: "start", overflowY: "auto" }}>
            <FocusPage snap={session} active={page === index} onStopped={stopped} />
          </div>
        ))}
      </div>
    </div>
  );
}
