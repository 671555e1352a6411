// The sign-in screen of a signed-out user: language pill, e-mail and password, the reset panel, and the way
// to create an account (the onboarding flow).
import { useEffect, useState } from "react";
import { authLogin, getAppVersion, isDesktop } from "../bridge";
import { LANGUAGES, setLanguage, useLanguage, useT } from "../i18n";
import { onboardingStore } from "../onboarding/store";
import { EyeIcon, PadlockIcon } from "../shell/icons";
import { dragOnPress, HelpButton, WindowControls } from "../shell/WindowControls";
import { messageText, signInMessage, type Message } from "./messages";
import { PasswordResetPanel } from "./PasswordResetPanel";
import { AccountServiceNotice } from "../verify/AccountServiceNotice";

// Not among the shared texts: the eye button's labels, by language.
const VISIBILITY = {
  en: { show: "Show password", hide: "Hide password" },
  fr: { show: "Afficher le mot de passe", hide: "Masquer le mot de passe" },
} as const;

interface AccountRecord {
  id?: unknown;
  email?: unknown;
  emailVerified?: unknown;
}

export function SignInScreen({ onAuthed, onCreateAccount }: { onAuthed: (email: string, userId: string) => void; onCreateAccount: () => void }) {
  const t = useT();
  const language = useLanguage();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void getAppVersion().then((value) => live && setVersion(value));
    return () => {
      live = false;
    };
  }, []);

  const submit = async () => {
    if (busy) return;
    const trimmed = email.trim();
    if (trimmed === "" || password === "") {
      setMessage({ key: "auth.err_enter_credentials" });
      return;
    }
    if (!isDesktop) {
      onAuthed(trimmed, "preview-user");
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      const record = ((await authLogin(trimmed, password)) ?? {}) as AccountRecord;
      const id = typeof record.id === "string" ? record.id : "";
      if (record.emailVerified === false) onboardingStore.getState().markUnverified(id);
      else onboardingStore.getState().clearUnverified();
      onAuthed(typeof record.email === "string" ? record.email : trimmed, id);
    } catch (error) {
      setMessage(signInMessage(error));
      setBusy(false);
    }
  };

  const edit = (setter: (value: string) => void) => (event: React.ChangeEvent<HTMLInputElement>) => {
    setter(event.target.value);
    setMessage(null);
  };
  const onEnter = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") void submit();
  };
  const blank = email.trim() === "" || password === "";
  const inputStyle = { opacity: busy ? 0.6 : 1 };

  return (
    <div data-screen="sign-in" style={{ position: "relative", width: "100vw", height: "100vh", background: "#efeae0", color: "#1a1714", display: "flex", flexDirection: "column" }}>
      <header onMouseDown={dragOnPress} style={{ height: 52, flex: "0 0 52px", display: "flex", alignItems: "center", justifyContent: "space-between", padding: "0 10px 0 14px" }}>
        <div role="group" aria-label={t("auth.language")} style={{ display: "flex", gap: 2, background: "#e7e1d6", borderRadius: 999, padding: 3 }}>
          {LANGUAGES.map(({ code }) => (
            <button
              key={code}
              type="button"
              data-lang={code}
              aria-pressed={language === code}
              onClick={() => setLanguage(code)}
              style={{ border: 0, borderRadius: 999, padding: "4px 11px", fontSize: 12, fontWeight: 700, cursor: "pointer", background: language === code ? "#fff" : "transparent", color: "#1a1714", boxShadow: language === code ? "var(--shadow-xs)" : "none" }}
            >
              {code.toUpperCase()}
            </button>
          ))}
        </div>
        <div style={{ display: "flex", alignItems: "center", gap: 4 }}>
          <HelpButton />
          <WindowControls />
        </div>
      </header>
      <main className="ov-scroll" onMouseDown={dragOnPress} style={{ flex: 1, padding: "16px 40px 24px", display: "flex", alignItems: "center", justifyContent: "center" }}>
        <div onMouseDown={dragOnPress} style={{ width: "100%", maxWidth: 1060, display: "flex", flexWrap: "wrap", gap: "4px 60px", justifyContent: "center", alignItems: "center" }}>
          <section style={{ flex: "1 1 360px", maxWidth: 500, textAlign: "center" }}>
            <div style={{ display: "inline-flex", alignItems: "center", gap: 8, color: "#a42b1b" }}>
              <PadlockIcon size={22} />
              <span style={{ fontSize: 19, fontWeight: 700, color: "#1a1714" }}>
                Tallo<span style={{ color: "#a42b1b" }}>wen</span>
              </span>
            </div>
            <h1 style={{ margin: "26px 0 8px", fontSize: 34, fontWeight: 700, letterSpacing: "-0.02em" }}>{t("auth.brand_title")}</h1>
            <p style={{ margin: 0, fontSize: 15, color: MUTED }}>{t("auth.subtitle_login")}</p>
          </section>
          <section style={{ flex: "1 1 360px", maxWidth: 420 }}>
            <AccountServiceNotice />
            <label style={labelStyle} htmlFor="sign-in-email">
              {t("auth.email")}
            </label>
            <input id="sign-in-email" className="ov-input" type="email" autoComplete="email" spellCheck={false} placeholder={t("auth.email_placeholder")} value={email} readOnly={busy} style={inputStyle} onChange={edit(setEmail)} onKeyDown={onEnter} />
            <label style={{ ...labelStyle, marginTop: 16 }} htmlFor="sign-in-password">
              {t("auth.password")}
            </label>
            <div style={{ position: "relative" }}>
              <input id="sign-in-password" className="ov-input" type={shown ? "text" : "password"} autoComplete="current-password" placeholder={t("auth.password_placeholder_login")} value={password} readOnly={busy} style={{ ...inputStyle, paddingRight: 52 }} onChange={edit(setPassword)} onKeyDown={onEnter} />
              <button
                type="button"
                aria-pressed={shown}
                aria-label={shown ? VISIBILITY[language].hide : VISIBILITY[language].show}
                onClick={() => setShown((value) => !value)}
                style={{ position: "absolute", right: 4, top: 4, width: 44, height: 44, border: 0, background: "transparent", color: "#7a7164", cursor: "pointer", display: "inline-flex", alignItems: "center", justifyContent: "center" }}
              >
                <EyeIcon open={!shown} />
              </button>
            </div>
            <PasswordResetPanel signInEmail={email} />
            {message && (
              <p role="alert" className="ov-fade" style={{ margin: "12px 0 0", fontSize: 13.5, color: "#a42b1b", textAlign: "center" }}>
                {messageText(message, t)}
              </p>
            )}
            <button
              type="button"
              className="ov-btn"
              disabled={busy}
              onClick={() => void submit()}
              style={{ marginTop: 16, width: "100%", height: 54, border: 0, borderRadius: 14, background: blank ? "#b8503e" : "#a42b1b", color: "#fff", fontSize: 17, fontWeight: 700, display: "flex", alignItems: "center", justifyContent: "center", gap: 8, cursor: "pointer" }}
            >
              {busy ? <span className="ov-spin" style={{ width: 16, height: 16, borderRadius: 999, border: "2px solid #ffffff66", borderTopColor: "#fff" }} /> : <PadlockIcon size={17} />}
              {busy ? t("auth.please_wait") : t("auth.sign_in")}
            </button>
            <p style={{ margin: "18px 0 6px", textAlign: "center", fontSize: 14, color: "#5b5448" }}>
              {t("auth.new_here")}{" "}
              <button type="button" onClick={onCreateAccount} style={{ border: 0, background: "transparent", padding: 0, color: "#a42b1b", fontWeight: 700, fontSize: 14, cursor: "pointer" }}>
                {t("auth.create_one")}
              </button>
            </p>
            <p style={{ margin: 0, textAlign: "center", fontSize: 12, color: MUTED }}>{t("auth.footer_login")}</p>
          </section>
        </div>
      </main>
      {version && (
        <footer style={{ position: "absolute", left: 14, bottom: 10, fontSize: 11, fontWeight: 600, color: "#6b6357" }}>
          v{version}
        </footer>
      )}
    </div>
  );
}

// Secondary text on the screen's paper, readable at 4.5:1 or more.
const MUTED = "#6b6357";

const labelStyle = {
  display: "block",
  margin: "0 0 6px",
  fontSize: 11,
  fontWeight: 700,
  textTransform: "uppercase",
  letterSpacing: "0.06em",
  color: MUTED,
} as const;
