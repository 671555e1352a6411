// The home screen's stored lists: read once, ids given to blocklists that lack one, the famous presets when
// none are stored. The screen saves them when they differ from what is stored.
import { loadLocalData } from "../data/localData";
import { assignMissingIds } from "../display";
import { famousPresets, type SessionPreset } from "./presets";
import type { StartBlocklist } from "../start/startRequest";

export interface HomeLists {
  blocklists: StartBlocklist[];
  presets: SessionPreset[];
  /** The lists as they were stored (JSON), to tell whether what the screen adopted differs. */
  storedBlocklists: string;
  storedPresets: string;
}

const objects = <T,>(value: unknown): T[] =>
  Array.isArray(value) ? (value.filter((item) => typeof item === "object" && item !== null) as T[]) : [];

/**
 * The stored lists, or null when the store could not be read: then nothing may be saved, or the lists the
 * user has would be replaced by empty ones.
 */
export async function loadHomeLists(): Promise<HomeLists | null> {
  const stored = await loadLocalData();
  if (!stored) return null;
  const blocklists = objects<StartBlocklist>(stored.blocklists);
  const presets = objects<SessionPreset>(stored.sessions);
  return {
    blocklists: assignMissingIds(blocklists).list,
    presets: presets.length > 0 ? presets : famousPresets(),
    storedBlocklists: JSON.stringify(blocklists),
    storedPresets: JSON.stringify(presets),
  };
}
