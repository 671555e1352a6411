// A page's tutorial, a silent drawn walkthrough that ships with the application, in a modal over the window;
// the backdrop and Escape (in the page too) close it.
import { DialogFrame } from "../dialog";
import { FRAMED_PAGE_SANDBOX, tutorialAddress } from "../help";
import { useLanguage, useT } from "../i18n";
import { CloseIcon } from "../shell/icons";

export function TutorialPlayer({ open, id, onClose }: { open: boolean; id: string; onClose: () => void }) {
  const t = useT();
  const language = useLanguage();
  if (!open) return null;
  return (
    <DialogFrame
      portal
      framed
      closeOn="mousedown"
      fade={false}
      marks={{ "data-testid": "tutorial-backdrop" }}
      layer={150}
      tint="rgba(26,23,20,0.55)"
      onClose={onClose}
      label={t("tutorial.title")}
      panelStyle={{ width: "max(320px, min(920px, 92vw, calc((100vh - 190px) * 16 / 9)))", background: "#fffefb", borderRadius: 18, padding: 20, boxShadow: "var(--shadow-modal)", color: "var(--ov-ink)" }}
    >
      <div style={{ display: "flex", alignItems: "flex-start", gap: 12, marginBottom: 14 }}>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 style={{ margin: 0, fontSize: 19, fontWeight: 700 }}>{t("tutorial.title")}</h2>
          <p style={{ margin: "3px 0 0", fontSize: 13.5, color: "var(--ov-muted)" }}>{t("tutorial.sub")}</p>
        </div>
        <button type="button" className="ov-tuto-close" aria-label={t("tutorial.close")} title={t("tutorial.close")} onClick={onClose} style={{ border: 0, background: "#f2ede3", borderRadius: 999, width: 32, height: 32, display: "inline-flex", alignItems: "center", justifyContent: "center", cursor: "pointer", color: "var(--ov-ink)" }}>
          <CloseIcon size={14} />
        </button>
      </div>
      <div style={{ position: "relative", width: "100%", aspectRatio: "16 / 9", background: "#000", borderRadius: 12, overflow: "hidden" }}>
        <iframe
          key={`${id}-${language}`}
          className="ov-tuto-frame"
          title={t("tutorial.title")}
          src={tutorialAddress(id, language)}
          sandbox={FRAMED_PAGE_SANDBOX}
          style={{ position: "absolute", inset: 0, width: "100%", height: "100%", border: 0 }}
        />
      </div>
    </DialogFrame>
  );
}
