// The player's remembered state: inside the desktop shell under the local store key focus_sound, outside it
// in local storage. Reads that fail or find no object give null; failed writes are ignored.
import { invokeCommand, isDesktop } from "../bridge";
import { readStorage, STORAGE_KEYS, writeStorage } from "../storage";

export interface FocusSoundRecord {
  sound: string;
  volume: number;
  elapsed: number;
}

function objectOrNull(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export async function loadFocusSound(): Promise<Record<string, unknown> | null> {
  try {
    if (isDesktop) return objectOrNull(await invokeCommand("db_get_focus_sound"));
    const text = readStorage(STORAGE_KEYS.focusSounds);
    return text === null ? null : objectOrNull(JSON.parse(text));
  } catch {
    return null;
  }
}

export async function saveFocusSound(record: FocusSoundRecord): Promise<void> {
  try {
    if (isDesktop) await invokeCommand("db_set_focus_sound", { value: record });
    else writeStorage(STORAGE_KEYS.focusSounds, JSON.stringify(record));
  } catch {
    // Nothing to do: the next change saves again.
  }
}
