// The update status while the settings dialog is open: cleared at each opening, then the answer and every event;
// a check asked for by hand, one at a time.
import { useEffect, useState } from "react";
import { useMounted } from "../mounted";
import { checkForUpdates, getAppVersion, getUpdateStatus, onUpdateEvent, type UpdateStatus } from "../bridge";

export function useUpdateStatus(open: boolean) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const live = useMounted();


  useEffect(() => {
    if (!open) return;
    setStatus(null);
    let current = true;
    let stop: (() => void) | null = null;
    void getUpdateStatus().then((answer) => current && setStatus(answer));
    void getAppVersion().then((value) => current && setVersion(value));
    void onUpdateEvent((payload) => {
      if (current && typeof payload === "object" && payload !== null) setStatus(payload as UpdateStatus);
    }).then((unsubscribe) => (current ? (stop = unsubscribe) : unsubscribe()));
    return () => {
      current = false;
      stop?.();
    };
  }, [open]);

  const runCheck = async () => {
    if (checking) return;
    setChecking(true);
    const answer = await checkForUpdates();
    if (!live.current) return;
    setStatus(answer);
    setChecking(false);
  };

  return { status, version, checking, runCheck };
}
