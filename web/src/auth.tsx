import { createContext, useContext } from "react";

export interface SignOutResult {
  ok: boolean;
  reason: string | null;
  unpaired?: boolean;
}

export interface AuthContextValue {
  email: string | null;
  userId: string | null;
  signOut: () => Promise<SignOutResult>;
  /**
   * Keeps the signed-in screens up while the account signs out meanwhile (an account deletion shows its outcome
   * first). The answered function lets the sign-out through; with `signedOut` true the account is known to be gone
   * even if no event said so.
   */
  holdSignOut: () => (signedOut: boolean) => void;
}

// Outside the gate nobody is signed in, and signing out has nothing to do.
export const AuthContext = createContext<AuthContextValue>({
  email: null,
  userId: null,
  signOut: async () => ({ ok: true, reason: null }),
  holdSignOut: () => () => undefined,
});

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}
