// The focus-sound card of the home screen and the focus page: what plays, a play/pause button, and the library
// dialog behind a click on the row.
import { useState } from "react";
import { useT } from "../i18n";
import { findFocusSound, formatElapsed } from "./catalogue";
import { FocusSoundPicker } from "./FocusSoundPicker";
import { ChevronIcon, NoteIcon, PauseIcon, PlayIcon } from "./icons";
import { useFs } from "./player";

export function FocusSoundCard() {
  const t = useT();
  const fs = useFs();
  const [open, setOpen] = useState(false);
  const found = findFocusSound(fs.sound);
  const playing = fs.phase === "playing";
  const status = !found ? t("sounds.choose_sound") : playing ? `${t(found.category.nameKey)} · ${formatElapsed(fs.elapsed)}` : t(found.category.nameKey);

  return (
    <div className="fsl-card" style={{ position: "relative", width: "100%", display: "flex", alignItems: "center" }}>
      <button type="button" className="fsl-card-row" onClick={() => setOpen(true)} style={{ flex: 1, display: "flex", alignItems: "center", gap: 12, padding: "12px 16px", paddingRight: found ? 54 : 16, border: "1px solid var(--ov-line)", borderRadius: 16, background: "var(--ov-card)", color: "var(--ov-ink)", cursor: "pointer", textAlign: "left" }}>
        <span style={{ width: 34, height: 34, borderRadius: 10, background: found ? found.category.bg : "var(--ov-sunken)", color: found ? found.category.fg : "var(--ov-text-2)", display: "inline-flex", alignItems: "center", justifyContent: "center" }}>
          <NoteIcon />
        </span>
        <span style={{ fontSize: 15, fontWeight: 600, flex: 1 }}>{t("sounds.focus_sound")}</span>
        <span className="fsl-card-status" style={{ maxWidth: 160, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontSize: 13, color: "var(--ov-muted)", fontVariantNumeric: "tabular-nums" }}>{status}</span>
        <span style={{ color: "var(--ov-faint)", display: "inline-flex" }}>
          <ChevronIcon />
        </span>
      </button>
      {found && (
        <button type="button" className="fsl-card-toggle" aria-label={playing ? t("sounds.pause") : t("sounds.play")} onClick={fs.toggle} style={{ position: "absolute", right: 12, width: 30, height: 30, borderRadius: "50%", border: 0, background: "var(--ov-ink)", color: "var(--ov-surface)", display: "inline-flex", alignItems: "center", justifyContent: "center", cursor: "pointer" }}>
          {playing ? <PauseIcon size={12} /> : <PlayIcon size={12} />}
        </button>
      )}
      {open && <FocusSoundPicker onClose={() => setOpen(false)} />}
    </div>
  );
}
