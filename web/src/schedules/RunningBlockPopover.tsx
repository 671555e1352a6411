// The running block's popover: what runs, and a later end it can be extended to (never shortened or moved).
import { useState } from "react";
import { DialogFrame } from "../dialog";
import { useT } from "../i18n";
import { clockText, extendChoices, type SchedEvt } from "./geometry";
import { button, label, popoverCard, selectStyle } from "./ScheduleEditor";

export interface RunningBlockPopoverProps {
  event: SchedEvt;
  projected: number | null;
  place: { left: number; top: number; maxHeight: number };
  onClose: () => void;
  onExtend: (end: number) => void;
}

export function RunningBlockPopover({ event, projected, place, onClose, onExtend }: RunningBlockPopoverProps) {
  const t = useT();
  const choices = extendChoices(event.end, projected);
  const [chosen, setChosen] = useState<number | null>(choices[0] ?? null);
  return (
    <DialogFrame
      anchored
      layer={20}
      fade={false}
      closeOn="mousedown"
      onClose={onClose}
      label={t("schedules.current.runningNow")}
      marks={{ "data-running-popover": "" }}
      panelStyle={{ ...popoverCard, width: 300, left: place.left, top: place.top, maxHeight: place.maxHeight }}
    >
      <div style={{ display: "inline-flex", alignItems: "center", gap: 6, fontSize: 11, fontWeight: 700, letterSpacing: "0.06em", textTransform: "uppercase", color: "#a42b1b" }}>
        <span aria-hidden style={{ width: 7, height: 7, borderRadius: 999, background: "#a42b1b" }} />
        {t("schedules.current.runningNow")}
      </div>
      <h2 style={{ margin: "6px 0 2px", fontSize: 17, fontWeight: 700 }}>{event.title.trim() || t("schedules.current.focusSession")}</h2>
      <div style={{ fontSize: 13, color: "var(--ov-text-2)", fontVariantNumeric: "tabular-nums" }}>
        {clockText(event.start)} – {clockText(event.end)}
      </div>
      <p style={{ margin: "10px 0 0", fontSize: 12.5, color: "var(--ov-text-2)", lineHeight: 1.45 }}>{t("schedules.current.liveDesc")}</p>
      {chosen === null ? (
        <p data-nothing-to-extend style={{ margin: "12px 0 0", fontSize: 12.5, fontWeight: 600 }}>{t("schedules.current.nothingToExtend")}</p>
      ) : (
        <>
          <div style={label}>{t("schedules.current.extendEndTo")}</div>
          <select aria-label={t("schedules.current.newEndTime")} value={chosen} onChange={(change) => setChosen(Number(change.target.value))} style={selectStyle}>
            {choices.map((end) => (
              <option key={end} value={end}>
                {clockText(end)}
              </option>
            ))}
          </select>
        </>
      )}
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8, marginTop: 14 }}>
        <button type="button" onClick={onClose} style={button(false)}>
          {t("schedules.current.close")}
        </button>
        {chosen !== null && (
          <button type="button" data-action="extend-block" onClick={() => onExtend(chosen)} style={button(true)}>
            {t("schedules.current.extend")}
          </button>
        )}
      </div>
    </DialogFrame>
  );
}
