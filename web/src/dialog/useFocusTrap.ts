// Keeps the keyboard inside a modal panel: the panel takes the focus when it opens (unless a control inside
// already has it), Tab and Shift+Tab cycle through its controls, and the focus goes back where it was on close.
// A framed page is one of the controls: Tab enters it, and its own document moves the focus through its links
// until the keyboard leaves it by one of the panel's focus guards, which pass the focus round to the other end.
import { useCallback, useEffect, useState, type KeyboardEvent, type RefObject } from "react";

const FOCUSABLE = "button, [href], input, select, textarea, iframe, [tabindex]:not([tabindex='-1'])";

function controls(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (control) =>
      !control.closest("[hidden]") && !control.hasAttribute("disabled") && control.getAttribute("type") !== "hidden" && !control.hasAttribute("data-focus-guard"),
  );
}

/** Focuses the panel's first or last control: where a focus guard sends the keyboard leaving a frame. */
export function focusEdge(panel: HTMLElement | null, edge: "first" | "last"): void {
  if (!panel) return;
  const items = controls(panel);
  (edge === "first" ? items[0] : items[items.length - 1])?.focus();
}

/** The returned handler goes on the panel's keydown; the panel needs tabIndex -1 to take the focus itself. */
export function useFocusTrap(panel: RefObject<HTMLElement | null>): (event: KeyboardEvent<HTMLElement>) => void {
  // Read while the dialog first renders: a control inside with autoFocus takes the focus before any effect runs.
  const [before] = useState(() => document.activeElement);
  useEffect(() => {
    const element = panel.current;
    if (element && !element.contains(document.activeElement)) element.focus({ preventScroll: true });
    return () => {
      const now = document.activeElement;
      const lost = now === null || now === document.body || (element?.contains(now) ?? false);
      if (lost && before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [panel, before]);

  return useCallback(
    (event: KeyboardEvent<HTMLElement>) => {
      // A dialog nested inside this panel has already moved the focus.
      if (event.key !== "Tab" || event.defaultPrevented || !panel.current) return;
      const items = controls(panel.current);
      const index = items.indexOf(document.activeElement as HTMLElement);
      const step = event.shiftKey ? -1 : 1;
      const next = index === -1 ? (event.shiftKey ? items.length - 1 : 0) : (index + step + items.length) % items.length;
      // Into a neighbouring frame the browser's own move is the better one: it lands on the page's first (or last)
      // link, where focusing the frame lands on its document.
      if (index !== -1 && next === index + step && items[next]!.tagName === "IFRAME") return;
      event.preventDefault();
      if (items.length === 0) return;
      items[next]!.focus();
    },
    [panel],
  );
}
