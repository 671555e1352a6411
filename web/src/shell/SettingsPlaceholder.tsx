// Stands in for the Settings dialog until it lands.
import { useT } from "../i18n";

export function SettingsPlaceholder({ onClose }: { onClose: () => void }) {
  const t = useT();
  return (
    <div role="presentation" onMouseDown={(event) => event.target === event.currentTarget && onClose()} style={{ position: "fixed", inset: 0, background: "#1a171440", display: "flex", alignItems: "center", justifyContent: "center", zIndex: 100 }}>
      <div role="dialog" aria-modal="true" aria-label={t("nav.settings")} className="ov-pop" style={{ background: "var(--ov-surface)", borderRadius: 20, padding: "26px 30px", width: 420, boxShadow: "var(--shadow-modal)", color: "var(--ov-ink)" }}>
        <h2 style={{ margin: 0, fontSize: 21 }}>{t("nav.settings")}</h2>
        <p style={{ margin: "10px 0 4px", fontSize: 14 }}>{t("gate.soon")}</p>
        <p style={{ margin: "0 0 18px", fontSize: 13.5, color: "var(--ov-muted)" }}>{t("gate.soon_sub")}</p>
        <button type="button" className="ov-btn" onClick={onClose} style={{ border: 0, borderRadius: 12, background: "var(--ov-ink)", color: "#fff", fontSize: 14, fontWeight: 600, padding: "10px 18px", cursor: "pointer" }}>
          {t("common.close")}
        </button>
      </div>
    </div>
  );
}
