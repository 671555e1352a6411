import { describe, expect, it } from "vitest";
import { accountMessage, isEmailForm, isResetNetworkFailure, signInMessage, verifyMessageKey } from "./messages";
import verificationTexts from "../verify/verificationTexts.json";
import { EN, FR } from "../i18n/tables";

const long = "x".repeat(150);

describe("sign-in failures", () => {
  it.each([
    ["Invalid email or password.", { key: "auth.err_invalid_credentials" }],
    ["Error: Invalid EMAIL or password", { key: "auth.err_invalid_credentials" }],
    ["network error: connection refused", { key: "auth.err_network" }],
    [`This account already has a ${long}`, { text: `This account already has a ${long}` }],
    [`device limit reached ${long}`, { text: `device limit reached ${long}` }],
    ["Error:   Your account is locked.", { text: "Your account is locked." }],
    [long, { key: "auth.err_generic" }],
    ["", { key: "auth.err_generic" }],
  ])("%s", (error, message) => {
    expect(signInMessage(error)).toEqual(message);
  });
});

describe("account creation failures", () => {
  it.each([
    ["An account with this email already exists.", { key: "auth.err_account_exists" }],
    ["Password must be at least 8 characters", { key: "auth.err_password_min" }],
    ["could not reach the service", { key: "auth.err_network" }],
    ["Error: Network down", { key: "auth.err_network" }],
    ["Email is not allowed.", { text: "Email is not allowed." }],
    [long, { key: "auth.err_generic" }],
  ])("%s", (error, message) => {
    expect(accountMessage(error)).toEqual(message);
  });
});

describe("verification failures", () => {
  it.each([
    ["verification_attempts_exhausted", "verify.err_exhausted"],
    ["Too many attempts, and incorrect or expired", "verify.err_exhausted"],
    ["Error: verification_code_invalid", "verify.err_invalid"],
    ["Invalid or expired code.", "verify.err_generic"],
    ["The code is incorrect or expired", "verify.err_invalid"],
    ["HTTP 429", "verify.err_throttled"],
    ["Too Many Requests", "verify.err_throttled"],
    ["request timed out", "verify.err_network"],
    ["could not reach host", "verify.err_network"],
    ["unauthorized", "verify.err_signed_out"],
    ["not signed in", "verify.err_signed_out"],
    ["boom", "verify.err_generic"],
  ])("%s", (error, key) => {
    expect(verifyMessageKey(error)).toBe(key);
  });
});

// The local account service's refusals, as its own tests check it sends them, read as the table says.
describe("the account service's verification refusals", () => {
  it.each(verificationTexts.serviceRefusals.map((refusal) => [refusal.when, refusal.text, refusal.message]))(
    "%s: %j shows %s",
    (_when, text, message) => {
      expect(verifyMessageKey(text)).toBe(message);
      expect(verifyMessageKey(`Error: ${text}`)).toBe(message);
    },
  );

  it("covers a wrong code and too many attempts, and every message has both languages", () => {
    const messages = new Set(verificationTexts.serviceRefusals.map((refusal) => refusal.message));
    expect(messages).toEqual(new Set(["verify.err_invalid", "verify.err_exhausted"]));
    for (const key of [...verificationTexts.rules.map((rule) => rule.message), verificationTexts.fallback]) {
      expect(EN[key], key).toBeTruthy();
      expect(FR[key], key).toBeTruthy();
    }
  });
});

describe("e-mail form", () => {
  it.each([
    ["a@b.c", true],
    ["  ada@example.org  ", true],
    ["ada@example", false],
    ["ada @example.org", false],
    ["ada@exa mple.org", false],
    ["@example.org", false],
    ["ada@.", false],
    ["", false],
  ])("%s", (email, valid) => {
    expect(isEmailForm(email)).toBe(valid);
  });

  it("only an unreachable service counts as a failed reset request", () => {
    expect(isResetNetworkFailure("DNS lookup failed")).toBe(true);
    expect(isResetNetworkFailure("Connect timeout")).toBe(true);
    expect(isResetNetworkFailure("No account with this address")).toBe(false);
  });
});
