// The three window buttons and the help button (which opens the help that ships with the application), for the
// title bar and the screens outside the shell.
import { useState, type MouseEvent } from "react";
import { closeWindow, minimizeWindow, startWindowDrag, toggleMaximizeWindow } from "../bridge";
import { HelpViewer } from "../help";
import { useT } from "../i18n";
import { CloseIcon, HelpIcon, MaximizeIcon, MinimizeIcon } from "./icons";

const WINDOW_BUTTON = { width: 44, height: 34, borderRadius: 8 } as const;

export function WindowControls({ onDark = false }: { onDark?: boolean }) {
  const t = useT();
  const base = onDark ? "win-ctrl win-ctrl-dark" : "win-ctrl";
  return (
    <div style={{ display: "flex", gap: 2 }}>
      <button type="button" className={base} style={WINDOW_BUTTON} aria-label={t("title.minimize_window")} title={t("title.minimize")} onClick={() => void minimizeWindow()}>
        <MinimizeIcon />
      </button>
      <button type="button" className={base} style={WINDOW_BUTTON} aria-label={t("title.maximize_window")} title={t("title.maximize")} onClick={() => void toggleMaximizeWindow()}>
        <MaximizeIcon />
      </button>
      <button type="button" className={`${base} win-close`} style={WINDOW_BUTTON} aria-label={t("title.close_window")} title={t("title.close")} onClick={() => void closeWindow()}>
        <CloseIcon />
      </button>
    </div>
  );
}

export function HelpButton({ onDark = false }: { onDark?: boolean }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className={onDark ? "win-ctrl win-ctrl-dark" : "win-ctrl"}
        style={{ width: 34, height: 34, borderRadius: 8 }}
        aria-label={t("onboarding.help")}
        title={t("onboarding.help")}
        onClick={() => setOpen(true)}
      >
        <HelpIcon />
      </button>
      <HelpViewer open={open} onClose={() => setOpen(false)} />
    </>
  );
}

/** Starts a window drag for a primary-button press on the element itself (not on one of its controls). */
export function dragOnPress(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  void startWindowDrag();
}
