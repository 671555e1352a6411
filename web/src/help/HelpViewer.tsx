// The help pages in a dialog over the window; the backdrop, Escape (in the page too) and the close button close it.
import { DialogFrame } from "../dialog";
import { useLanguage, useT } from "../i18n";
import { CloseIcon } from "../shell/icons";
import { FRAMED_PAGE_SANDBOX, helpAddress } from "./pages";

export function HelpViewer({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const language = useLanguage();
  if (!open) return null;
  return (
    <DialogFrame
      portal
      framed
      closeOn="mousedown"
      marks={{ "data-testid": "help-backdrop" }}
      layer={160}
      tint="rgba(26,23,20,0.55)"
      onClose={onClose}
      label={t("help.title")}
      panelStyle={{ width: "min(860px, 92vw)", height: "min(760px, 88vh)", display: "flex", flexDirection: "column", background: "#fffefb", borderRadius: 18, padding: 16, boxShadow: "var(--shadow-modal)", color: "var(--ov-ink)" }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 12, marginBottom: 10 }}>
        <h2 style={{ flex: 1, margin: 0, fontSize: 19, fontWeight: 700 }}>{t("help.title")}</h2>
        <button type="button" className="ov-help-close" aria-label={t("help.close")} title={t("help.close")} onClick={onClose} style={{ border: 0, background: "#f2ede3", borderRadius: 999, width: 32, height: 32, display: "inline-flex", alignItems: "center", justifyContent: "center", cursor: "pointer", color: "var(--ov-ink)" }}>
          <CloseIcon size={14} />
        </button>
      </div>
      <iframe
        key={language}
        className="ov-help-frame"
        title={t("help.title")}
        src={helpAddress(language)}
        sandbox={FRAMED_PAGE_SANDBOX}
        style={{ flex: 1, width: "100%", border: "1px solid var(--ov-hairline-strong)", borderRadius: 12 }}
      />
    </DialogFrame>
  );
}
