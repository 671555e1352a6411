// Deleting the signed-in account for good: the destructive button works only once the confirmation word of the
// interface's language ("DELETE", "SUPPRIMER") is typed. The backend deletes the account on the service and signs
// this computer out; the dialog stays to say the account is gone, and closing it returns to sign-in.
// While a focus session runs nothing is deleted: this computer's data could not be wiped with it.
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../auth";
import { authLogout, errorText, getAuthStatus, invokeCommand, isDesktop, scopeFromStatus, signOutBlocker, type AuthScope } from "../bridge";
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { fill, usePlural, useT } from "../i18n";

/** Whether the typed text is the confirmation word, spaces around allowed, capitals required. */
export function confirmWordMatches(text: string, word: string): boolean {
  return text.trim() === word;
}

/** A failure that means the account or its session is already gone. */
export function meansAlreadyGone(text: string): boolean {
  return ["unauthorized", "not_authenticated", "not signed in"].some((mark) => text.includes(mark));
}

/** One line of the list of what goes: a count the service reported and the key of its plural forms. */
export interface PreviewLine {
  count: number;
  key: string;
}

const PREVIEW_KEYS: ReadonlyArray<[string, string]> = [
  ["blocklists", "profile.preview_blocklists"],
  ["sessions", "profile.preview_sessions"],
  ["schedules", "profile.preview_schedules"],
  ["devices", "profile.preview_devices"],
];

/** The counts of the service's deletion preview that the dialog lists; anything else in it is left out. */
export function previewLines(preview: unknown): PreviewLine[] {
  if (typeof preview !== "object" || preview === null) return [];
  const record = preview as Record<string, unknown>;
  return PREVIEW_KEYS.flatMap(([field, key]) => {
    const count = record[field];
    return typeof count === "number" && Number.isInteger(count) && count >= 0 ? [{ count, key }] : [];
  });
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
  const plural = usePlural();
  const { holdSignOut } = useAuth();
  const [typed, setTyped] = useState("");
  const [working, setWorking] = useState(false);
  const [done, setDone] = useState(false);
  const [failed, setFailed] = useState(false);
  // A running session refuses the deletion; after a deletion, why this computer's copy stayed (if it did).
  const [sessionRunning, setSessionRunning] = useState(false);
  const [kept, setKept] = useState<{ session: boolean; reason: string } | null>(null);
  const [preview, setPreview] = useState<PreviewLine[]>([]);
  const workingRef = useRef(false);
  // While a deletion runs and its outcome shows, the account's sign-out waits: the gate would otherwise replace
  // this dialog by the sign-in screen before it says what happened.
  const release = useRef<((signedOut: boolean) => void) | null>(null);
  const deleted = useRef(false);
  const letGo = () => {
    release.current?.(deleted.current);
    release.current = null;
  };
  useEffect(() => letGo, []);

  useEffect(() => {
    if (!open) return;
    setTyped("");
    setWorking(false);
    setDone(false);
    deleted.current = false;
    setFailed(false);
    setSessionRunning(false);
    setKept(null);
    setPreview([]);
    workingRef.current = false;
    if (!isDesktop) return;
    let live = true;
    void signOutBlocker().then((text) => live && setSessionRunning(text !== null));
    invokeCommand("account_deletion_preview")
      .then((answer) => live && setPreview(previewLines(answer)))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [open]);

  if (!open) return null;
  const word = t("profile.word");
  const matches = confirmWordMatches(typed, word);

  const finish = () => {
    workingRef.current = false;
    setWorking(false);
  };

  const close = () => {
    if (workingRef.current) return;
    letGo();
    onCancel();
  };

  const deletedNow = () => {
    deleted.current = true;
    setDone(true);
  };

  const confirm = async () => {
    if (workingRef.current || done || !matches) return;
    workingRef.current = true;
    setWorking(true);
    setFailed(false);
    // A running session keeps this computer's data: the account is not deleted until it can go with it.
    const running = (await signOutBlocker()) !== null;
    setSessionRunning(running);
    if (running) {
      finish();
      return;
    }
    const scope = await scopeOrNull();
    release.current ??= holdSignOut();
    try {
      await invokeCommand("account_delete");
    } catch (error) {
      if (meansAlreadyGone(errorText(error))) deletedNow();
      else {
        setFailed(true);
        letGo();
      }
      finish();
      return;
    }
    // The service forgot the account; what this computer kept of it goes too (the dialog promised it).
    try {
      if (!scope) throw new Error("not_authenticated");
      await authLogout(scope, true);
    } catch (error) {
      const reason = errorText(error);
      setKept({ session: reason.toLowerCase().includes("session"), reason });
    }
    deletedNow();
    finish();
  };

  return (
    <DialogFrame
      portal
      role="alertdialog"
      layer={200}
      tint="rgba(26,23,20,0.34)"
      {...STILL_BACKDROP}
      onClose={close}
      escapeCloses={!working}
      backdropCloses={!working}
      labelledBy="ov-delacct-title"
      describedBy="ov-delacct-body"
      marks={{ "data-testid": "delacct-backdrop" }}
      panelStyle={{ width: 460, maxWidth: "92vw", background: "#fffefb", borderRadius: 18, padding: 24, boxShadow: "var(--shadow-modal)", color: "var(--ov-ink)" }}
    >
      <h2 id="ov-delacct-title" style={{ margin: 0, fontSize: 20, fontWeight: 700, color: "#A42B1B" }}>{t("profile.title")}</h2>
      <p id="ov-delacct-body" style={{ margin: "8px 0 16px", fontSize: 14, lineHeight: 1.5, color: "var(--ov-text-2)" }}>{t("profile.body")}</p>
      {!done && preview.length > 0 && (
        <ul data-testid="delacct-preview" style={{ margin: "0 0 16px", padding: "10px 12px 10px 30px", listStyle: "disc", background: "var(--ov-sunken)", borderRadius: 12, fontSize: 13.5, lineHeight: 1.6 }}>
          {preview.map((line) => (
            <li key={line.key}>{plural(line.key, line.count)}</li>
          ))}
          <li>{t("profile.preview_history")}</li>
        </ul>
      )}
      {done && (
        <p role="status" data-testid="delacct-done" style={{ margin: "0 0 16px", background: "#f2ede3", borderRadius: 12, padding: "10px 12px", fontSize: 13.5 }}>
          {kept ? `${t("profile.done_kept")} ${kept.session ? t("profile.kept_session") : fill(t("profile.kept_other"), { reason: kept.reason })}` : t("profile.done")}
        </p>
      )}
      {sessionRunning && !done && (
        <p role="alert" data-testid="delacct-refusal" style={{ margin: "0 0 16px", border: "1.5px solid #e4b4ab", background: "var(--ov-danger-tint)", color: "#8a2b1b", borderRadius: 12, padding: "10px 12px", fontSize: 13.5 }}>
          {t("profile.session_running")}
        </p>
      )}
      {failed && (
        <p role="alert" style={{ margin: "0 0 16px", border: "1.5px solid #e4b4ab", background: "var(--ov-danger-tint)", color: "#8a2b1b", borderRadius: 12, padding: "10px 12px", fontSize: 13.5 }}>
          {t("profile.failed")}
        </p>
      )}
      {!done && (
        <>
          <label htmlFor="ov-delacct-word" style={{ display: "block", fontSize: 13, fontWeight: 600, marginBottom: 6 }}>{fill(t("profile.type_label"), { word })}</label>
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
        <button type="button" className="ov-btn" autoFocus data-testid="delacct-close" disabled={working} onClick={close} style={{ border: "1.5px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", borderRadius: 12, padding: "10px 16px", fontSize: 14, fontWeight: 600, cursor: "pointer" }}>
          {t(done ? "profile.to_sign_in" : "common.cancel")}
        </button>
        {!done && (
          <button type="button" className="ov-btn" data-testid="delacct-confirm" disabled={!matches || working} onClick={() => void confirm()} style={{ border: 0, background: "#A42B1B", color: "#fff", borderRadius: 12, padding: "10px 16px", fontSize: 14, fontWeight: 600, cursor: "pointer", opacity: !matches || working ? 0.45 : 1 }}>
            {working ? t("profile.working") : t("profile.confirm")}
          </button>
        )}
      </div>
    </DialogFrame>
  );
}
