// The storage notices the backend raises (commands "storage_notices" and "storage_notice_dismiss", event
// "storage-notice"): what the window tells the user once about the local data, and about a browser that must be
// restarted before blocked sites in it go to the block page.
import { invokeCommand } from "../bridge";

export const STORAGE_NOTICE_EVENT = "storage-notice";

export type StorageNotice =
  | { kind: "database_reset"; file: string; reason: string }
  | { kind: "database_unavailable"; file: string; reason: string }
  | { kind: "sessions_not_saved"; error: string }
  | { kind: "browser_restart" };

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The notices of an answer that the window knows how to show, in the backend's order. */
export function readStorageNotices(answer: unknown): StorageNotice[] {
  if (!Array.isArray(answer)) return [];
  const notices: StorageNotice[] = [];
  for (const item of answer) {
    const detail = (item as { detail?: Record<string, unknown> } | null)?.detail ?? {};
    const kind = (item as { kind?: unknown } | null)?.kind;
    if (kind === "database_reset" || kind === "database_unavailable")
      notices.push({ kind, file: text(detail.file), reason: text(detail.reason) });
    else if (kind === "sessions_not_saved") notices.push({ kind, error: text(detail.error) });
    else if (kind === "browser_restart") notices.push({ kind });
  }
  return notices;
}

export async function listStorageNotices(): Promise<StorageNotice[]> {
  return readStorageNotices(await invokeCommand<unknown>("storage_notices"));
}

export async function dismissStorageNotice(kind: StorageNotice["kind"]): Promise<void> {
  await invokeCommand("storage_notice_dismiss", { kind });
}
