// The rows every settings tab is made of: a switch row, a titled section and the style of a choice button.
import type { CSSProperties, ReactNode } from "react";

export function SwitchRow({ setting, title, sub, checked, onToggle, disabled = false }: { setting: string; title: string; sub?: string; checked: boolean; onToggle: () => void; disabled?: boolean }) {
  return (
    <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)" }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 14.5, fontWeight: 600 }}>{title}</div>
        {sub && <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2, lineHeight: 1.4 }}>{sub}</div>}
      </div>
      <button type="button" role="switch" aria-checked={checked} aria-label={title} data-setting={setting} disabled={disabled} onClick={onToggle} className="set-switch" style={{ width: 42, height: 24, borderRadius: 999, border: 0, padding: 2, background: checked ? "var(--ov-accent)" : "var(--ov-track)", cursor: disabled ? "default" : "pointer", flexShrink: 0, display: "flex", justifyContent: checked ? "flex-end" : "flex-start", transition: "background .15s" }}>
        <span style={{ width: 20, height: 20, borderRadius: "50%", background: "#fff", boxShadow: "0 1px 2px #0003" }} />
      </button>
    </div>
  );
}

export function Section({ title, sub, children }: { title: string; sub?: string; children: ReactNode }) {
  return (
    <section style={{ marginBottom: 22 }}>
      <h3 style={{ margin: 0, fontSize: 15, fontWeight: 650 }}>{title}</h3>
      {sub && <p style={{ margin: "2px 0 10px", fontSize: 13, color: "var(--ov-muted)" }}>{sub}</p>}
      {children}
    </section>
  );
}

export const choiceButton = (active: boolean): CSSProperties => ({
  border: active ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)",
  borderRadius: 12,
  background: active ? "var(--ov-card)" : "transparent",
  color: "var(--ov-ink)",
  fontSize: 14,
  fontWeight: active ? 650 : 500,
  padding: "9px 16px",
  cursor: "pointer",
});
