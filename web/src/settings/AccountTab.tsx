// The Account tab: who is signed in, the sign-out button, what keeps it disabled and a note after sign-out.
import { useT } from "../i18n";
import { signOutReasonText } from "../gate/signOutReason";

interface AccountTabProps {
  email: string | null;
  /** Why signing out is refused now, or null. */
  blocker: string | null;
  notice: string | null;
  onSignOut: () => void;
}

export function AccountTab({ email, blocker, notice, onSignOut }: AccountTabProps) {
  const t = useT();
  return (
    <>
    <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "6px 0 16px", borderBottom: "1px solid var(--ov-line)" }}>
      <span aria-hidden="true" style={{ width: 42, height: 42, borderRadius: "50%", background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", display: "inline-flex", alignItems: "center", justifyContent: "center", fontWeight: 700, fontSize: 17 }}>
        {email ? email.charAt(0).toUpperCase() : "?"}
      </span>
      <div>
        <div className="set-email" style={{ fontSize: 15, fontWeight: 600 }}>{email ?? t("settings.signedin.unknown")}</div>
        <div style={{ fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.signedin")}</div>
      </div>
    </div>
    <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "16px 0" }}>
      <div style={{ flex: 1 }}>
        <div style={{ fontSize: 14.5, fontWeight: 600 }}>{t("settings.confirm")}</div>
        <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2, lineHeight: 1.4 }}>{t("settings.body")}</div>
      </div>
      <button type="button" className="set-signout" disabled={blocker !== null} onClick={onSignOut} style={{ border: "1px solid var(--ov-danger)", borderRadius: 12, background: "transparent", color: "var(--ov-danger)", fontSize: 14, fontWeight: 600, padding: "9px 14px", cursor: blocker ? "default" : "pointer", opacity: blocker ? 0.45 : 1, flexShrink: 0 }}>
        {t("settings.confirm")}
      </button>
    </div>
    {blocker && (
      <p className="set-signout-blocker" style={{ margin: 0, fontSize: 13, color: "var(--ov-text-2)", display: "flex", gap: 6, alignItems: "center" }}>
        <span aria-hidden="true">🔒</span>
        {signOutReasonText(blocker, t)}
      </p>
    )}
    {notice && <p role="status" style={{ margin: "10px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{notice}</p>}
    </>
  );
}
