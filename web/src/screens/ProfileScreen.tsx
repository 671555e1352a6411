// Who is signed in on this computer, the sign-out that unpairs it, and the danger zone that deletes the
// account. Both actions are refused while a focus session runs, and each button says why beside it.
import { useCallback, useEffect, useRef, useState } from "react";
import { SIGN_OUT_BLOCKED, signOutBlocker } from "../bridge";
import { signOutReasonText } from "../gate/signOutReason";
import { useAuth } from "../auth";
import { useT } from "../i18n";
import { PadlockIcon } from "../shell/icons";
import { mainArea } from "./mainArea";
import { DeleteAccountDialog } from "../profile";
import { SignOutDialog } from "../settings";

export const BLOCKER_CHECK_MS = 3_000;

export function ProfileScreen() {
  const t = useT();
  const { email, signOut } = useAuth();
  const [blocking, setBlocking] = useState<string | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [working, setWorking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const closeDelete = useCallback(() => setDeleting(false), []);
  const workingRef = useRef(false);
  const closeConfirm = useCallback(() => setConfirmOpen(false), []);

  useEffect(() => {
    let live = true;
    const check = () => void signOutBlocker().then((text) => live && setBlocking(text));
    check();
    const timer = setInterval(check, BLOCKER_CHECK_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const logOut = async () => {
    if (workingRef.current) return;
    workingRef.current = true;
    setWorking(true);
    const result = await signOut();
    if (result.ok) return;
    setBlocking(result.reason);
    workingRef.current = false;
    setWorking(false);
    setConfirmOpen(false);
  };

  const shownReason = blocking === null ? null : signOutReasonText(blocking, t);
  // A running session refuses the deletion for its own reason; any other refusal of the sign-out (the account
  // changed meanwhile) leaves the deletion offered.
  const deletionBlocked = blocking === SIGN_OUT_BLOCKED;
  return (
    <main className="ov-scroll ov-fade" style={mainArea}>
      <div style={{ maxWidth: 680, margin: "0 auto" }}>
        <h1 style={{ margin: 0, fontSize: 28, fontWeight: 700 }}>{t("prof.title")}</h1>
        <p style={{ margin: "4px 0 22px", fontSize: 15, color: "var(--ov-muted)" }}>{t("prof.subtitle")}</p>
        <div style={{ display: "flex", alignItems: "center", gap: 16, background: "#fff", borderRadius: 18, boxShadow: "var(--shadow-md)", padding: 24 }}>
          <span style={{ width: 60, height: 60, flex: "0 0 60px", borderRadius: 999, background: "var(--ov-ink)", color: "#fff", display: "inline-flex", alignItems: "center", justifyContent: "center", fontSize: 24, fontWeight: 700 }}>
            {email ? email.charAt(0).toUpperCase() : "?"}
          </span>
          <span data-testid="profile-email" style={{ flex: 1, minWidth: 0, fontSize: 18, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
            {email ?? t("prof.signedin")}
          </span>
          <button
            type="button"
            className="ov-btn"
            disabled={blocking !== null || working}
            aria-describedby={shownReason ? "ov-signout-refusal" : undefined}
            data-testid="logout-unpair"
            onClick={() => setConfirmOpen(true)}
            style={{ border: "1.5px solid var(--ov-ink)", borderRadius: 12, background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: "pointer", opacity: blocking !== null ? 0.45 : 1 }}
          >
            {t("prof.logout_unpair")}
          </button>
        </div>
        {shownReason && <Refusal id="ov-signout-refusal" text={shownReason} />}
        <div data-testid="danger-zone" style={{ marginTop: 34, display: "flex", alignItems: "center", gap: 16, flexWrap: "wrap", border: "1.5px solid #efd2cc", borderRadius: 16, padding: "18px 20px" }}>
          <div style={{ flex: "1 1 260px", minWidth: 0 }}>
            <div style={{ fontSize: 15, fontWeight: 700 }}>{t("profile.row_title")}</div>
            <div style={{ marginTop: 3, fontSize: 13, color: "var(--ov-text-2)" }}>{t("profile.row_sub")}</div>
          </div>
          <button
            type="button"
            className="ov-btn"
            data-testid="delete-account"
            disabled={deletionBlocked}
            aria-describedby={deletionBlocked ? "ov-delete-refusal" : undefined}
            onClick={() => setDeleting(true)}
            style={{ border: "1.5px solid #A42B1B", borderRadius: 12, background: "transparent", color: "#A42B1B", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: "pointer", opacity: deletionBlocked ? 0.45 : 1 }}
          >
            {t("profile.button")}
          </button>
          {deletionBlocked && (
            <div style={{ flexBasis: "100%" }}>
              <Refusal id="ov-delete-refusal" testId="delete-refusal" text={t("profile.blocked")} />
            </div>
          )}
        </div>
        <SignOutDialog open={confirmOpen} busy={working} onCancel={closeConfirm} onConfirm={() => void logOut()} />
        <DeleteAccountDialog open={deleting} onCancel={closeDelete} />
      </div>
    </main>
  );
}

/** Why the button above cannot be used now. Its brown keeps 4.5:1 on the tint through the dark theme's filter too. */
function Refusal({ id, text, testId }: { id: string; text: string; testId?: string }) {
  return (
    <p id={id} role="status" data-testid={testId} style={{ display: "flex", alignItems: "center", gap: 8, margin: "14px 0 0", fontSize: 13, color: "#74463e", background: "var(--ov-danger-tint)", borderRadius: 12, padding: "10px 12px" }}>
      <span style={{ color: "#A42B1B" }}>
        <PadlockIcon size={15} />
      </span>
      {text}
    </p>
  );
}
