// The backend calls of the invitation modal.
import { codeError, invokeCommand, isDesktop, type AuthScope } from "../bridge";
import type { FocusInvite } from "./invite";

/** Accepts the invitation on the account service; the accepted invitation as the service returns it. */
export async function acceptInvite(id: string, expected: AuthScope): Promise<FocusInvite | null> {
  if (!isDesktop) throw codeError("native_unavailable");
  return invokeCommand<FocusInvite | null>("focus_invite_accept", { id, expected });
}

export async function declineInvite(id: string): Promise<void> {
  if (!isDesktop) return;
  await invokeCommand("focus_invite_decline", { id });
}

/** Removes the invitation's notice "focus-invite:{id}" from the owner's inbox; failures are ignored. */
export async function removeInviteNotice(owner: string, id: string): Promise<void> {
  if (!isDesktop) return;
  try {
    await invokeCommand("notification_inbox_remove", { owner, id: `focus-invite:${id}` });
  } catch {
    // A notice left behind does not undo the join or the decline.
  }
}
