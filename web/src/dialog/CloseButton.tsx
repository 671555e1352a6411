// The round "×" button that closes a dialog, in the panel's top right corner unless it sits in a header row.
import type { CSSProperties } from "react";

const CORNER: CSSProperties = { position: "absolute", top: 14, right: 14 };

export function CloseButton({ label, onClick, corner = true }: { label: string; onClick: () => void; corner?: boolean }) {
  return (
    <button type="button" aria-label={label} onClick={onClick} className="ov-btn" style={{ ...(corner ? CORNER : null), width: 32, height: 32, borderRadius: 999, border: "none", background: "var(--ov-sunken)", color: "var(--ov-ink)", cursor: "pointer", fontSize: 16 }}>
      ×
    </button>
  );
}
