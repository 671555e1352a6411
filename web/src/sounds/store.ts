// The player's remembered state: inside the desktop shell under the local store key focus_sound, outside it
// in local storage. A read that finds no object gives no record, one that fails gives null (nothing may then be
// saved over the stored state); failed writes are ignored.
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

export async function loadFocusSound(): Promise<{ record: Record<string, unknown> | null } | null> {
  if (isDesktop) {
    try {
      return { record: objectOrNull(await invokeCommand("db_get_focus_sound")) };
    } catch {
      return null;
    }
  }
  try {
    const text = readStorage(STORAGE_KEYS.focusSounds);
    return { record: text === null ? null : objectOrNull(JSON.parse(text)) };
  } catch {
    return { record: null };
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
