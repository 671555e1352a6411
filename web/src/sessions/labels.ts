// Counts and durations as the interface shows them, in the page's language.
import { fill } from "../i18n";

type Translate = (key: string) => string;

/** "2 apps · 1 site" in the page's language, or "" when nothing is chosen. */
export function countsLabel(t: Translate, apps: number, sites: number): string {
  const parts: string[] = [];
  if (apps > 0) parts.push(fill(t(apps === 1 ? "css.n_app" : "css.n_apps"), { count: apps }));
  if (sites > 0) parts.push(fill(t(sites === 1 ? "css.n_site" : "css.n_sites"), { count: sites }));
  return parts.join(" · ");
}

/** "1 hour 30 min" in the page's language, or "" for 0. */
export function durationLabel(t: Translate, minutes: number): string {
  const whole = Math.max(0, Math.floor(minutes));
  const hours = Math.floor(whole / 60);
  const rest = whole % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(fill(t(hours === 1 ? "css.n_hour" : "css.n_hours"), { count: hours }));
  if (rest > 0) parts.push(fill(t("css.n_min"), { count: rest }));
  return parts.join(" ");
}
