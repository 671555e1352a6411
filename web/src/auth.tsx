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
}

// Outside the gate nobody is signed in, and signing out has nothing to do.
export const AuthContext = createContext<AuthContextValue>({
  email: null,
  userId: null,
  signOut: async () => ({ ok: true, reason: null }),
});

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}
