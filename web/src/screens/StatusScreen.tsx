import { useEffect, useState } from "react";
import { getAuthStatus, isDesktop, type AuthStatus } from "../bridge";

// A holding screen until the gate and the real screens arrive: shows what the backend says about the account.
export function StatusScreen() {
  const [status, setStatus] = useState<AuthStatus | null>(null);

  useEffect(() => {
    let live = true;
    void getAuthStatus().then((answer) => {
      if (live) setStatus(answer);
    });
    return () => {
      live = false;
    };
  }, []);

  let line = "Checking your account…";
  if (status) line = status.authenticated ? `Signed in as ${status.email ?? "your account"}` : "Not signed in";

  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 bg-[var(--canvas)] text-[var(--ink)]">
      <h1 className="font-serif text-4xl">Tallowen</h1>
      <p className="font-sans text-sm" role="status">
        {line}
      </p>
      {!isDesktop && <p className="font-sans text-xs opacity-60">Browser preview</p>}
    </main>
  );
}
