// Deleting the signed-in account for good: the destructive button works only once the confirmation word of the
// interface's language ("DELETE", "SUPPRIMER") is typed. The
// backend deletes the account on the service and signs this computer out, and the gate returns to sign-in.
import { useEffect, useRef, useState } from "react";
import { Overlay } from "../screens/Overlay";
import { authLogout, errorText, getAuthStatus, invokeCommand, scopeFromStatus, type AuthScope } from "../bridge";
import { fill, useT } from "../i18n";

/** Whether the typed text is the confirmation word, spaces around allowed, capitals required. */
export function confirmWordMatches(text: string, word: string): boolean {
  return text.trim() === word;
}

/** A failure that means the account or its session is already gone. */
export function meansAlreadyGone(text: string): boolean {
  return ["unauthorized", "not_authenticated", "not signed in"].some((mark) => text.includes(mark));
}

async function scopeOrNull(): Promise<AuthScope | null> {
  try {
    return scopeFromStatus(await getAuthStatus());
  } catch {
    return null;
  }
}

export function DeleteAccountDialog({ open, onCancel }: { open: boolean; onCancel: () => void }) {
  const t = useT();
  const [typed, setTyped] = useState("");
  const [working, setWorking] = useState(false);
  const [done, setDone] = useState(false);
  const [failed, setFailed] = useState(false);
  const workingRef = useRef(false);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    setTyped("");
    setWorking(false);
    setDone(false);
    setFailed(false);
    workingRef.current = false;
    cancelRef.current?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !workingRef.current) onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onCancel]);

  if (!open) return null;
  const word = t("delacct.word");
  const matches = confirmWordMatches(typed, word);

  const confirm = async () => {
    if (workingRef.current || done || !matches) return;
    workingRef.current = true;
    setWorking(true);
    setFailed(false);
    try {
      const scope = await scopeOrNull();
      await invokeCommand("account_delete");
      // The service forgot the account; what this computer kept of it goes too (the dialog promised it).
      if (scope) await authLogout(scope, true).catch(() => undefined);
      setDone(true);
    } catch (error) {
      if (meansAlreadyGone(errorText(error))) setDone(true);
      else setFailed(true);
    }
    workingRef.current = false;
    setWorking(false);
  };

  return (
    <Overlay>
      <div
        data-testid="delacct-backdrop"
        onMouseDown={(event) => event.target === event.currentTarget && !workingRef.current && onCancel()}
        style={{ position: "fixed", inset: 0, zIndex: 200, background: "rgba(26,23,20,0.34)", display: "flex", alignItems: "center", justifyContent: "center" }}
      >
        <div role="alertdialog" aria-modal="true" aria-labelledby="ov-delacct-title" aria-describedby="ov-delacct-body" className="ov-pop" style={{ width: 460, maxWidth: "92vw", background: "#fffefb", borderRadius: 18, padding: 24, boxShadow: "var(--shadow-modal)", color: "var(--ov-ink)" }}>
          <h2 id="ov-delacct-title" style={{ margin: 0, fontSize: 20, fontWeight: 700, color: "#A42B1B" }}>{t("delacct.title")}</h2>
          <p id="ov-delacct-body" style={{ margin: "8px 0 16px", fontSize: 14, lineHeight: 1.5, color: "var(--ov-text-2)" }}>{t("delacct.body")}</p>
          {done && (
            <p role="status" style={{ margin: "0 0 16px", background: "#f2ede3", borderRadius: 12, padding: "10px 12px", fontSize: 13.5 }}>{t("delacct.done")}</p>
          )}
          {failed && (
            <p role="alert" style={{ margin: "0 0 16px", border: "1.5px solid #e4b4ab", background: "var(--ov-danger-tint)", color: "#8a2b1b", borderRadius: 12, padding: "10px 12px", fontSize: 13.5 }}>
              {t("delacct.failed")}
            </p>
          )}
          {!done && (
            <>
              <label htmlFor="ov-delacct-word" style={{ display: "block", fontSize: 13, fontWeight: 600, marginBottom: 6 }}>{fill(t("delacct.type_label"), { word })}</label>
              <input
                id="ov-delacct-word"
                value={typed}
                placeholder={word}
                autoComplete="off"
                spellCheck={false}
                disabled={working}
                onChange={(event) => setTyped(event.target.value)}
                onKeyDown={(event) => event.key === "Enter" && void confirm()}
                style={{ width: "100%", height: 44, borderRadius: 12, border: `1.5px solid ${matches ? "#d98b7e" : "var(--ov-hairline-strong)"}`, padding: "0 12px", fontSize: 15, fontFamily: "inherit", background: "#fff", color: "var(--ov-ink)", outline: "none" }}
              />
            </>
          )}
          <div style={{ display: "flex", justifyContent: "flex-end", gap: 10, marginTop: 18 }}>
            <button ref={cancelRef} type="button" className="ov-btn" disabled={working} onClick={onCancel} style={{ border: "1.5px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", borderRadius: 12, padding: "10px 16px", fontSize: 14, fontWeight: 600, cursor: "pointer" }}>
              {t("common.cancel")}
            </button>
            {!done && (
              <button type="button" className="ov-btn" data-testid="delacct-confirm" disabled={!matches || working} onClick={() => void confirm()} style={{ border: 0, background: "#A42B1B", color: "#fff", borderRadius: 12, padding: "10px 16px", fontSize: 14, fontWeight: 600, cursor: "pointer", opacity: !matches || working ? 0.45 : 1 }}>
                {working ? t("delacct.working") : t("delacct.confirm")}
              </button>
            )}
          </div>
        </div>
      </div>
    </Overlay>
  );
}
