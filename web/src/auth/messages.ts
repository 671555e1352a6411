// Failure texts of the account commands turned into what the sign-in, account and verification screens show:
// either a text key or, for short service texts, the text itself.
import { errorText } from "../bridge";
import verificationTexts from "../verify/verificationTexts.json";
import resetRefusal from "./passwordResetRefusal.json";

export type Message = { key: string } | { text: string };

export const MIN_PASSWORD_LENGTH = 8;

const EMAIL_FORM = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The e-mail form test: something, "@", something, ".", something, with no white space anywhere. */
export function isEmailForm(email: string): boolean {
  return EMAIL_FORM.test(email.trim());
}

/** The failure text without a leading "Error:" and the white space after it. */
export function stripErrorPrefix(error: unknown): string {
  return errorText(error).replace(/^Error:\s*/, "");
}

function shortText(text: string): boolean {
  return text.length >= 1 && text.length <= 119;
}

export function signInMessage(error: unknown): Message {
  const text = stripErrorPrefix(error);
  const lower = text.toLowerCase();
  if (lower.includes("invalid email or password")) return { key: "auth.err_invalid_credentials" };
  if (lower.includes("network")) return { key: "auth.err_network" };
  if (lower.includes("already has a") || lower.includes("device limit") || shortText(text)) return { text };
  return { key: "auth.err_generic" };
}

export function accountMessage(error: unknown): Message {
  const text = stripErrorPrefix(error);
  const lower = text.toLowerCase();
  if (lower.includes("already exists")) return { key: "auth.err_account_exists" };
  if (lower.includes("at least 8")) return { key: "auth.err_password_min" };
  if (lower.includes("network") || lower.includes("reach")) return { key: "auth.err_network" };
  if (shortText(text)) return { text };
  return { key: "auth.err_generic" };
}

/**
 * The text key for a failed verification or resend: the first rule of the shared table whose phrase the
 * lower-cased text holds. The local account service's own refusal texts are listed in the same table, and the
 * service's tests check that it sends exactly those.
 */
export function verifyMessageKey(error: unknown): string {
  const lower = stripErrorPrefix(error).toLowerCase();
  for (const { phrases, message } of verificationTexts.rules) {
    if (phrases.some((phrase) => lower.includes(phrase))) return message;
  }
  return verificationTexts.fallback;
}

/** The refusal of an account service that cannot reset passwords (the local one): no link was sent. */
export function isResetUnavailable(error: unknown): boolean {
  return stripErrorPrefix(error).trim() === resetRefusal.error;
}

/** A reset request failure that means the service could not be reached (every other failure reads as sent). */
export function isResetNetworkFailure(error: unknown): boolean {
  return /network|timeout|dns|connect/i.test(errorText(error));
}

export function messageText(message: Message | null, t: (key: string) => string): string {
  if (message === null) return "";
  return "key" in message ? t(message.key) : message.text;
}
