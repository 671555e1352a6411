// The edit dialog's shared styles: section text, error text, the footer's two button kinds and a choice row.
export const desc = { margin: "6px 0 0", fontSize: 13.5, color: "var(--ov-text-2)" } as const;
export const errorText = { margin: "6px 0 0", fontSize: 13, color: "var(--ov-danger)" } as const;
export const ghost = { height: 40, padding: "0 16px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontSize: 13.5, fontWeight: 600, cursor: "pointer", whiteSpace: "nowrap" } as const;

export function solid(enabled: boolean) {
  return { height: 40, padding: "0 18px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontSize: 13.5, fontWeight: 700, cursor: enabled ? "pointer" : "default", opacity: enabled ? 1 : 0.4, whiteSpace: "nowrap" } as const;
}

export function row(on: boolean) {
  return { display: "flex", alignItems: "center", gap: 12, width: "100%", textAlign: "left", border: on ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", borderRadius: 14, background: "#fff", padding: "10px 14px", marginBottom: 8, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" } as const;
}
