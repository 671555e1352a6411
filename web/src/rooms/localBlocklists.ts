// The user's own blocklists that a study room can use: usable ones with a text id.
import { isUsableBlocklist } from "../blocklists";
import { loadLocalData } from "../data/localData";

export interface LocalBlocklist {
  id: string;
  name: string;
}

export function usableRoomBlocklists(records: unknown[]): LocalBlocklist[] {
  const out: LocalBlocklist[] = [];
  for (const record of records) {
    if (typeof record !== "object" || record === null) continue;
    const { id, name } = record as { id?: unknown; name?: unknown };
    if (typeof id !== "string" || id === "" || !isUsableBlocklist(record as Parameters<typeof isUsableBlocklist>[0])) continue;
    out.push({ id, name: typeof name === "string" ? name : "" });
  }
  return out;
}

// The usable blocklists, or null when the store could not be read (nothing is saved from this list).
export async function loadRoomBlocklists(): Promise<LocalBlocklist[] | null> {
  const stored = await loadLocalData();
  return stored ? usableRoomBlocklists(stored.blocklists) : null;
}
