// The confirmation before signing out and unpairing this device (Settings and the profile screen use it).
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { useT } from "../i18n";

export interface SignOutDialogProps {
  open: boolean;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function SignOutDialog({ open, busy, onCancel, onConfirm }: SignOutDialogProps) {
  const t = useT();
  if (!open) return null;
  const box = { borderRadius: 14, padding: "12px 14px", fontSize: 13.5, lineHeight: 1.45 } as const;
  return (
    <DialogFrame
      role="alertdialog"
      layer={130}
      tint="#1a171455"
      {...STILL_BACKDROP}
      onClose={onCancel}
      escapeCloses={!busy}
      backdropCloses={!busy}
      labelledBy="ov-signout-title"
      describedBy="ov-signout-body"
      marks={{ "data-dialog": "sign-out" }}
      panelStyle={{ width: 460, maxWidth: "calc(100vw - 32px)", background: "var(--ov-surface)", color: "var(--ov-ink)", borderRadius: 20, padding: "24px 26px", boxShadow: "var(--shadow-modal)" }}
    >
      <h2 id="ov-signout-title" style={{ margin: 0, fontSize: 20, fontWeight: 650 }}>{t("settings.title")}</h2>
      <p id="ov-signout-body" style={{ margin: "8px 0 16px", fontSize: 14, color: "var(--ov-text-2)", lineHeight: 1.45 }}>{t("settings.body")}</p>
      <div style={{ ...box, background: "var(--ov-danger-tint)", color: "var(--ov-ink)", marginBottom: 10 }}>
        <div style={{ fontWeight: 650, color: "var(--ov-danger)", marginBottom: 2 }}>{t("settings.gone_title")}</div>
        <div>{t("settings.gone_history")}</div>
      </div>
      <div style={{ ...box, background: "var(--ov-sunken)", marginBottom: 12 }}>
        <div style={{ fontWeight: 650, marginBottom: 2 }}>{t("settings.back_title")}</div>
        <div>{t("settings.back_data")}</div>
      </div>
      <p style={{ margin: "0 0 20px", fontSize: 13.5, color: "var(--ov-text-2)", lineHeight: 1.45 }}>{t("settings.item_device")}</p>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10 }}>
        <button type="button" autoFocus disabled={busy} onClick={onCancel} style={{ border: "1px solid var(--ov-hairline-strong)", borderRadius: 12, background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: busy ? "default" : "pointer" }}>
          {t("common.cancel")}
        </button>
        <button type="button" className="ov-signout-confirm" disabled={busy} onClick={onConfirm} style={{ border: 0, borderRadius: 12, background: "var(--ov-danger)", color: "#fff", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: busy ? "default" : "pointer", opacity: busy ? 0.7 : 1 }}>
          {busy ? t("settings.working") : t("settings.confirm")}
        </button>
      </div>
    </DialogFrame>
  );
}
