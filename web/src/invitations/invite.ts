// The focus invitation as the modal reads it: the time it still runs, the way that time is written, the
// queue of opened invitations and the error kinds a join or a decline can end with.

export interface FocusInvite {
  id: string;
  endsAt?: unknown;
  remainingSeconds?: unknown;
  fromDeviceName?: unknown;
  sessionName?: unknown;
  hardLock?: unknown;
  [field: string]: unknown;
}

export type InviteErrorKind = "joinLocked" | "declineFailed" | "joinUnavailable" | "joinEmpty" | "joinFailed";

/** Below this many remaining seconds the invitation counts as finished. */
export const EXPIRED_BELOW_SECONDS = 30;

export function isFocusInvite(value: unknown): value is FocusInvite {
  return typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "string";
}

/** round((endsAt − now) / 1000) when endsAt parses, else remainingSeconds (0 when that is no number). */
export function remainingSeconds(invite: FocusInvite, now: number): number {
  const ends = typeof invite.endsAt === "string" ? Date.parse(invite.endsAt) : NaN;
  if (Number.isFinite(ends)) return Math.round((ends - now) / 1000);
  return typeof invite.remainingSeconds === "number" && Number.isFinite(invite.remainingSeconds) ? invite.remainingSeconds : 0;
}

export const isExpired = (seconds: number): boolean => seconds < EXPIRED_BELOW_SECONDS;

/** "{m} min" under an hour, else "{h} h" or "{h} h {m}", with m = max(1, round(seconds / 60)). */
export function formatInviteRemaining(seconds: number, t: (key: string) => string): string {
  const minutes = Math.max(1, Math.round(seconds / 60));
  if (minutes < 60) return t("invitations.minutes").replace("{m}", String(minutes));
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (rest === 0) return t("invitations.hours").replace("{h}", String(hours));
  return t("invitations.hours_minutes").replace("{h}", String(hours)).replace("{m}", String(rest));
}

/** The queue with the invitation added at the end, unless one with its id is queued already. */
export function enqueue(queue: readonly FocusInvite[], invite: FocusInvite): FocusInvite[] {
  return queue.some((queued) => queued.id === invite.id) ? [...queue] : [...queue, invite];
}

/** The error kind of a failed join. */
export function joinErrorKind(error: unknown): InviteErrorKind {
  const raw = error instanceof Error ? error.message : String(error);
  const text = raw.replace(/^Error:\s*/, "");
  if (text === "locked_in") return "joinLocked";
  if (text === "no_targets") return "joinEmpty";
  if (/ended|pending|not found|expired/i.test(text)) return "joinUnavailable";
  return "joinFailed";
}

/** Whole seconds until the accepted invitation's end; NaN when its end does not parse. */
export function secondsUntilEnd(invite: FocusInvite, now: number): number {
  const ends = typeof invite.endsAt === "string" ? Date.parse(invite.endsAt) : NaN;
  return Math.floor((ends - now) / 1000);
}
