// The home screen's card and the focus page's pill: each opens the feature-request board.
import { useCallback, useState, type KeyboardEvent } from "react";
import { useT } from "../i18n";
import { ACCENT, FeatureBoardDialog } from "./FeatureBoardDialog";

function BulbIcon() {
  return (
    <svg width={15} height={15} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.9} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z" />
    </svg>
  );
}

export function FeatureRequestCard() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  return (
    <>
      <button type="button" data-testid="feature-request-card" className="ov-btn" onClick={() => setOpen(true)} style={{ width: "100%", textAlign: "left", border: 0, borderRadius: 18, background: "#faf7f1", padding: 18, cursor: "pointer", color: "var(--ov-ink)", fontFamily: "inherit" }}>
        <div style={{ fontSize: 11, fontWeight: 700, letterSpacing: "0.06em", textTransform: "uppercase", color: ACCENT }}>{t("feedback.card_eyebrow")}</div>
        <div style={{ marginTop: 6, fontSize: 16, fontWeight: 700 }}>{t("feedback.card_title")}</div>
        <div style={{ marginTop: 3, fontSize: 13, color: "var(--ov-text-2)" }}>{t("feedback.card_body")}</div>
        <span style={{ marginTop: 12, display: "inline-flex", alignItems: "center", gap: 6, borderRadius: 999, background: "var(--ov-ink)", color: "#fff", fontSize: 13, fontWeight: 600, padding: "7px 14px" }}>
          <BulbIcon />
          {t("feedback.suggest")}
        </span>
      </button>
      <FeatureBoardDialog open={open} onClose={close} />
    </>
  );
}

export function FeatureBoardPill() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      setOpen(true);
    }
  };
  return (
    <>
      <div role="button" tabIndex={0} title={t("feedback.suggest")} onClick={() => setOpen(true)} onKeyDown={onKeyDown} style={{ maxWidth: 230, display: "inline-flex", alignItems: "center", gap: 10, borderRadius: 999, background: "#fffefb", padding: "6px 14px 6px 6px", cursor: "pointer", boxShadow: "var(--shadow-sm)" }}>
        <span style={{ width: 30, height: 30, borderRadius: 9, background: "var(--ov-ink)", color: "#fff", display: "inline-flex", alignItems: "center", justifyContent: "center", flex: "0 0 30px" }}>
          <BulbIcon />
        </span>
        <span style={{ minWidth: 0, lineHeight: 1.2 }}>
          <span style={{ display: "block", fontSize: 12, color: "var(--ov-text-2)" }}>{t("feedback.card_title")}</span>
          <span style={{ display: "block", fontSize: 13, fontWeight: 700, color: ACCENT }}>{t("feedback.suggest")}</span>
        </span>
      </div>
      <FeatureBoardDialog open={open} onClose={close} />
    </>
  );
}

/** The names the home screen and the focus page use. */
export { FeatureRequestCard as FeatureBoardCard };
