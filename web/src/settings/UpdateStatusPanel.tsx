// The update part of the General tab: the status badge or line, the version, what is ready or went wrong, and the
// button that checks now.
import type { UpdateStatus } from "../bridge";
import { fill, useT } from "../i18n";
import { choiceButton } from "./rows";
import { installerWords, installFailed, updateBadge, updateErrorKey, updateNotice } from "./updateStatus";

interface UpdateStatusPanelProps {
  status: UpdateStatus | null;
  checking: boolean;
  /** The running version as the status or the application tells it; "" when unknown. */
  current: string;
  onCheck: () => void;
}

export function UpdateStatusPanel({ status, checking, current, onCheck }: UpdateStatusPanelProps) {
  const t = useT();
  const updateLine = updateNotice(status);
  const badge = updateBadge(status, checking);
  const available = typeof status?.available === "string" ? status.available : null;
  return (
    <div className="set-update" style={{ padding: "16px 0" }}>
      <div style={{ display: "flex", alignItems: "center", gap: 10, flexWrap: "wrap" }}>
        {!updateLine && (
          <span className="set-update-badge" style={{ fontSize: 12, fontWeight: 650, padding: "3px 10px", borderRadius: 999, color: badge.colour, background: badge.background }}>
            {t(badge.key)}
          </span>
        )}
        <span style={{ fontSize: 13.5, color: "var(--ov-text-2)" }}>
          {t("settings.version")} {current || "—"}
        </span>
      </div>
      {updateLine ? (
        <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-muted)" }}>{t(updateLine)}</p>
      ) : (
        <>
          {available && status?.stage !== "error" && (
            <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{fill(t(status?.blocked_by_session ? "settings.updatewait" : "settings.updateready"), { v: available })}</p>
          )}
          {installFailed(status) ? (
            <>
              <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{t("settings.installfailed.line")}</p>
              <p className="set-update-error" style={{ margin: "8px 0 0", fontSize: 13, color: "#7a3f3f" }}>{installerWords(status)}</p>
            </>
          ) : (
            status?.stage === "error" && status.error && <p className="set-update-error" style={{ margin: "8px 0 0", fontSize: 13, color: "#7a3f3f" }}>{t(updateErrorKey(status.error))}</p>
          )}
          <p style={{ margin: "8px 0 10px", fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.autoupdatealways")}</p>
          <button type="button" className="set-check" disabled={checking} onClick={onCheck} style={{ ...choiceButton(false), opacity: checking ? 0.6 : 1, cursor: checking ? "default" : "pointer" }}>
            {checking ? t("settings.checking") : t("settings.checkupdates")}
          </button>
        </>
      )}
    </div>
  );
}
