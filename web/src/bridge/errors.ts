// Failure texts as the screens test them. A backend rejection is its raw text; an error the front end
// raises itself reads "Error: " followed by its code.

export function errorText(error: unknown): string {
  return String(error);
}

const SIGNED_OUT = /unauthorized|not_authenticated|not signed in/;

export function isSignedOutError(error: unknown): boolean {
  return SIGNED_OUT.test(errorText(error));
}

export function isEmailNotVerifiedError(error: unknown): boolean {
  return errorText(error).includes("email_not_verified");
}

export function isLockedInError(error: unknown): boolean {
  return errorText(error).includes("locked_in");
}

/** An update failure as it is shown: without a leading "Error:" and the spaces after it. */
export function updateErrorText(error: unknown): string {
  return errorText(error).replace(/^Error:\s*/, "");
}
