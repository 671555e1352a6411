// Keeps the keyboard inside a modal panel: the panel takes the focus when it opens (unless a control inside
// already has it), Tab and Shift+Tab cycle through its controls, and the focus goes back where it was on close.
import { useCallback, useEffect, useState, type KeyboardEvent, type RefObject } from "react";

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function controls(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (control) => !control.closest("[hidden]") && !control.hasAttribute("disabled") && control.getAttribute("type") !== "hidden",
  );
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
      event.preventDefault();
      const items = controls(panel.current);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      const step = event.shiftKey ? -1 : 1;
      const next = index === -1 ? (event.shiftKey ? items.length - 1 : 0) : (index + step + items.length) % items.length;
      items[next]!.focus();
    },
    [panel],
  );
}
