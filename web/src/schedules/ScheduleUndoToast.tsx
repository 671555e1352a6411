// The toast that offers to take back a delete or a cleared week for a few seconds.
import { useT } from "../i18n";
import type { SchedEvt } from "./geometry";

export interface UndoToast {
  previous: SchedEvt[];
  label: string;
  key: number;
}

export function ScheduleUndoToast({ toast, onUndo, onDismiss }: { toast: UndoToast; onUndo: () => void; onDismiss: () => void }) {
  const t = useT();
  return (
    <div
      role="status"
      data-undo-toast
      style={{ position: "absolute", left: "50%", bottom: 18, transform: "translateX(-50%)", zIndex: 25, display: "flex", alignItems: "center", gap: 12, background: "#1a1714", color: "#fffefb", borderRadius: 999, padding: "8px 10px 8px 18px", boxShadow: "0 12px 30px rgba(26,23,20,0.3)", fontSize: 13, whiteSpace: "nowrap" }}
    >
      <span>{toast.label}</span>
      <button type="button" onClick={onUndo} style={{ border: "none", background: "#fffefb", color: "#1a1714", borderRadius: 999, padding: "5px 12px", fontWeight: 700, fontSize: 13, cursor: "pointer" }}>
        {t("schedules.undo")}
      </button>
      <button type="button" onClick={onDismiss} style={{ border: "none", background: "transparent", color: "#d8d0c2", fontSize: 13, cursor: "pointer" }}>
        {t("schedules.dismiss")}
      </button>
    </div>
  );
}
