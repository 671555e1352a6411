// Small helpers of the study-room screens: the invite code as typed, and the shared timer as shown.

const CODE_ALPHABET = /[^23456789ABCDEFGHJKLMNPQRSTUVWXYZ]/g;

/** Upper case, only the characters an invite code can hold, at most 8 of them. */
export function normalizeInviteCode(text: string): string {
  return text.toUpperCase().replace(CODE_ALPHABET, "").slice(0, 8);
}

/** Unix milliseconds of a room time, or null when it does not parse. */
export function roomTime(text: string | null | undefined): number | null {
  if (typeof text !== "string" || text === "") return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

const two = (n: number) => String(n).padStart(2, "0");

/** The time left until `endsAt` as [h:]mm:ss, rounded up to the second; null while the end is unknown. */
export function formatSharedClock(endsAt: string | null | undefined, nowMs: number): string | null {
  const end = roomTime(endsAt);
  if (end === null) return null;
  const left = Math.max(0, Math.ceil((end - nowMs) / 1000));
  const hours = Math.floor(left / 3600);
  const minutes = Math.floor((left % 3600) / 60);
  const seconds = left % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${two(minutes)}:${two(seconds)}`;
}
