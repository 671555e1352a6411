import { describe, expect, it } from "vitest";
import { isEmailNotVerifiedError, isLockedInError, isSignedOutError, updateErrorText } from "./errors";

describe("error tests", () => {
  it.each([
    { error: "unauthorized", signedOut: true, emailNotVerified: false, lockedIn: false },
    { error: new Error("not_authenticated"), signedOut: true, emailNotVerified: false, lockedIn: false },
    { error: "not signed in", signedOut: true, emailNotVerified: false, lockedIn: false },
    { error: "Unauthorized", signedOut: false, emailNotVerified: false, lockedIn: false },
    { error: "email_not_verified", signedOut: false, emailNotVerified: true, lockedIn: false },
    { error: "start refused: locked_in", signedOut: false, emailNotVerified: false, lockedIn: true },
    { error: "network error: timed out", signedOut: false, emailNotVerified: false, lockedIn: false },
  ])("$error", ({ error, signedOut, emailNotVerified, lockedIn }) => {
    expect(isSignedOutError(error)).toBe(signedOut);
    expect(isEmailNotVerifiedError(error)).toBe(emailNotVerified);
    expect(isLockedInError(error)).toBe(lockedIn);
  });

  it.each([
    { error: "Error:   feed unreachable", shown: "feed unreachable" },
    { error: new Error("signature mismatch"), shown: "signature mismatch" },
    { error: "download failed: Error: disk full", shown: "download failed: Error: disk full" },
  ])("update error $shown", ({ error, shown }) => {
    expect(updateErrorText(error)).toBe(shown);
  });
});
