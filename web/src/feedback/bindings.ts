// The board's four commands as the dialog calls them; every failure becomes a value. Outside the desktop
// shell none is invoked.
import { errorText, invokeCommand, isDesktop } from "../bridge";

export type Sort = "top" | "new";

export interface FeatureRequest {
  id: string;
  title: string;
  body: string;
  status: string;
  voteCount: number;
  hasVoted: boolean;
}

function toRequest(raw: unknown): FeatureRequest | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" && typeof r.id !== "number") return null;
  return {
    id: String(r.id),
    title: typeof r.title === "string" ? r.title : "",
    body: typeof r.body === "string" ? r.body : "",
    status: typeof r.status === "string" ? r.status : "",
    voteCount: typeof r.voteCount === "number" ? r.voteCount : 0,
    hasVoted: r.hasVoted === true,
  };
}

export async function listFeedback(sort: Sort): Promise<FeatureRequest[]> {
  if (!isDesktop) return [];
  try {
    const raw = await invokeCommand<Record<string, unknown> | null>("feedback_list", { sort });
    const list = raw && Array.isArray(raw.requests) ? raw.requests : [];
    return list.map(toRequest).filter((request): request is FeatureRequest => request !== null);
  } catch {
    return [];
  }
}

/** The new vote count, or null when the answer carries none or the call failed. */
export async function voteFeedback(id: string): Promise<number | null> {
  if (!isDesktop) return null;
  try {
    const raw = await invokeCommand<Record<string, unknown> | null>("feedback_vote", { id });
    return raw && typeof raw.voteCount === "number" ? raw.voteCount : null;
  } catch {
    return null;
  }
}

export async function unvoteFeedback(id: string): Promise<void> {
  if (!isDesktop) return;
  await invokeCommand("feedback_unvote", { id }).catch(() => undefined);
}

export const DESKTOP_ONLY = "desktop_only";

/** Null on success, else the failure text ("Error:" and the spaces after it removed). */
export async function submitFeedback(title: string, body: string): Promise<string | null> {
  if (!isDesktop) return DESKTOP_ONLY;
  try {
    await invokeCommand("feedback_submit", { title: title.trim(), body: body.trim() });
    return null;
  } catch (error) {
    return errorText(error).replace(/^Error:\s*/, "");
  }
}
