// The question over the edit dialog when it closes with unsaved changes: keep editing or discard them.
import { DialogFrame } from "../dialog";
import { fill, useT } from "../i18n";
import { ghost, solid } from "./editStyles";

export function DiscardQuestion({ name, onKeep, onDiscard }: { name: string; onKeep: () => void; onDiscard: () => void }) {
  const t = useT();
  return (
    <DialogFrame
      portal
      role="alertdialog"
      layer={140}
      tint="#1a171455"
      blur={0}
      onClose={onKeep}
      labelledBy="ov-discard-title"
      describedBy="ov-discard-body"
      marks={{ "data-discard": "" }}
      panelStyle={{ width: 400, borderRadius: 18, background: "var(--ov-surface)", color: "var(--ov-ink)", boxShadow: "var(--shadow-modal)", padding: 24 }}
    >
      <h3 id="ov-discard-title" style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 24, fontWeight: 600 }}>{t("edit.discardtitle")}</h3>
      <p id="ov-discard-body" style={{ margin: "8px 0 18px", fontSize: 14, color: "var(--ov-text-2)" }}>{fill(t("edit.discardtext"), { name })}</p>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10 }}>
        <button type="button" autoFocus className="ov-btn" onClick={onKeep} style={ghost}>
          {t("edit.keepediting")}
        </button>
        <button
          type="button"
          className="ov-btn"
          data-action="discard"
          onClick={onDiscard}
          style={{ ...solid(true), background: "var(--ov-danger)" }}
        >
          {t("edit.discard")}
        </button>
      </div>
    </DialogFrame>
  );
}
