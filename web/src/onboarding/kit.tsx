// The step kit every onboarding step draws with: the palette, reduced motion, the typewriter, the delay, the
// primary button, the option pill, the error line and the window keys of the active step.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";

export const INK = "#1a1714";
export const ACCENT = "#c8402f";
export const ACCENT_HOVER = "#b6331f";
export const MUTED = "#6b6357";
export const CARD = "#fffefb";
export const LINE = "#efe6d7";
export const FIELD = "#e7dcc9";
export const FONT = "'Figtree','Inter',-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif";

const REDUCED_QUERY = "(prefers-reduced-motion: reduce)";

function reducedNow(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(REDUCED_QUERY).matches;
}

/** The user's reduced-motion preference, followed live. */
export function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(reducedNow);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(REDUCED_QUERY);
    const changed = () => setReduced(query.matches);
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  }, []);
  return reduced;
}

/** Shows `text` one character every `interval` ms after `delay` ms; the whole text at once under reduced
 * motion. Answers the shown part and whether it is complete; restarts when the text changes. */
export function useTypewriter(text: string, interval: number, delay: number, running = true): [string, boolean] {
  const reduced = useReducedMotion();
  const [count, setCount] = useState(0);
  useEffect(() => {
    setCount(0);
    if (!running || reduced || text.length === 0) return;
    let shown = 0;
    let ticker: ReturnType<typeof setInterval> | undefined;
    const step = () => {
      shown += 1;
      setCount(shown);
      if (shown >= text.length) clearInterval(ticker);
    };
    const start = setTimeout(() => {
      step();
      if (shown < text.length) ticker = setInterval(step, interval);
    }, delay);
    return () => {
      clearTimeout(start);
      clearInterval(ticker);
    };
  }, [text, interval, delay, running, reduced]);
  if (reduced && running) return [text, true];
  return [text.slice(0, count), count >= text.length && running];
}

/** Calls `callback` once `ms` after it was set; a new value re-arms it, null cancels it. */
export function useDelay(callback: () => void, ms: number | null): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (ms === null) return;
    const timer = setTimeout(() => latest.current(), ms);
    return () => clearTimeout(timer);
  }, [ms]);
}

function inTextField(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  return !!element && (element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.isContentEditable === true);
}

/** Key presses on the window while the step is active, outside text fields. */
export function useWindowKeys(active: boolean, handler: (event: KeyboardEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  // Listening from the commit that shows the step taking keys: a passive effect can run a frame later on a busy
  // machine, and a key pressed in between would be lost.
  useLayoutEffect(() => {
    if (!active) return;
    const listener = (event: KeyboardEvent) => {
      if (inTextField(event.target)) return;
      latest.current(event);
    };
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [active]);
}

/** The caret that follows a typing text. */
export function Caret({ show }: { show: boolean }) {
  if (!show) return null;
  return <span aria-hidden className="onb-caret" style={{ display: "inline-block", width: 3, height: "1em", marginLeft: 2, verticalAlign: "-0.12em", background: ACCENT }} />;
}

export function PrimaryButton({
  children,
  onClick,
  disabled = false,
  width,
  dim = false,
  style,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  width?: number;
  dim?: boolean;
  style?: CSSProperties;
}) {
  return (
    <button
      type="button"
      className="onb-primary"
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
      style={{
        height: 52,
        width: width ?? "100%",
        borderRadius: 16,
        border: 0,
        background: ACCENT,
        color: "#fff",
        fontSize: 16.5,
        fontWeight: 600,
        fontFamily: FONT,
        cursor: disabled ? "default" : "pointer",
        opacity: disabled ? 0.45 : dim ? 0.35 : 1,
        transition: "opacity 200ms ease, background 160ms ease",
        ...style,
      }}
    >
      {children}
    </button>
  );
}

export function OptionPill({ label, selected, dimmed, index, onClick }: { label: string; selected: boolean; dimmed: boolean; index: number; onClick: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      onClick={onClick}
      className="onb-pill"
      style={{
        height: 52,
        width: "100%",
        borderRadius: 999,
        border: `1.5px solid ${INK}`,
        background: selected ? INK : "transparent",
        color: selected ? "#fff" : INK,
        fontSize: 17,
        fontWeight: 600,
        fontFamily: FONT,
        cursor: "pointer",
        opacity: dimmed ? 0.4 : 1,
        animation: `onb-fade-up 420ms ease ${170 + 75 * index}ms both`,
      }}
    >
      {label}
    </button>
  );
}

export function ErrorLine({ message }: { message: string | null }) {
  return (
    <div style={{ height: 18, display: "flex", alignItems: "center", justifyContent: "center", gap: 6, fontSize: 13, color: ACCENT, opacity: message ? 1 : 0, transition: "opacity 200ms ease" }}>
      {message && (
        <>
          <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden fill="none" stroke="currentColor" strokeWidth="2.4">
            <circle cx="12" cy="12" r="10" />
            <path d="M12 7v6M12 16.5v.5" />
          </svg>
          <span role="alert">{message}</span>
        </>
      )}
    </div>
  );
}

/** The text with each placeholder filled. */
export function fillAll(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{([a-z]+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}
