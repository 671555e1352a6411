// Who is signed in on this computer, and the sign-out that unpairs it. The confirmation dialog and the
// account deletion arrive with their own screens.
import { useEffect, useRef, useState } from "react";
import { signOutBlocker, SIGN_OUT_BLOCKED } from "../bridge";
import { useAuth } from "../auth";
import { useT } from "../i18n";
import { PadlockIcon } from "../shell/icons";
import { mainArea } from "./PlaceholderScreen";

export const BLOCKER_CHECK_MS = 3_000;

export function ProfileScreen() {
  const t = useT();
  const { email, signOut } = useAuth();
  const [blocking, setBlocking] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const workingRef = useRef(false);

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
  };

  const shownReason = blocking === SIGN_OUT_BLOCKED ? t("gate.signout_blocked") : blocking;
  return (
    <main className="ov-scroll ov-fade" style={mainArea}>
      <div style={{ maxWidth: 680, margin: "0 auto" }}>
        <h1 style={{ margin: 0, fontSize: 28, fontWeight: 700 }}>{t("prof.title")}</h1>
        <p style={{ margin: "4px 0 22px", fontSize: 15, color: "#8a8175" }}>{t("prof.subtitle")}</p>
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
            onClick={() => void logOut()}
            style={{ border: "1.5px solid var(--ov-ink)", borderRadius: 12, background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, padding: "10px 16px", cursor: "pointer", opacity: blocking !== null ? 0.45 : 1 }}
          >
            {t("prof.logout_unpair")}
          </button>
        </div>
        {shownReason && (
          <p role="status" style={{ display: "flex", alignItems: "center", gap: 8, marginTop: 14, fontSize: 13, color: "#8a5b52", background: "var(--ov-danger-tint)", borderRadius: 12, padding: "10px 12px" }}>
            <span style={{ color: "#A42B1B" }}>
              <PadlockIcon size={15} />
            </span>
            {shownReason}
          </p>
        )}
        <p style={{ marginTop: 18, fontSize: 13.5, color: "#a89e8d" }}>{t("prof.placeholder")}</p>
      </div>
    </main>
  );
}
