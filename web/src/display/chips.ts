// The chips of a chip stack: installed applications, sites and the "+N" bubble.
import type { CSSProperties } from "react";

export interface Chip {
  label: string;
  isMore?: boolean;
  isApp?: boolean;
  isSite?: boolean;
  isNormal?: boolean;
  token?: string;
  domain?: string;
  fg?: string;
  chipBg?: string;
  hasIcon?: boolean;
  noIcon?: boolean;
  iconImgStyle?: CSSProperties | null;
}

/** What a chip needs of an installed application. */
export interface ChipApp {
  name: string;
  icon?: string | null;
  bg?: string;
  fg?: string;
  token?: string;
}

export const INK = "#1a1714";

/** The icon as a contained, centred background image covering the given share of the chip. */
export function iconImageStyle(icon: string, share: string): CSSProperties {
  return {
    backgroundImage: `url("${icon.replace(/["\\]/g, "\\$&")}")`,
    backgroundSize: "contain",
    backgroundRepeat: "no-repeat",
    backgroundPosition: "center",
    width: share,
    height: share,
  };
}

export function appChip(app: ChipApp): Chip {
  const hasIcon = Boolean(app.icon);
  return {
    isApp: true,
    label: app.name,
    token: app.token ?? "",
    fg: app.fg ?? INK,
    chipBg: hasIcon ? "#fff" : app.bg,
    hasIcon,
    noIcon: !hasIcon,
    iconImgStyle: hasIcon ? iconImageStyle(app.icon!, "66%") : null,
  };
}

export function siteChip(site: string): Chip {
  return { isSite: true, label: site, domain: site, fg: "#7a7164", chipBg: "#e6ddcd" };
}

function moreBubble(count: number): Chip {
  return { isMore: true, label: `+${count}` };
}

/** The first `max` chips, each marked `isNormal`, then a "+N" bubble for the rest. */
export function cutToMax(items: Chip[], max = 5): Chip[] {
  if (items.length <= max) return items.map((item) => ({ ...item, isNormal: true }));
  return [...items.slice(0, max).map((item) => ({ ...item, isNormal: true })), moreBubble(items.length - max)];
}

/** As cutToMax, with the kept chips left unmarked. */
export function cutToMaxPlain(items: Chip[], max = 4): Chip[] {
  if (items.length <= max) return items;
  return [...items.slice(0, max), moreBubble(items.length - max)];
}
