// The insights screen's refresh triggers: every 5 s, the window regaining focus, and every "session-event".
import { useEffect, useRef } from "react";
import { onSessionEvent } from "../bridge";

export const REFRESH_MS = 5_000;

export function useRefreshTriggers(run: () => void): void {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    let live = true;
    let unsubscribe: (() => void) | null = null;
    const fire = () => latest.current();
    const timer = setInterval(fire, REFRESH_MS);
    window.addEventListener("focus", fire);
    void onSessionEvent(fire).then((stop) => {
      if (live) unsubscribe = stop;
      else stop();
    });
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", fire);
      unsubscribe?.();
    };
  }, []);
}
