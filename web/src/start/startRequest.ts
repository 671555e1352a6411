// What the Start Focus dialog hands to the home screen's start handler, and how its fields are read.

export interface StartBlocklist {
  id?: string;
  name?: string;
  count?: string;
  apps?: unknown[];
  appIds?: string[];
  sites?: string[];
}

export interface DeviceRecord {
  id?: string;
  deviceId?: string;
  name?: string;
  kind?: string;
  [field: string]: unknown;
}

export interface FocusStartRequest {
  name: string;
  totalMin: number;
  breaksOn: boolean;
  blen: number;
  bevery: number;
  hardLock: boolean;
  appIds: string[];
  sites: string[];
  targetDeviceIds: string[];
  apps?: unknown[];
  blockedCount?: number;
  devCount?: number;
  sound?: string | null;
}

export interface DialogFields {
  hours: string;
  minutes: string;
  breaksOn: boolean;
  breakLength: string;
  breakInterval: string;
  hardLock: boolean;
  excluded: ReadonlySet<string>;
}

export const DEFAULT_TOTAL_MIN = 120;
export const DEFAULT_BREAK_MIN = 5;
export const DEFAULT_BREAK_EVERY_MIN = 60;
export const DEFAULT_SESSION_NAME = "Deep Work";

/** Digits only, at most `max` characters. */
export function digitsOnly(text: string, max = 2): string {
  return text.replace(/[^0-9]/g, "").slice(0, max);
}

/** The minutes field as typed: digits, at most 2, above 59 shown as 59. */
export function minutesField(text: string): string {
  const digits = digitsOnly(text);
  return digits !== "" && Number(digits) > 59 ? "59" : digits;
}

/** A single digit gets a leading 0 when the field is left. */
export function padField(text: string): string {
  return text.length === 1 ? `0${text}` : text;
}

/** A decimal integer read from the start of the text; 0 when there is none. */
export function readInteger(text: string): number {
  const value = Number.parseInt(text.trim(), 10);
  return Number.isFinite(value) ? value : 0;
}

/** The duration Start uses, in minutes: the typed hours and minutes, or the default when they add up to 0. */
export function startMinutes(hours: string, minutes: string): number {
  const typed = readInteger(hours) * 60 + readInteger(minutes);
  return typed > 0 ? typed : DEFAULT_TOTAL_MIN;
}

/** Whether Start falls back to the default duration (nothing, or only zeros, typed). */
export function usesDefaultDuration(hours: string, minutes: string): boolean {
  return readInteger(hours) * 60 + readInteger(minutes) <= 0;
}

/** What the empty duration fields show: the default itself while Start would use it, else zeros. */
export function durationPlaceholders(hours: string, minutes: string): { hours: string; minutes: string } {
  if (!usesDefaultDuration(hours, minutes)) return { hours: "00", minutes: "00" };
  const pad = (value: number) => String(value).padStart(2, "0");
  return { hours: pad(Math.floor(DEFAULT_TOTAL_MIN / 60)), minutes: pad(DEFAULT_TOTAL_MIN % 60) };
}

function positiveOr(text: string, fallback: number): number {
  const value = readInteger(text);
  return value === 0 ? fallback : value;
}

/** The set with the key removed when it holds it, added when it does not. */
export function toggledKey(keys: ReadonlySet<string>, key: string): ReadonlySet<string> {
  const next = new Set(keys);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

export function deviceKey(device: DeviceRecord): string {
  return String(device.deviceId ?? device.id ?? "");
}

/** The blocklist the dialog starts: the selected one, else the first. */
export function effectiveBlocklist(blocklists: readonly StartBlocklist[], selected: number): StartBlocklist | null {
  return blocklists[selected] ?? blocklists[0] ?? null;
}

export function isUsable(blocklist: StartBlocklist | null): boolean {
  return !!blocklist && ((blocklist.appIds?.length ?? 0) > 0 || (blocklist.sites?.length ?? 0) > 0);
}

/** The request of the Start button, or null while the blocklist blocks nothing. */
export function buildStartRequest(
  fields: DialogFields,
  blocklists: readonly StartBlocklist[],
  selected: number,
  devices: readonly DeviceRecord[],
  thisDeviceId: string | null,
  sound: string | null = null,
): FocusStartRequest | null {
  const blocklist = effectiveBlocklist(blocklists, selected);
  if (!blocklist || !isUsable(blocklist)) return null;
  const appIds = [...(blocklist.appIds ?? [])];
  const sites = [...(blocklist.sites ?? [])];
  const targetDeviceIds = devices
    .filter((device) => !!device.deviceId && device.deviceId !== thisDeviceId && !fields.excluded.has(deviceKey(device)))
    .map((device) => String(device.deviceId));
  return {
    name: blocklist.name || DEFAULT_SESSION_NAME,
    totalMin: startMinutes(fields.hours, fields.minutes),
    breaksOn: fields.breaksOn,
    blen: fields.breaksOn ? positiveOr(fields.breakLength, DEFAULT_BREAK_MIN) : DEFAULT_BREAK_MIN,
    bevery: fields.breaksOn ? positiveOr(fields.breakInterval, DEFAULT_BREAK_EVERY_MIN) : DEFAULT_BREAK_EVERY_MIN,
    hardLock: fields.hardLock,
    appIds,
    sites,
    targetDeviceIds,
    apps: blocklist.apps ?? [],
    blockedCount: appIds.length + sites.length,
    devCount: targetDeviceIds.length,
    sound,
  };
}
