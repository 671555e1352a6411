// Asked the first time the window is closed on a desktop without a tray: keep the application running in the
// background (a later start of Tallowen shows the window again) or quit. Escape and the backdrop keep the window
// open; the next close asks again.
import { useEffect, useState } from "react";
import { invokeCommand, isDesktop, listenEvent } from "../bridge";
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { useT } from "../i18n";

export const CLOSE_WITHOUT_TRAY_EVENT = "close-without-tray";

type Choice = "background" | "quit" | "stay";

export function CloseQuestion() {
  const t = useT();
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let stop: (() => void) | null = null;
    listenEvent(CLOSE_WITHOUT_TRAY_EVENT, () => setOpen(true))
      .then((unsubscribe) => (live ? (stop = unsubscribe) : unsubscribe()))
      .catch(() => undefined);
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const answer = (choice: Choice) => {
    setOpen(false);
    void invokeCommand("window_close_answer", { choice }).catch(() => undefined);
  };
  if (!open) return null;
  // Escape and the backdrop keep the window; drawn over every other layer, the question is the innermost.
  return (
    <DialogFrame
      portal
      role="alertdialog"
      layer={9000}
      tint="#1a171455"
      {...STILL_BACKDROP}
      onClose={() => answer("stay")}
      labelledBy="ov-close-title"
      describedBy="ov-close-body"
      marks={{ "data-dialog": "close-without-tray" }}
      panelStyle={{ width: 480, maxWidth: "calc(100vw - 32px)", background: "var(--ov-surface)", color: "var(--ov-ink)", borderRadius: 20, padding: "24px 26px", boxShadow: "var(--shadow-modal)" }}
    >
      <h2 id="ov-close-title" style={{ margin: 0, fontSize: 20, fontWeight: 650 }}>{t("shell.title")}</h2>
      <p id="ov-close-body" style={{ margin: "8px 0 10px", fontSize: 14, color: "var(--ov-text-2)", lineHeight: 1.45 }}>{t("shell.body")}</p>
      <p style={{ margin: "0 0 20px", fontSize: 13.5, color: "var(--ov-text-2)", lineHeight: 1.45 }}>{t("shell.reopen")}</p>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10, flexWrap: "wrap" }}>
        <button type="button" className="ov-btn" data-action="quit" onClick={() => answer("quit")} style={{ border: "1px solid var(--ov-hairline-strong)", borderRadius: 12, background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: "pointer" }}>
          {t("shell.quit")}
        </button>
        <button type="button" autoFocus className="ov-btn" data-action="background" onClick={() => answer("background")} style={{ border: 0, borderRadius: 12, background: "var(--ov-ink)", color: "#fff", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: "pointer" }}>
          {t("shell.background")}
        </button>
      </div>
    </DialogFrame>
  );
}
