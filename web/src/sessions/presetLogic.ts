// Session presets: the categories, the duration and window texts, the activation window and today's override
// it writes, and the start request a preset's rules make.
import { isAllDay } from "../display";
import { translate } from "../i18n";
import type { SchedOverride } from "../data/localData";
import type { SessionPreset } from "../home/presets";
import { readInteger, type FocusStartRequest, type StartBlocklist } from "../start/startRequest";

export interface Category {
  key: string;
  label: string;
  bg: string;
  fg: string;
}

export const CATEGORIES: ReadonlyArray<Category> = [
  { key: "social", label: "Social", bg: "#fbe4e0", fg: "#75534c" },
  { key: "study", label: "Study", bg: "#ddefdc", fg: "#3c684f" },
  { key: "sleep", label: "Sleep", bg: "#ede3f0", fg: "#66506c" },
  { key: "work", label: "Work", bg: "#dce8f3", fg: "#44597f" },
  { key: "reading", label: "Reading", bg: "#f4e7d6", fg: "#715731" },
  { key: "custom", label: "Custom", bg: "#ece7df", fg: "#60584f" },
];

export type Devices = { desktop: boolean; phone: boolean; tablet: boolean };
export const DEFAULT_DEVICES: Devices = { desktop: true, phone: false, tablet: false };

export const DAY_MINUTES = 1440;
const DEFAULT_WINDOW_MIN = 120;

export function categoryByKey(key: string): Category {
  return CATEGORIES.find((category) => category.key === key) ?? CATEGORIES[CATEGORIES.length - 1]!;
}

/** A preset's category key: its own when known, else the one whose label is its category, else "custom". */
export function categoryKeyOf(preset: { catKey?: unknown; category?: unknown }): string {
  if (typeof preset.catKey === "string" && CATEGORIES.some((category) => category.key === preset.catKey)) return preset.catKey;
  return CATEGORIES.find((category) => category.label === preset.category)?.key ?? "custom";
}

/** 90 gives "1 hour 30 min", 120 "2 hours", 25 "25 min", 0 "". */
export function durationText(minutes: number): string {
  const whole = Math.max(0, Math.floor(minutes));
  const hours = Math.floor(whole / 60);
  const rest = whole % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours} ${hours === 1 ? "hour" : "hours"}`);
  if (rest > 0) parts.push(`${rest} min`);
  return parts.join(" ");
}

/** The hours and minutes fields as minutes (unreadable parts count 0). */
export function fieldsMinutes(hh: string, mm: string): number {
  return Math.max(0, readInteger(hh)) * 60 + Math.max(0, readInteger(mm));
}

const pad2 = (value: number) => String(value).padStart(2, "0");

/** The fields read back from a duration text: the number before "hour" and before "min", two digits each. */
export function fieldsFromDuration(duration: unknown): { hh: string; mm: string } {
  const text = typeof duration === "string" ? duration : "";
  const hours = /(\d+)\s*hours?/.exec(text);
  const minutes = /(\d+)\s*min/.exec(text);
  return { hh: hours ? pad2(Number(hours[1])) : "", mm: minutes ? pad2(Number(minutes[1])) : "" };
}

export function hasWindow(preset: SessionPreset): preset is SessionPreset & { startMin: number; endMin: number } {
  return typeof preset.startMin === "number" && typeof preset.endMin === "number";
}

/** The minutes a preset's own rules ask for: its fields, else its duration text. */
export function presetMinutes(preset: SessionPreset): number {
  const hh = typeof preset.hh === "string" ? preset.hh : undefined;
  const mm = typeof preset.mm === "string" ? preset.mm : undefined;
  if (hh !== undefined || mm !== undefined) return fieldsMinutes(hh ?? "", mm ?? "");
  const read = fieldsFromDuration(preset.duration);
  return fieldsMinutes(read.hh, read.mm);
}

/** Today's window of a preset: a famous one keeps its own, any other starts now for its duration (2 h when 0). */
export function activationWindow(preset: SessionPreset, nowMinute: number): { start: number; end: number } {
  if (hasWindow(preset)) return { start: preset.startMin, end: preset.endMin };
  const hh = typeof preset.hh === "string" ? preset.hh : "";
  const mm = typeof preset.mm === "string" ? preset.mm : "";
  const total = fieldsMinutes(hh, mm) || DEFAULT_WINDOW_MIN;
  return { start: nowMinute, end: Math.min(DAY_MINUTES, nowMinute + total) };
}

/** A window that is not all day has passed once its end is at or before the present minute. */
export function windowPassed(window: { start: number; end: number }, nowMinute: number): boolean {
  return !isAllDay(window.start, window.end) && window.end <= nowMinute;
}

export function minuteOfDay(now: Date): number {
  return now.getHours() * 60 + now.getMinutes();
}

/** The blocklist index a preset links: `selBl` (0 when absent) clamped to the list. */
export function linkedIndex(preset: SessionPreset, count: number): number {
  const raw = typeof preset.selBl === "number" && Number.isInteger(preset.selBl) ? preset.selBl : 0;
  return Math.max(0, Math.min(raw, count - 1));
}

export interface ActivationChoice {
  date: string;
  nowMs: number;
  window: { start: number; end: number };
  title: string;
  blocklist: StartBlocklist;
  hard: boolean;
  deviceIds: string[];
}

export function buildOverride(choice: ActivationChoice): SchedOverride {
  return {
    date: choice.date,
    id: `famous-${choice.nowMs}`,
    start: choice.window.start,
    end: choice.window.end,
    title: choice.title,
    bl: String(choice.blocklist.id ?? ""),
    hard: choice.hard,
    deviceIds: [...choice.deviceIds],
  };
}

/** The confirm button of the activation: a blocklist with an id that blocks something, a window still to come. */
export function canActivate(blocklist: StartBlocklist | null | undefined, passed: boolean, busy: boolean): boolean {
  if (!blocklist || !blocklist.id || busy || passed) return false;
  return (blocklist.appIds?.length ?? 0) + (blocklist.sites?.length ?? 0) > 0;
}

/** A break field as an integer, the fallback when empty, unreadable or 0. */
export function breakValue(text: string, fallback: number): number {
  const value = readInteger(text);
  return value > 0 ? value : fallback;
}

export interface TimerRules {
  hh: string;
  mm: string;
  breaksOn: boolean;
  breakLen: string;
  breakEvery: string;
  hardLock: boolean;
}

/** The start request of a named session with these rules and targets. */
export function sessionStartRequest(name: string, rules: TimerRules, appIds: string[], sites: string[]): FocusStartRequest {
  return {
    name,
    totalMin: fieldsMinutes(rules.hh, rules.mm),
    breaksOn: rules.breaksOn,
    blen: breakValue(rules.breakLen, 5),
    bevery: breakValue(rules.breakEvery, 60),
    hardLock: rules.hardLock,
    appIds: [...appIds],
    sites: [...sites],
    targetDeviceIds: [],
  };
}

/** Digits only, at most three: the break fields. */
export function breakField(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, 3);
}

export interface PresetFields extends TimerRules {
  name: string;
  catKey: string;
  selBl: number;
  devices: Devices;
}

/** The preset a wizard or edit dialog saves: the fields over `base`, whose other keys (a window) are kept. */
export function buildPreset(fields: PresetFields, base: Partial<SessionPreset> = {}): SessionPreset {
  const category = categoryByKey(fields.catKey);
  const minutes = fieldsMinutes(fields.hh, fields.mm);
  return {
    ...base,
    category: category.label,
    title: fields.name.trim() || translate("sessions.name.untitled"),
    duration: durationText(minutes) || "-",
    tagBg: category.bg,
    tagFg: category.fg,
    catKey: category.key,
    selBl: fields.selBl,
    hh: fields.hh,
    mm: fields.mm,
    breaksOn: fields.breaksOn,
    breakLen: fields.breakLen,
    breakEvery: fields.breakEvery,
    hardLock: fields.hardLock,
    devices: { ...fields.devices },
  };
}
