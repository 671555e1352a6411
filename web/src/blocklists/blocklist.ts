// The stored blocklist record the wizard produces, and its display chips and colours.
import type { CSSProperties } from "react";
import { newBlocklistId, targetCount, type TargetHolder } from "../display";
import { fill, translatePlural } from "../i18n";

export interface RecordChip {
  label: string;
  fg: string;
  hasIcon: boolean;
  noLogo: boolean;
  chipBg: string;
  iconImgStyle: CSSProperties | null;
  domain?: string;
}

export interface Blocklist {
  id: string;
  name: string;
  count: string;
  bg: string;
  fg: string;
  label: string;
  apps: RecordChip[];
  color: string;
  appIds: string[];
  sites: string[];
}

/** What the wizard hands over; any part may be missing or of the wrong type when it comes from elsewhere. */
export interface BlocklistDraft {
  name?: unknown;
  color?: unknown;
  apps?: unknown;
  sites?: unknown;
}

export const BLOCKLIST_COLORS: ReadonlyArray<{ key: string; bg: string; fg: string }> = [
  { key: "blue", bg: "#dce8f3", fg: "#44597f" },
  { key: "pink", bg: "#fbe4e0", fg: "#75534c" },
  { key: "green", bg: "#ddefdc", fg: "#3c684f" },
  { key: "purple", bg: "#ede3f0", fg: "#66506c" },
  { key: "sand", bg: "#ece7df", fg: "#60584f" },
];

export function colorPair(key: unknown): { bg: string; fg: string } {
  const entry = BLOCKLIST_COLORS.find((color) => color.key === key) ?? BLOCKLIST_COLORS[0]!;
  return { bg: entry.bg, fg: entry.fg };
}

/** The colour key of a record: its own, else the one whose background it carries, else blue. */
export function colorKeyOf(record: { color?: unknown; bg?: unknown }): string {
  if (typeof record.color === "string" && record.color) return record.color;
  return BLOCKLIST_COLORS.find((color) => color.bg === record.bg)?.key ?? "blue";
}

/** "2 apps & 1 site blocked", or "Nothing blocked". */
export function countText(apps: number, sites: number): string {
  const parts: string[] = [];
  if (apps > 0) parts.push(`${apps} ${apps === 1 ? "app" : "apps"}`);
  if (sites > 0) parts.push(`${sites} ${sites === 1 ? "site" : "sites"}`);
  return parts.length ? `${parts.join(" & ")} blocked` : "Nothing blocked";
}

/**
 * The count text of a stored blocklist as the page's language writes it, from its lists; a record without
 * lists shows its stored `count` as it is.
 */
export function countLabel(
  t: (key: string) => string,
  record: TargetHolder & { count?: unknown },
  plural: (key: string, count: number) => string = translatePlural,
): string {
  if (!Array.isArray(record.appIds) && !Array.isArray(record.sites)) return typeof record.count === "string" ? record.count : "";
  const apps = Array.isArray(record.appIds) ? record.appIds.length : 0;
  const sites = Array.isArray(record.sites) ? record.sites.length : 0;
  return countsLabel(t, apps, sites, plural);
}

/** The count text of so many apps and sites as the page's language writes it. */
export function countsLabel(
  t: (key: string) => string,
  apps: number,
  sites: number,
  plural: (key: string, count: number) => string = translatePlural,
): string {
  const appText = plural("blocklists.count.apps", apps);
  const siteText = plural("blocklists.count.sites", sites);
  if (apps === 0 && sites === 0) return t("blocklists.count.nothing");
  const targets = apps === 0 ? siteText : sites === 0 ? appText : fill(t("blocklists.count.both"), { apps: appText, sites: siteText });
  return fill(t("blocklists.count.blocked"), { targets });
}

interface ChipSource {
  name?: unknown;
  icon?: unknown;
  token?: unknown;
  bg?: unknown;
  fg?: unknown;
}

const textOr = (value: unknown, fallback: string) => (typeof value === "string" && value ? value : fallback);

export function recordAppChip(app: ChipSource): RecordChip {
  const icon = typeof app.icon === "string" && app.icon ? app.icon : null;
  const name = typeof app.name === "string" ? app.name : "";
  return {
    label: textOr(app.token, name.charAt(0).toUpperCase() || "?"),
    fg: textOr(app.fg, "#1a1714"),
    hasIcon: icon !== null,
    noLogo: icon === null,
    chipBg: icon ? "#fff" : textOr(app.bg, "#fff"),
    iconImgStyle: icon
      ? {
          backgroundImage: `url("${icon.replace(/["\\]/g, "\\$&")}")`,
          backgroundSize: "contain",
          backgroundPosition: "center",
          backgroundRepeat: "no-repeat",
          width: "68%",
          height: "68%",
        }
      : null,
  };
}

export function recordSiteChip(domain: string): RecordChip {
  return {
    label: domain.charAt(0).toUpperCase() || "·",
    fg: "#7a7164",
    hasIcon: false,
    noLogo: true,
    chipBg: "#e6ddcd",
    iconImgStyle: null,
    domain,
  };
}

export function buildBlocklist(draft: BlocklistDraft): Blocklist {
  const name = typeof draft.name === "string" && draft.name.trim() ? draft.name.trim() : "New Blocklist";
  const apps = (Array.isArray(draft.apps) ? draft.apps : []).filter(
    (app): app is ChipSource & { id: string } => typeof app === "object" && app !== null && typeof app.id === "string" && app.id !== "",
  );
  const sites = Array.isArray(draft.sites) ? draft.sites.filter((site): site is string => typeof site === "string") : [];
  const color = typeof draft.color === "string" && draft.color ? draft.color : "blue";
  const appIds = apps.map((app) => app.id);
  return {
    id: newBlocklistId(),
    name,
    count: countText(appIds.length, sites.length),
    ...colorPair(color),
    label: name.charAt(0).toUpperCase(),
    apps: [...apps.map(recordAppChip), ...sites.map(recordSiteChip)],
    color,
    appIds,
    sites,
  };
}

export function isUsableBlocklist(record: TargetHolder | null | undefined): boolean {
  return targetCount(record) > 0;
}
