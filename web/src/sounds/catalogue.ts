// The focus-sound library: six categories of looping tracks, fixed here; the files are streamed from the sound
// base URL ("{base}/{folder}/{slug}.mp3"). Pending sounds are listed but cannot be played yet.

export type CategoryIcon = "coffee" | "office" | "nature" | "music" | "brain" | "pomodoro";

export interface FocusSound {
  id: string;
  name: string;
  url: string;
  pending: boolean;
}

export interface SoundCategory {
  id: string;
  folder: string;
  /** The text keys of its name and its line. */
  nameKey: string;
  subtitleKey: string;
  bg: string;
  fg: string;
  icon: CategoryIcon;
  sounds: FocusSound[];
}

/** The maker's file storage when the desktop shell does not name one (the page outside the shell). */
export const DEFAULT_SOUND_BASE = "https://files.orvane.example/Sounds";

function soundBase(): string {
  const given = typeof window !== "undefined" ? window.__TALLOWEN__?.soundBase : undefined;
  const base = typeof given === "string" && given !== "" ? given : DEFAULT_SOUND_BASE;
  return base.replace(/\/+$/, "");
}

export function soundUrl(folder: string, slug: string, base: string = soundBase()): string {
  return `${base}/${encodeURIComponent(folder)}/${slug}.mp3`;
}

type Entry = [slug: string, name: string, pending?: true];

function category(
  id: string,
  folder: string,
  bg: string,
  fg: string,
  icon: CategoryIcon,
  entries: Entry[],
): SoundCategory {
  return {
    id,
    folder,
    nameKey: `sounds.cat.${id}.name`,
    subtitleKey: `sounds.cat.${id}.sub`,
    bg,
    fg,
    icon,
    sounds: entries.map(([slug, soundName, pending]) => ({
      id: `${id}/${slug}`,
      name: soundName,
      url: soundUrl(folder, slug),
      pending: pending === true,
    })),
  };
}

export const CATEGORIES: ReadonlyArray<SoundCategory> = [
  category("coffee", "1 - Coffee Shops", "#f4e7d6", "#b08646", "coffee", [
    ["athens", "Athens"],
    ["berlin", "Berlin"],
    ["brussels", "Brussels"],
    ["denver", "Denver"],
    ["london", "London"],
    ["los_angeles", "Los Angeles"],
    ["new_york", "New York"],
    ["reykjavik", "Reykjavík", true],
    ["san_francisco", "San Francisco", true],
    ["santiago", "Santiago", true],
    ["stockholm", "Stockholm", true],
  ]),
  category("offices", "2 - Offices", "#dbe8f5", "#5a7db8", "office", [
    ["hadden", "Hadden"],
    ["tyrell", "Tyrell", true],
    ["virtucon", "Virtucon", true],
  ]),
  category("nature", "3 - Nature", "#dcefdc", "#54a078", "nature", [
    ["beach_haven", "Beach Haven"],
    ["big_meadows", "Big Meadows"],
    ["dunstable_cottage", "Dunstable Cottage"],
    ["gem_lake", "Gem Lake"],
    ["gloucester_garden", "Gloucester Garden"],
    ["moraine_park", "Moraine Park"],
    ["sonoma", "Sonoma", true],
    ["taos", "Taos", true],
  ]),
  category("music", "4 - Music", "#ede3f0", "#8a6b96", "music", [
    ["arc", "Arc"],
    ["aurea", "Aurea"],
    ["claritas", "Claritas"],
    ["dulcis", "Dulcis"],
    ["io", "Io"],
    ["lux", "Lux"],
    ["mariposa", "Mariposa"],
    ["sky", "Sky", true],
    ["sonora", "Sonora", true],
  ]),
  category("brain", "5 - Brain.fm", "#d3e6e6", "#4f8a86", "brain", [
    ["apex", "Apex Amplitude"],
    ["moon_cycles", "Moon Cycles"],
    ["pando", "Pando"],
    ["predictions", "Predictions", true],
    ["zero_gravity", "Zero Gravity", true],
  ]),
  category("pomodoro", "6 - Pomodoro", "#f4ded6", "#c0654a", "pomodoro", [
    ["aurea_pomodoro", "Aurea"],
    ["claritas_pomodoro", "Claritas"],
    ["dulcis_pomodoro", "Dulcis"],
    ["lux_pomodoro", "Lux"],
    ["mariposa_pomodoro", "Mariposa"],
    ["sonora_pomodoro", "Sonora"],
  ]),
];

const SOUND_INDEX: ReadonlyMap<string, { sound: FocusSound; category: SoundCategory }> = new Map(
  CATEGORIES.flatMap((cat) => cat.sounds.map((sound) => [sound.id, { sound, category: cat }] as const)),
);

export function findFocusSound(id: string | null | undefined): { sound: FocusSound; category: SoundCategory } | null {
  if (!id) return null;
  return SOUND_INDEX.get(id) ?? null;
}

/** Minutes (not padded), ":" and two-digit seconds; a negative or missing value counts as 0. */
export function formatElapsed(seconds: number | null | undefined): string {
  const total = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}
