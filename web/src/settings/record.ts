// The user's preferences: one record the front end owns and always writes whole; the backend only reads it.
import { invokeCommand, isDesktop } from "../bridge";
import { readStorage, STORAGE_KEYS } from "../storage";

export type EndSoundName = "bell" | "chime" | "none";

export interface Settings {
  launch: boolean;
  nStart: boolean;
  nHalf: boolean;
  nLast5: boolean;
  nDone: boolean;
  nStudyRoom: boolean;
  nStudyRoomChangedAt: number;
  nWeekly: boolean;
  sound: EndSoundName;
  hotkeys: boolean;
  scStartFocus: string;
  scShowHide: string;
  scPauseSounds: string;
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  launch: true,
  nStart: true,
  nHalf: false,
  nLast5: true,
  nDone: true,
  nStudyRoom: true,
  nStudyRoomChangedAt: 0,
  nWeekly: true,
  sound: "bell",
  hotkeys: true,
  scStartFocus: "Ctrl+Shift+L",
  scShowHide: "Ctrl+Shift+H",
  scPauseSounds: "Ctrl+Shift+M",
});

export type ShortcutKey = "scStartFocus" | "scShowHide" | "scPauseSounds";

const SOUNDS: ReadonlyArray<EndSoundName> = ["bell", "chime", "none"];

function validFor(key: keyof Settings, value: unknown): boolean {
  if (key === "nStudyRoomChangedAt")
    return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= Number.MAX_SAFE_INTEGER;
  if (key === "sound") return typeof value === "string" && (SOUNDS as ReadonlyArray<string>).includes(value);
  return typeof value === typeof DEFAULT_SETTINGS[key];
}

/** Every key of the table from the stored value when it has the right type, else its default; others dropped. */
export function normalizeSettings(value: unknown): Settings {
  const settings: Settings = { ...DEFAULT_SETTINGS };
  if (typeof value !== "object" || value === null || Array.isArray(value)) return settings;
  const stored = value as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS) as Array<keyof Settings>) {
    if (Object.prototype.hasOwnProperty.call(stored, key) && validFor(key, stored[key])) {
      (settings as unknown as Record<string, unknown>)[key] = stored[key];
    }
  }
  return settings;
}

/** The stored record; null when the store could not be read, so that no change is saved over it. */
export async function loadSettings(): Promise<Settings | null> {
  if (isDesktop) {
    try {
      return normalizeSettings(await invokeCommand("db_get_settings"));
    } catch {
      return null;
    }
  }
  try {
    return normalizeSettings(JSON.parse(readStorage(STORAGE_KEYS.settings) ?? "null"));
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export async function saveSettings(record: Settings): Promise<boolean> {
  const value = normalizeSettings(record);
  if (isDesktop) {
    try {
      await invokeCommand("db_set_settings", { value });
      return true;
    } catch {
      return false;
    }
  }
  try {
    window.localStorage.setItem(STORAGE_KEYS.settings, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

/** The accelerator text of a key press: modifiers Ctrl, Shift, Alt, Super then the key; nothing for a lone key. */
export function captureAccelerator(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): string | null {
  if (["Control", "Shift", "Alt", "Meta"].includes(event.key)) return null;
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push("Ctrl");
  if (event.shiftKey) modifiers.push("Shift");
  if (event.altKey) modifiers.push("Alt");
  if (event.metaKey) modifiers.push("Super");
  let key = event.key;
  if (key === " ") key = "Space";
  else if ([...key].length === 1) key = key.toUpperCase();
  if (key === "" || key === "Unidentified" || key === "Dead") return null;
  if (modifiers.length === 0 && !/^F\d{1,2}$/.test(key)) return null;
  return [...modifiers, key].join("+");
}
