// The "Tuto" pill beside a page's title. The first time the page is shown its tutorial opens by itself once,
// 450 ms later; never while a focus session locks the shell (the button is hidden then).
import { useCallback, useEffect, useState } from "react";
import { useSessionLock } from "../gate/sessionLock";
import { useT } from "../i18n";
import { markTutorialSeen, tutorialSeen } from "./seen";
import { TutorialPlayer } from "./TutorialPlayer";

export const AUTO_OPEN_MS = 450;

function PlayIcon() {
  return (
    <svg width={12} height={12} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M7 4.5v15l13-7.5z" fill="currentColor" />
    </svg>
  );
}

export function TutorialButton({ id }: { id: string }) {
  const t = useT();
  const { locked } = useSessionLock();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);

  useEffect(() => {
    if (locked || tutorialSeen(id)) return;
    const timer = setTimeout(() => {
      markTutorialSeen(id);
      setOpen(true);
    }, AUTO_OPEN_MS);
    return () => clearTimeout(timer);
  }, [id, locked]);

  if (locked) return null;
  return (
    <>
      <button
        type="button"
        className="ov-tuto ov-btn"
        title={t("tutorial.aria")}
        onClick={() => setOpen(true)}
        style={{ height: 30, display: "inline-flex", alignItems: "center", gap: 6, border: "1px solid var(--ov-hairline-strong)", borderRadius: 999, background: "#fff", color: "var(--ov-ink)", fontSize: 12.5, fontWeight: 600, padding: "0 12px", cursor: "pointer" }}
      >
        <PlayIcon />
        {t("tutorial.button")}
      </button>
      <TutorialPlayer open={open} id={id} onClose={close} />
    </>
  );
}
