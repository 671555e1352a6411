// The session lock: true while any session is active and not completed. Refreshed at mount, on every
// "session-event" and every 10 s; the home screen may also set it.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktop, listSessionsOrEmpty, onSessionEvent, type SessionView } from "../bridge";

export interface SessionLock {
  locked: boolean;
  setLocked: (locked: boolean) => void;
  refresh: () => void;
}

export const LOCK_REFRESH_MS = 10_000;

export const SessionLockContext = createContext<SessionLock>({
  locked: false,
  setLocked: () => undefined,
  refresh: () => undefined,
});

export function useSessionLock(): SessionLock {
  return useContext(SessionLockContext);
}

export function anySessionRunning(sessions: SessionView[]): boolean {
  return sessions.some((session) => session?.active === true && session.phase !== "completed");
}

export function SessionLockProvider({ children }: { children: ReactNode }) {
  const [locked, setLocked] = useState(false);

  const refresh = useCallback(() => {
    if (!isDesktop) return;
    void listSessionsOrEmpty().then((sessions) => setLocked(anySessionRunning(sessions)));
  }, []);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let unsubscribe: (() => void) | null = null;
    refresh();
    void onSessionEvent(() => refresh()).then((stop) => {
      if (live) unsubscribe = stop;
      else stop();
    });
    const timer = setInterval(refresh, LOCK_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
      unsubscribe?.();
    };
  }, [refresh]);

  const value = useMemo(() => ({ locked, setLocked, refresh }), [locked, refresh]);
  return <SessionLockContext.Provider value={value}>{children}</SessionLockContext.Provider>;
}
