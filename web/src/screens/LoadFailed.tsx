// What a screen shows in place of what it could not read from this computer: the fault, that nothing was
// changed, and a button that reads again (busy until that read has answered).
import { useState, type CSSProperties } from "react";
import { useMounted } from "../mounted";

interface LoadFailedProps {
  message: string;
  hint: string;
  retryLabel: string;
  onRetry: () => Promise<void>;
  /** Where the panel sits: the screen places it, the panel centres its content. */
  style?: CSSProperties;
}

export function LoadFailed({ message, hint, retryLabel, onRetry, style }: LoadFailedProps) {
  const [retrying, setRetrying] = useState(false);
  const mounted = useMounted();

  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    await onRetry();
    // A read that succeeded has replaced the panel.
    if (mounted.current) setRetrying(false);
  };

  return (
    <div data-load-failed role="alert" style={{ display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 6, padding: 24, textAlign: "center", ...style }}>
      <div style={{ fontSize: 15, fontWeight: 700 }}>{message}</div>
      <div style={{ fontSize: 13, color: "var(--ov-text-2)" }}>{hint}</div>
      <button
        type="button"
        data-action="retry-load"
        className="ov-btn"
        aria-busy={retrying || undefined}
        onClick={() => void retry()}
        style={{ marginTop: 10, border: "none", background: "var(--ov-ink)", color: "#fffefb", borderRadius: 999, padding: "8px 16px", fontSize: 13, fontWeight: 700, cursor: retrying ? "progress" : "pointer", opacity: retrying ? 0.6 : 1 }}
      >
        {retryLabel}
      </button>
    </div>
  );
}
