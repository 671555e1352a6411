// Counts, durations, clocks and the famous presets' titles as the interface shows them, in the page's language.
import { clockParts, isAllDay } from "../display";
import { FAMOUS_PRESETS, type SessionPreset } from "../home/presets";
import { fill, translatePlural } from "../i18n";

type Translate = (key: string) => string;

/** "2 apps · 1 site" in the page's language, or "" when nothing is chosen. */
export function countsLabel(apps: number, sites: number): string {
  const parts: string[] = [];
  if (apps > 0) parts.push(translatePlural("sessions.n_apps", apps));
  if (sites > 0) parts.push(translatePlural("sessions.n_sites", sites));
  return parts.join(" · ");
}

/** "1 hour 30 min" in the page's language, or "" for 0. */
export function durationLabel(t: Translate, minutes: number): string {
  const whole = Math.max(0, Math.floor(minutes));
  const hours = Math.floor(whole / 60);
  const rest = whole % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(translatePlural("sessions.n_hours", hours));
  if (rest > 0) parts.push(fill(t("sessions.n_min"), { count: rest }));
  return parts.join(" ");
}

/** A minute of the day as the page's language writes a clock ("16h30" in English). */
export function clockLabel(t: Translate, minute: number): string {
  const { hour, minutes } = clockParts(minute);
  return minutes === null ? fill(t("sessions.clock.hour"), { hour }) : fill(t("sessions.clock.hour_minutes"), { hour, minutes });
}

/** A window of the day as two clocks joined by an en dash, whatever its length. */
export function windowLabel(t: Translate, start: number, end: number): string {
  return `${clockLabel(t, start)}–${clockLabel(t, end)}`;
}

/** A preset's window, "All day" in the page's language for a whole day. */
export function presetWindowLabel(t: Translate, start: number, end: number): string {
  return isAllDay(start, end) ? t("home.allday") : windowLabel(t, start, end);
}

const FAMOUS_TITLE_KEYS = new Map(FAMOUS_PRESETS.map((preset) => [preset.title, `sessions.famous.${preset.catKey}`]));

/** A preset's title: a famous preset's own title in the page's language, any other as stored. */
export function presetTitle(t: Translate, preset: Pick<SessionPreset, "title">): string {
  const title = typeof preset.title === "string" ? preset.title : "";
  const key = FAMOUS_TITLE_KEYS.get(title);
  return key ? t(key) : title;
}

/** The title a save stores: the stored one while the shown famous title is left as it was shown. */
export function storedTitle(t: Translate, preset: SessionPreset, shown: string): string {
  return shown === presetTitle(t, preset) && typeof preset.title === "string" ? preset.title : shown;
}
