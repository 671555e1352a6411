// Time texts shared by the session screens. Every form drops fractions.
import { fill, translate } from "../i18n";

const two = (n: number) => String(n).padStart(2, "0");
const wholeNonNegative = (n: number) => (Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

/** A minute of the day as its hour and its two-digit minutes, null on the hour: 990 gives 16 and "30". */
export function clockParts(minutes: number): { hour: number; minutes: string | null } {
  const whole = wholeNonNegative(minutes);
  const rest = whole % 60;
  return { hour: Math.floor(whole / 60), minutes: rest === 0 ? null : two(rest) };
}


/** 3725 gives "1:02:05"; a negative count is 0. */
export function formatHMS(seconds: number): string {
  const total = wholeNonNegative(seconds);
  const hours = Math.floor(total / 3600);
  return `${hours}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

/** 125 gives "2:05"; the minutes may pass 59; a negative count is 0. */
export function formatMS(seconds: number): string {
  const total = wholeNonNegative(seconds);
  return `${Math.floor(total / 60)}:${two(total % 60)}`;
}

/** A count with its unit in the interface language: 30 minutes are "30m" in English, "30 min" in French. */
export function unitText(unit: "hours" | "minutes" | "seconds", count: number): string {
  return fill(translate(`unit.${unit}`), { n: count });
}

/** 5400 gives "1h 30m", 59 gives "0m": seconds are ignored. */
export function formatHoursMinutes(seconds: number): string {
  const total = wholeNonNegative(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const parts = [hours ? unitText("hours", hours) : "", minutes ? unitText("minutes", minutes) : ""].filter(Boolean);
  return parts.length ? parts.join(" ") : unitText("minutes", 0);
}

/** The local time of an epoch millisecond as the interface's language writes it, hours unpadded and minutes in
 *  two digits: "9:05" in English, "9 h 05" in French. */
export function localTime(epochMs: number): string {
  const date = new Date(epochMs);
  return fill(translate("unit.clock"), { hour: date.getHours(), minutes: two(date.getMinutes()) });
}
