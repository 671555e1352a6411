// The window problems the backend raises (commands "storage_notices" and "storage_notice_dismiss", event
// "storage-notice", which keep an older name): what the window tells the user once about the local data, about
// a browser that must be restarted before blocked sites in it go to the block page, and about one whose address
// bar Tallowen cannot read at all.
import { invokeCommand } from "../bridge";

export const WINDOW_PROBLEM_EVENT = "storage-notice";

export type WindowProblem =
  | { kind: "database_reset"; file: string; reason: string; kept: { sessions: number; values: number } | null }
  | { kind: "database_unavailable"; file: string; reason: string; inUse: boolean }
  | { kind: "sessions_not_saved"; error: string }
  | { kind: "browser_restart" }
  | { kind: "browser_unwatched" };

// SQLite's words for a database another connection holds (busy, or a table locked): the file was left as it is.
const IN_USE = /\bdatabase (table )?is locked\b/;

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number | null => (typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : null);

/** What the fresh database holds of the damaged one; null when the backend did not say (an older notice). */
function keptRows(detail: Record<string, unknown>): { sessions: number; values: number } | null {
  const sessions = count(detail.kept_focus_events);
  const values = count(detail.kept_values);
  return sessions === null || values === null ? null : { sessions, values };
}

/** The problems of an answer that the window knows how to show, in the backend's order. */
export function readWindowProblems(answer: unknown): WindowProblem[] {
  if (!Array.isArray(answer)) return [];
  const problems: WindowProblem[] = [];
  for (const item of answer) {
    const detail = (item as { detail?: Record<string, unknown> } | null)?.detail ?? {};
    const kind = (item as { kind?: unknown } | null)?.kind;
    if (kind === "database_reset")
      problems.push({ kind, file: text(detail.file), reason: text(detail.reason), kept: keptRows(detail) });
    else if (kind === "database_unavailable") {
      const reason = text(detail.reason);
      problems.push({ kind, file: text(detail.file), reason, inUse: IN_USE.test(reason) });
    }
    else if (kind === "sessions_not_saved") problems.push({ kind, error: text(detail.error) });
    else if (kind === "browser_restart" || kind === "browser_unwatched") problems.push({ kind });
  }
  return problems;
}

export async function listWindowProblems(): Promise<WindowProblem[]> {
  return readWindowProblems(await invokeCommand<unknown>("storage_notices"));
}

export async function dismissWindowProblem(kind: WindowProblem["kind"]): Promise<void> {
  await invokeCommand("storage_notice_dismiss", { kind });
}
