// The onboarding step "verify": six digit boxes for the code the account service e-mailed, a resend at most
// once a minute, and the way back to sign in with another address. A service on this computer sends no e-mail:
// the step then says where the code is instead, from its first paint.
import { useEffect, useRef, useState } from "react";
import { getAuthStatus, isDesktop, localAccountService, requestEmailVerification, verifyEmail } from "../bridge";
import { verifyMessageKey } from "../auth/messages";
import { focusIfUnclaimed } from "../dialog";
import { primaryButton } from "../auth/AccountStep";
import { fill, useT } from "../i18n";
import { useMounted } from "../mounted";
import { onboardingStore } from "../onboarding/store";
import type { StepProps } from "../onboarding/steps";

export const CODE_LENGTH = 6;
export const RESEND_COOLDOWN_MS = 60_000;
const CLOCK_MS = 500;

const emptyDigits = (): string[] => Array.from({ length: CODE_LENGTH }, () => "");

// The command that prints the code of a service on this computer, set apart where a text names it.
const CODE_COMMAND = "tallowen-account-service --last-code";

function withCommand(text: string): React.ReactNode {
  const at = text.indexOf(CODE_COMMAND);
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <code style={{ fontFamily: "ui-monospace, monospace", fontSize: "0.95em", whiteSpace: "nowrap", color: "#1a1714", background: "#efe8dc", borderRadius: 4, padding: "1px 4px" }}>{CODE_COMMAND}</code>
      {text.slice(at + CODE_COMMAND.length)}
    </>
  );
}

/** Seconds left of the cooldown. */
export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

/**
 * The boxes after `text` arrived in box i: a whole code (six digits or more) replaces the whole entry from the
 * first box, wherever it was typed or pasted; fewer digits fill box i and the boxes after it. `typed` is how
 * many boxes were written, from box i (from the first box for a whole code).
 */
export function enterDigits(digits: string[], index: number, text: string): { digits: string[]; start: number; typed: number } {
  const found = text.replace(/\D/g, "");
  if (found.length >= CODE_LENGTH) return { digits: [...found.slice(0, CODE_LENGTH)], start: 0, typed: CODE_LENGTH };
  const next = [...digits];
  let count = 0;
  for (const digit of found) {
    if (index + count >= CODE_LENGTH) break;
    next[index + count] = digit;
    count += 1;
  }
  return { digits: next, start: index, typed: count };
}

/** What a change of box i brought: the typed characters alone, or the box's whole new value otherwise. */
function arrived(event: React.ChangeEvent<HTMLInputElement>): { text: string; typedOnly: boolean } {
  const native = event.nativeEvent as Partial<InputEvent>;
  if (native.inputType === "insertText" && typeof native.data === "string") return { text: native.data, typedOnly: true };
  return { text: event.target.value, typedOnly: false };
}

export function VerifyEmailStep({ active, onAdvance, onExit }: StepProps) {
  const t = useT();
  const [digits, setDigits] = useState<string[]>(emptyDigits);
  const [email, setEmail] = useState<string | null>(null);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [noticeKey, setNoticeKey] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [resending, setResending] = useState(false);
  const [networkError, setNetworkError] = useState(false);
  const [exhausted, setExhausted] = useState(false);
  const [deadline, setDeadline] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  const mounted = useMounted();
  const busy = useRef(false);
  // Set when a refusal emptied the boxes: the first box takes the focus once they are enabled again.
  const focusFirstBox = useRef(false);

  useEffect(() => {
    if (!active) return;
    const focus = setTimeout(() => focusIfUnclaimed(boxes.current[0]), 420);
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    const start = Date.now();
    setNow(start);
    setDeadline((current) => (current === 0 ? start + RESEND_COOLDOWN_MS : current));
    let live = true;
    if (isDesktop) void getAuthStatus().then((status) => live && setEmail(status.email));
    return () => {
      live = false;
      clearTimeout(focus);
      clearInterval(clock);
    };
  }, [active]);

  useEffect(() => {
    if (verifying || !focusFirstBox.current) return;
    focusFirstBox.current = false;
    boxes.current[0]?.focus();
  }, [verifying]);

  const fail = (error: unknown) => {
    const key = verifyMessageKey(error);
    setErrorKey(key);
    return key;
  };

  const submit = async (code: string[]) => {
    const joined = code.join("");
    if (!active || busy.current || !/^\d{6}$/.test(joined)) return;
    if (!isDesktop) {
      onAdvance();
      return;
    }
    busy.current = true;
    setErrorKey(null);
    setNoticeKey(null);
    setVerifying(true);
    try {
      await verifyEmail(joined);
      if (!mounted.current) return;
      onboardingStore.getState().clearUnverified();
      onAdvance();
    } catch (error) {
      if (!mounted.current) return;
      busy.current = false;
      setVerifying(false);
      const key = fail(error);
      const network = key === "verify.err_network";
      setNetworkError(network);
      if (key === "verify.err_exhausted") setExhausted(true);
      // A refused code is typed afresh from the first box; after a network failure the same code is sent again.
      if (!network) {
        setDigits(emptyDigits());
        focusFirstBox.current = true;
      }
    }
  };

  const resend = async () => {
    if (!active || resending || secondsLeft(deadline, Date.now()) > 0 || !isDesktop) return;
    setErrorKey(null);
    setNoticeKey(null);
    setResending(true);
    try {
      const result = ((await requestEmailVerification()) ?? {}) as { alreadyVerified?: unknown; email?: unknown };
      if (!mounted.current) return;
      if (result.alreadyVerified === true) {
        onboardingStore.getState().clearUnverified();
        onAdvance();
        return;
      }
      if (typeof result.email === "string") setEmail(result.email);
      setNoticeKey(localAccountService ? "verify.local_resent" : "verify.resent");
      setExhausted(false);
      setNetworkError(false);
      setDigits(emptyDigits());
      setDeadline(Date.now() + RESEND_COOLDOWN_MS);
      boxes.current[0]?.focus();
    } catch (error) {
      if (!mounted.current) return;
      if (fail(error) === "verify.err_throttled") setDeadline(Date.now() + RESEND_COOLDOWN_MS);
    } finally {
      if (mounted.current) setResending(false);
    }
  };

  // Typing into a box replaces its digit; text without a digit empties the box unless it was typed over a digit.
  const enter = (index: number, text: string, typedOnly: boolean) => {
    const { digits: next, start, typed } = enterDigits(digits, index, text);
    if (typed === 0) {
      if (!typedOnly) setDigits(next.map((digit, i) => (i === index ? "" : digit)));
      return;
    }
    setDigits(next);
    setErrorKey(null);
    boxes.current[Math.min(start + typed, CODE_LENGTH - 1)]?.focus();
    if (next.every((digit) => digit !== "")) void submit(next);
  };

  const key = (index: number, event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Backspace" && digits[index] === "" && index > 0) {
      event.preventDefault();
      setDigits((current) => current.map((digit, i) => (i === index - 1 ? "" : digit)));
      boxes.current[index - 1]?.focus();
    } else if (event.key === "Enter") {
      void submit(digits);
    }
  };

  const left = secondsLeft(deadline, now);
  const complete = digits.every((digit) => digit !== "");
  let info = t(localAccountService ? "verify.local_where" : "verify.spam");
  if (networkError) info = t(localAccountService ? "verify.local_still_valid" : "verify.still_valid");
  else if (noticeKey) info = t(noticeKey);
  const subtitle = localAccountService
    ? email ? fill(t("verify.local_sub"), { email }) : t("verify.local_sub_nomail")
    : email ? fill(t("verify.sub"), { email }) : t("verify.sub_nomail");
  let resendLabel = t("verify.resend");
  if (resending) resendLabel = t("verify.resending");
  else if (left > 0) resendLabel = fill(t("verify.resend_wait"), { s: left });

  return (
    <div data-step="verify" style={{ width: 460, maxWidth: "100%" }}>
      <h1 style={{ margin: 0, fontSize: 25, fontWeight: 800 }}>{t(localAccountService ? "verify.local_title" : "verify.title")}</h1>
      <p style={{ margin: "8px 0 22px", fontSize: 15, color: "#5b5448" }}>{subtitle}</p>
      <div role="group" aria-label={t("verify.code_aria")} style={{ display: "flex", gap: 10, justifyContent: "center" }}>
        {digits.map((digit, index) => (
          <input
            key={index}
            ref={(element) => {
              boxes.current[index] = element;
            }}
            className="ov-input"
            style={{ width: 54, height: 64, padding: 0, fontSize: 26, fontWeight: 700, textAlign: "center", background: "#fff", borderWidth: 1.5 }}
            inputMode="numeric"
            maxLength={CODE_LENGTH}
            autoComplete={index === 0 ? "one-time-code" : "off"}
            aria-label={fill(t("verify.digit_aria"), { n: index + 1 })}
            disabled={verifying}
            value={digit}
            onChange={(event) => {
              const { text, typedOnly } = arrived(event);
              enter(index, text, typedOnly);
            }}
            onPaste={(event) => {
              event.preventDefault();
              enter(index, event.clipboardData.getData("text"), true);
            }}
            onKeyDown={(event) => key(index, event)}
          />
        ))}
      </div>
      <p role="alert" style={{ minHeight: 20, margin: "12px 0 0", fontSize: 13.5, color: "#a42b1b", textAlign: "center" }}>
        {errorKey ? t(errorKey) : ""}
      </p>
      <p style={{ margin: "4px 0 0", fontSize: 13, color: "#8a8175", textAlign: "center" }}>{withCommand(info)}</p>
      <div style={{ textAlign: "center", marginTop: 8 }}>
        <button
          type="button"
          disabled={!active || resending || left > 0}
          onClick={() => void resend()}
          style={{ border: 0, background: "transparent", fontSize: 13.5, cursor: "pointer", fontWeight: exhausted ? 700 : 500, color: left > 0 ? "#c4bbac" : exhausted ? "#e07856" : "#8a8175" }}
        >
          {resendLabel}
        </button>
      </div>
      <button type="button" className="ov-btn" disabled={!active || verifying || !complete} onClick={() => void submit(digits)} style={{ ...primaryButton, opacity: complete ? 1 : 0.55 }}>
        {verifying ? t("verify.confirming") : t("verify.confirm")}
      </button>
      {onExit && (
        <div style={{ textAlign: "center", marginTop: 12 }}>
          <button type="button" disabled={verifying} onClick={onExit} style={{ border: 0, background: "transparent", fontSize: 13.5, color: "#5b5448", textDecoration: "underline", cursor: "pointer" }}>
            {t("verify.use_another")}
          </button>
        </div>
      )}
    </div>
  );
}
