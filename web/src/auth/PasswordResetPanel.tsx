// Asks the account service to e-mail a reset link. Every failure but an unreachable service, or a service that
// cannot reset passwords at all, reads as sent, so the panel never tells whether an address has an account.
// The account service kept on this computer cannot reset passwords: the panel says so at once and offers no send.
import { useEffect, useRef, useState } from "react";
import { isDesktop, localAccountService, requestPasswordReset } from "../bridge";
import { useT } from "../i18n";
import { isEmailForm, isResetNetworkFailure, isResetUnavailable } from "./messages";

// What a send came to: a link requested, or a service that cannot send one whatever the address.
type Outcome = "sent" | "unavailable";

export function PasswordResetPanel({ signInEmail }: { signInEmail: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [email, setEmail] = useState("");
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const back = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (open && !outcome) (localAccountService ? back : input).current?.focus();
  }, [open, outcome]);

  if (!open) {
    return (
      <div style={{ textAlign: "right", marginTop: 8 }}>
        <button
          type="button"
          onClick={() => {
            setEmail(signInEmail.trim());
            setOpen(true);
          }}
          style={{ border: 0, background: "transparent", padding: 0, fontSize: 13, color: "#6b6357", cursor: "pointer" }}
        >
          {t("auth.forgot")}
        </button>
      </div>
    );
  }

  if (localAccountService) {
    return (
      <div className="ov-fade" data-reset-local style={{ marginTop: 12, background: "#faf7f1", borderRadius: 15, padding: 16 }}>
        <strong style={{ fontSize: 14.5 }}>{t("auth.reset_title")}</strong>
        <p style={{ margin: "8px 0 4px", fontSize: 13.5, color: "#3a352d" }}>{t("auth.reset_local")}</p>
        <p style={{ margin: 0, fontSize: 13, color: "#6b6357" }}>{t("auth.reset_unavailable_instead")}</p>
        <button ref={back} type="button" onClick={() => setOpen(false)} style={{ marginTop: 10, border: 0, background: "transparent", padding: 0, fontSize: 13.5, fontWeight: 600, color: "#5b5448", cursor: "pointer" }}>
          {t("auth.reset_back")}
        </button>
      </div>
    );
  }

  const send = async () => {
    if (sending || outcome) return;
    const trimmed = email.trim();
    if (!isEmailForm(trimmed)) {
      setError("auth.reset_err_email");
      return;
    }
    setSending(true);
    let ended: Outcome = "sent";
    if (isDesktop) {
      try {
        await requestPasswordReset(trimmed);
      } catch (failure) {
        if (isResetUnavailable(failure)) {
          ended = "unavailable";
        } else if (isResetNetworkFailure(failure)) {
          setError("auth.reset_err_network");
          setSending(false);
          return;
        }
      }
    }
    setSending(false);
    setOutcome(ended);
  };

  return (
    <div className="ov-fade" style={{ marginTop: 12, background: "#faf7f1", borderRadius: 15, padding: 16 }}>
      <strong style={{ fontSize: 14.5 }}>{t("auth.reset_title")}</strong>
      {outcome ? (
        <div role="status" data-reset-outcome={outcome}>
          <p style={{ margin: "8px 0 4px", fontSize: 13.5, color: "#3a352d" }}>
            {t(outcome === "sent" ? "auth.reset_sent" : "auth.reset_unavailable")}
          </p>
          <p style={{ margin: 0, fontSize: 13, color: "#6b6357" }}>
            {t(outcome === "sent" ? "auth.reset_open_web" : "auth.reset_unavailable_instead")}
          </p>
        </div>
      ) : (
        <>
          <p id="reset-hint" style={{ margin: "6px 0 8px", fontSize: 13, color: "#6b6357" }}>{t("auth.reset_hint")}</p>
          <input
            ref={input}
            className={error ? "ov-input ov-input-error" : "ov-input"}
            style={{ height: 46 }}
            type="email"
            autoComplete="email"
            aria-label={t("auth.email")}
            aria-describedby="reset-hint"
            aria-invalid={error !== null}
            value={email}
            onChange={(event) => {
              setEmail(event.target.value);
              setError(null);
            }}
            onKeyDown={(event) => event.key === "Enter" && void send()}
          />
          {error && (
            <p role="alert" style={{ margin: "8px 0 0", fontSize: 13, color: "#a42b1b" }}>
              {t(error)}
            </p>
          )}
          <div style={{ display: "flex", gap: 8, marginTop: 10 }}>
            <button type="button" className="ov-btn" disabled={sending} onClick={() => void send()} style={{ border: 0, borderRadius: 11, background: "#1a1714", color: "#fff", fontSize: 13.5, fontWeight: 600, padding: "9px 14px", cursor: "pointer" }}>
              {sending ? t("auth.reset_sending") : t("auth.reset_send")}
            </button>
            <button type="button" onClick={() => setOpen(false)} style={{ border: 0, background: "transparent", fontSize: 13.5, fontWeight: 600, color: "#5b5448", cursor: "pointer" }}>
              {t("auth.reset_cancel")}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
