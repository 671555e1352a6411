// Shown with the sign-in and account forms when the account service cannot be reached (a local service that did
// not start, no network): what went wrong, and a button that tries again. Nothing while it answers, or when the
// desktop application cannot tell. `floating` lays it over the top of the window, for a screen whose form keeps
// its place.
import { useEffect, useState } from "react";
import { getAccountServiceStatus, isDesktop, type AccountServiceStatus } from "../bridge";
import { useT } from "../i18n";
import { useMounted } from "../mounted";

export function AccountServiceNotice({ floating = false }: { floating?: boolean }) {
  const t = useT();
  const [status, setStatus] = useState<AccountServiceStatus | null>(null);
  const [retrying, setRetrying] = useState(false);
  const mounted = useMounted();

  const ask = async (retry: boolean) => {
    try {
      const answer = await getAccountServiceStatus(retry);
      if (mounted.current) setStatus(answer);
    } catch {
      // An application that cannot tell shows the forms as they are.
    }
  };

  useEffect(() => {
    if (isDesktop) void ask(false);
  }, []);

  if (!status || status.reachable) return null;
  const retry = async () => {
    setRetrying(true);
    await ask(true);
    if (mounted.current) setRetrying(false);
  };
  return (
    <div role="status" data-account-service="unreachable" style={{ ...(floating ? floatingPlace : { margin: "0 0 16px" }), padding: "12px 14px", borderRadius: 12, background: "#fbeee9", border: "1px solid #e7c2b6", color: "#1a1714", textAlign: "left" }}>
      <p style={{ margin: 0, fontSize: 14, fontWeight: 700 }}>{t("verify.unreachable")}</p>
      <p style={{ margin: "4px 0 0", fontSize: 13, color: "#5b5448" }}>{t("verify.unreachable_why")}</p>
      {status.reason && (
        <p style={{ margin: "4px 0 0", fontSize: 12, color: "#5b5448", fontFamily: "ui-monospace, monospace", overflowWrap: "anywhere", maxHeight: 100, overflowY: "auto" }}>{status.reason}</p>
      )}
      <button type="button" className="ov-btn" disabled={retrying} onClick={() => void retry()} style={{ marginTop: 10, height: 34, padding: "0 14px", border: 0, borderRadius: 10, background: "#a42b1b", color: "#fff", fontSize: 13.5, fontWeight: 700, cursor: "pointer" }}>
        {retrying ? t("verify.retrying") : t("verify.retry")}
      </button>
    </div>
  );
}

const floatingPlace = {
  position: "fixed",
  top: 56,
  left: "50%",
  transform: "translateX(-50%)",
  width: "min(540px, 90vw)",
  zIndex: 40,
  boxShadow: "0 8px 24px #1a171422",
} as const;
