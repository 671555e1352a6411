// The onboarding step "account": creates the account with an e-mail address and a password. A new account is
// always treated as unverified until its code is confirmed.
import { useEffect, useRef, useState } from "react";
import { authRegister, isDesktop, openExternal } from "../bridge";
import { focusIfUnclaimed } from "../dialog";
import { fill, useT } from "../i18n";
import { PRIVACY_URL, TERMS_URL } from "../links";
import { useMounted } from "../mounted";
import { onboardingStore } from "../onboarding/store";
import type { StepProps } from "../onboarding/steps";
import { accountMessage, isEmailForm, messageText, MIN_PASSWORD_LENGTH, type Message } from "./messages";
import { AccountServiceNotice } from "../verify/AccountServiceNotice";

export function AccountStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState(false);
  const emailInput = useRef<HTMLInputElement>(null);
  const mounted = useMounted();

  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => focusIfUnclaimed(emailInput.current), 420);
    return () => clearTimeout(timer);
  }, [active]);

  const submit = async () => {
    if (!active || busy) return;
    const trimmed = email.trim();
    if (!isEmailForm(trimmed)) {
      setMessage({ key: "onboarding.account.err_email" });
      emailInput.current?.focus();
      return;
    }
    if (password.length < MIN_PASSWORD_LENGTH) {
      setMessage({ key: "auth.err_password_min" });
      return;
    }
    setBusy(true);
    setMessage(null);
    if (!isDesktop) {
      onAdvance();
      return;
    }
    const store = onboardingStore.getState();
    const snapshot = store.snapshot();
    try {
      const record = ((await authRegister(trimmed, password)) ?? {}) as { id?: unknown };
      const id = typeof record.id === "string" ? record.id : "";
      const current = onboardingStore.getState();
      current.restore(snapshot);
      current.bindOwner(id);
      current.markUnverified(id);
      onAdvance();
    } catch (error) {
      if (!mounted.current) return;
      setBusy(false);
      setMessage(accountMessage(error));
    }
  };

  const edit = (setter: (value: string) => void) => (event: React.ChangeEvent<HTMLInputElement>) => {
    setter(event.target.value);
    setMessage(null);
  };
  const onEnter = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") void submit();
  };
  const link = (url: string) => () => {
    if (active) void openExternal(url);
  };

  return (
    <div data-step="account" style={{ width: 460, maxWidth: "100%" }}>
      <h1 style={{ margin: 0, fontSize: 25, fontWeight: 800 }}>{t("onboarding.account.title")}</h1>
      <p style={{ margin: "8px 0 22px", fontSize: 15, color: "#5b5448" }}>{t("onboarding.account.sub")}</p>
      <AccountServiceNotice floating />
      <input ref={emailInput} className="ov-input" type="email" autoComplete="email" spellCheck={false} aria-label={t("auth.email")} placeholder={t("auth.email_placeholder")} value={email} readOnly={busy} onChange={edit(setEmail)} onKeyDown={onEnter} />
      <input
        className="ov-input"
        style={{ marginTop: 12 }}
        type="password"
        autoComplete="new-password"
        aria-label={t("auth.password")}
        placeholder={fill(t("onboarding.account.password_placeholder"), { n: MIN_PASSWORD_LENGTH })}
        value={password}
        readOnly={busy}
        onChange={edit(setPassword)}
        onKeyDown={onEnter}
      />
      <p role="alert" style={{ minHeight: 20, margin: "10px 0 0", fontSize: 13.5, color: "#a42b1b" }}>
        {messageText(message, t)}
      </p>
      <button type="button" className="ov-btn" disabled={!active || busy} onClick={() => void submit()} style={primaryButton}>
        {busy ? t("onboarding.account.cta_busy") : t("onboarding.account.cta")}
      </button>
      <p style={{ margin: "12px 0 0", fontSize: 11.5, color: "#6b6357", textAlign: "center" }}>
        {t("onboarding.account.consent_pre")}
        <button type="button" onClick={link(TERMS_URL)} style={inlineLink}>
          {t("onboarding.account.terms")}
        </button>
        {t("onboarding.account.consent_mid")}
        <button type="button" onClick={link(PRIVACY_URL)} style={inlineLink}>
          {t("onboarding.account.privacy")}
        </button>
        {t("onboarding.account.consent_post")}
      </p>
    </div>
  );
}

export const primaryButton = {
  marginTop: 14,
  width: "100%",
  height: 54,
  border: 0,
  borderRadius: 14,
  background: "#1a1714",
  color: "#fff",
  fontSize: 16,
  fontWeight: 700,
  cursor: "pointer",
} as const;

const inlineLink = {
  border: 0,
  background: "transparent",
  padding: 0,
  font: "inherit",
  color: "#6b6357",
  textDecoration: "underline",
  cursor: "pointer",
} as const;
