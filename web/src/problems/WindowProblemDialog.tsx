// Tells the user once what happened to the local data (and what of it was kept): shown over whatever screen is up
// (the sign-in screen too, as a fresh database may mean signing in again) until the user dismisses it, one notice
// at a time.
import { useCallback, useEffect, useState, type CSSProperties } from "react";
import { isDesktop, listenEvent } from "../bridge";
import { DialogFrame } from "../dialog";
import { fill, usePlural, useT } from "../i18n";
import { dismissWindowProblem, listWindowProblems, WINDOW_PROBLEM_EVENT, type WindowProblem } from "./windowProblems";

export function WindowProblemDialog() {
  const t = useT();
  const plural = usePlural();
  const [problems, setProblems] = useState<WindowProblem[]>([]);

  const reload = useCallback(async () => {
    try {
      setProblems(await listWindowProblems());
    } catch {
      // Nothing to show when the backend cannot answer.
    }
  }, []);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let stop: (() => void) | null = null;
    listenEvent(WINDOW_PROBLEM_EVENT, () => void reload())
      .then((unsubscribe) => {
        if (live) stop = unsubscribe;
        else unsubscribe();
      })
      .catch(() => undefined)
      .finally(() => {
        if (live) void reload();
      });
    return () => {
      live = false;
      stop?.();
    };
  }, [reload]);

  const head = problems[0];
  if (!head) return null;

  const dismiss = () => {
    setProblems((current) => current.slice(1));
    void dismissWindowProblem(head.kind).catch(() => undefined);
  };
  const title =
    head.kind === "database_reset"
      ? t("problems.database_title")
      : head.kind === "database_unavailable"
        ? t("problems.unavailable_title")
        : head.kind === "sessions_not_saved"
          ? t("problems.sessions_title")
          : head.kind === "browser_restart"
            ? t("problems.browser_title")
            : t("problems.unwatched_title");

  return (
    <DialogFrame onClose={dismiss} layer={400} portal label={title} marks={{ "data-testid": "window-problem" }} panelStyle={card}>
      <h2 style={heading}>{title}</h2>
      {head.kind === "database_reset" ? (
        <>
          <p style={line}>{fill(t("problems.database_body"), { reason: head.reason })}</p>
          {head.kept === null ? null : head.kept.sessions + head.kept.values === 0 ? (
            <p style={line}>{t("problems.database_kept_none")}</p>
          ) : (
            <p style={line}>
              {fill(t("problems.database_kept"), {
                sessions: plural("problems.kept_sessions", head.kept.sessions),
                values: plural("problems.kept_values", head.kept.values),
              })}
            </p>
          )}
          {head.file ? <p style={fileLine}>{fill(t("problems.database_file"), { file: head.file })}</p> : null}
        </>
      ) : head.kind === "database_unavailable" ? (
        <>
          <p style={line}>{fill(t(head.inUse ? "problems.in_use_body" : "problems.unavailable_body"), { reason: head.reason })}</p>
          <p style={fileLine}>{fill(t(head.inUse ? "problems.in_use_file" : "problems.unavailable_file"), { file: head.file })}</p>
        </>
      ) : head.kind === "sessions_not_saved" ? (
        <p style={line}>{fill(t("problems.sessions_body"), { error: head.error })}</p>
      ) : (
        <p style={line}>{t(head.kind === "browser_restart" ? "problems.browser_body" : "problems.unwatched_body")}</p>
      )}
      <div style={{ display: "flex", justifyContent: "flex-end", marginTop: 16 }}>
        <button type="button" className="ov-btn" onClick={dismiss} style={button} autoFocus>
          {t("problems.ok")}
        </button>
      </div>
    </DialogFrame>
  );
}

const card: CSSProperties = {
  width: 480,
  maxWidth: "94vw",
  boxSizing: "border-box",
  borderRadius: 18,
  padding: "24px 26px 20px",
  background: "var(--ov-surface)",
  color: "var(--ov-ink)",
  boxShadow: "var(--shadow-lg, 0 20px 60px #0003)",
};
const heading: CSSProperties = { margin: "0 0 8px", fontFamily: "var(--font-serif, serif)", fontSize: 22, fontWeight: 600, lineHeight: 1.25 };
const line: CSSProperties = { margin: "6px 0", fontSize: 14, lineHeight: 1.5, color: "var(--ov-text-2)", overflowWrap: "anywhere" };
const fileLine: CSSProperties = { ...line, fontSize: 12.5, color: "var(--ov-muted)" };
const button: CSSProperties = { padding: "10px 22px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "var(--ov-surface)", fontWeight: 700, cursor: "pointer" };
