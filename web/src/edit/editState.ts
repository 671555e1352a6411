// The edit dialog's working copy of a blocklist or a preset: loading it from the record, the dirty sections,
// the checks a save passes, and the record a save writes.
import { colorKeyOf, colorPair, countText, recordAppChip, recordSiteChip, type Blocklist, type InstalledAppView } from "../blocklists";
import type { SessionPreset } from "../home/presets";
import { translate } from "../i18n";
import type { StartBlocklist } from "../start/startRequest";
import { buildPreset, categoryKeyOf, DEFAULT_DEVICES, fieldsFromDuration, fieldsMinutes, type Devices, type TimerRules } from "../sessions/presetLogic";

export interface BlocklistWorking {
  name: string;
  color: string;
  appIds: string[];
  sites: string[];
}

export interface SessionWorking extends TimerRules {
  name: string;
  catKey: string;
  mode: "list" | "quick";
  selBl: number;
  quickApps: string[];
  quickSites: string[];
  devices: Devices;
}

export type Sections = [boolean, boolean, boolean];

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);
const textOr = (value: unknown, fallback: string): string => (typeof value === "string" ? value : fallback);

export function loadBlocklistWorking(record: Partial<Blocklist>): BlocklistWorking {
  return { name: textOr(record.name, ""), color: colorKeyOf(record), appIds: texts(record.appIds), sites: texts(record.sites) };
}

function devicesOf(value: unknown): Devices {
  if (typeof value !== "object" || value === null) return { ...DEFAULT_DEVICES };
  const record = value as Record<string, unknown>;
  return { desktop: record.desktop === true, phone: record.phone === true, tablet: record.tablet === true };
}

/** The working copy of a preset; `name` is its title as the dialog shows it, the stored one unless given. */
export function loadSessionWorking(preset: SessionPreset, name = textOr(preset.title, "")): SessionWorking {
  const fromText = fieldsFromDuration(preset.duration);
  const hasFields = typeof preset.hh === "string" || typeof preset.mm === "string";
  return {
    name,
    catKey: categoryKeyOf(preset),
    mode: "list",
    selBl: typeof preset.selBl === "number" && Number.isInteger(preset.selBl) && preset.selBl >= 0 ? preset.selBl : 0,
    quickApps: [],
    quickSites: [],
    hh: hasFields ? textOr(preset.hh, "") : fromText.hh,
    mm: hasFields ? textOr(preset.mm, "") : fromText.mm,
    breaksOn: preset.breaksOn === true,
    breakLen: textOr(preset.breakLen, "5"),
    breakEvery: textOr(preset.breakEvery, "60"),
    hardLock: typeof preset.hardLock === "boolean" ? preset.hardLock : true,
    devices: preset.devices ? devicesOf(preset.devices) : { ...DEFAULT_DEVICES },
  };
}

/** Lists compare as sets: sorted and comma-joined. */
const sameSet = (a: readonly string[], b: readonly string[]) => [...a].sort().join(",") === [...b].sort().join(",");

export function blocklistDirty(base: BlocklistWorking, now: BlocklistWorking): Sections {
  return [base.name !== now.name || base.color !== now.color, !sameSet(base.appIds, now.appIds), !sameSet(base.sites, now.sites)];
}

export function sessionDirty(base: SessionWorking, now: SessionWorking): Sections {
  return [
    base.name !== now.name || base.catKey !== now.catKey,
    base.mode !== now.mode || base.selBl !== now.selBl || !sameSet(base.quickApps, now.quickApps) || !sameSet(base.quickSites, now.quickSites),
    base.hh !== now.hh ||
      base.mm !== now.mm ||
      base.breaksOn !== now.breaksOn ||
      base.breakLen !== now.breakLen ||
      base.breakEvery !== now.breakEvery ||
      base.hardLock !== now.hardLock ||
      base.devices.desktop !== now.devices.desktop ||
      base.devices.phone !== now.devices.phone ||
      base.devices.tablet !== now.devices.tablet,
  ];
}

/** What a session blocks: the linked blocklist's targets in the list mode, the quick selection otherwise. */
export function sessionTargets(working: SessionWorking, blocklists: readonly StartBlocklist[]): { appIds: string[]; sites: string[] } {
  if (working.mode === "quick") return { appIds: [...working.quickApps], sites: [...working.quickSites] };
  const linked = blocklists[working.selBl];
  return { appIds: texts(linked?.appIds), sites: texts(linked?.sites) };
}

export type SaveCheck = { ok: true } | { ok: false; section: 0 | 1 | 2; touch: boolean; needsTargets: boolean };

/** Whether a save may go on, and where the dialog scrolls when it may not. */
export function checkSave(
  working: { mode: "blocklist"; value: BlocklistWorking } | { mode: "session"; value: SessionWorking; start: boolean; targets: number },
): SaveCheck {
  if (working.mode === "blocklist") {
    return working.value.name.trim() ? { ok: true } : { ok: false, section: 0, touch: true, needsTargets: false };
  }
  const blankName = !working.value.name.trim();
  const noDuration = fieldsMinutes(working.value.hh, working.value.mm) === 0;
  if (blankName || noDuration) return { ok: false, section: blankName ? 0 : 2, touch: true, needsTargets: false };
  if (working.start && working.targets === 0) return { ok: false, section: 1, touch: false, needsTargets: true };
  return { ok: true };
}

/** The record a blocklist save writes: every selected id kept, chips from the listed apps, other fields kept. */
export function savedBlocklist(record: Partial<Blocklist>, working: BlocklistWorking, listed: readonly InstalledAppView[]): Blocklist {
  const name = working.name.trim();
  const byId = new Map(listed.map((app) => [app.id, app]));
  const appChips = working.appIds.map((id) => recordAppChip(byId.get(id) ?? { name: id }));
  return {
    ...(record as Blocklist),
    name: name || translate("blocklists.untitled"),
    appIds: [...working.appIds],
    apps: [...appChips, ...working.sites.map(recordSiteChip)],
    count: countText(working.appIds.length, working.sites.length),
    color: working.color,
    ...colorPair(working.color),
    label: name ? name.charAt(0).toUpperCase() : "?",
    sites: [...working.sites],
  };
}

/** The preset a session save writes; a famous preset keeps its window. */
export function savedSession(preset: SessionPreset, working: SessionWorking): SessionPreset {
  return buildPreset({ ...working }, preset);
}
