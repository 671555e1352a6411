// The three-way merge of the account's data: this device's lists and the account's copy, each compared with the
// copy both last had in common. Lists merge item by item (objects by their id, other items by value) and
// objects field by field: what either side added stays, what one side removed and the other left alone goes,
// and where both changed the same thing this device's change wins, since it reaches the account last.

export interface AccountLists {
  blocklists: unknown[];
  sessions: unknown[];
  schedules: unknown[];
}

export const NO_LISTS: AccountLists = { blocklists: [], sessions: [], schedules: [] };

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** JSON text with object keys sorted, so that equal values give equal text whatever their key order. */
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (isObject(value)) {
    const keys = Object.keys(value)
      .filter((key) => value[key] !== undefined)
      .sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value) ?? "null";
}

export function sameValue(a: unknown, b: unknown): boolean {
  return canonical(a) === canonical(b);
}

export function sameLists(a: AccountLists, b: AccountLists): boolean {
  return sameValue(a.blocklists, b.blocklists) && sameValue(a.sessions, b.sessions) && sameValue(a.schedules, b.schedules);
}

/** What names an item across copies: an object's text id, else the whole value. */
function identity(item: unknown): string {
  if (isObject(item) && typeof item.id === "string") return `id:${item.id}`;
  return `value:${canonical(item)}`;
}

function byIdentity(list: unknown[]): Map<string, unknown> {
  const items = new Map<string, unknown>();
  for (const item of list) {
    const key = identity(item);
    if (!items.has(key)) items.set(key, item);
  }
  return items;
}

function mergeObjects(base: Record<string, unknown> | undefined, local: Record<string, unknown>, remote: Record<string, unknown>) {
  const merged: Record<string, unknown> = {};
  const keys = new Set([...Object.keys(local), ...Object.keys(remote)]);
  for (const key of keys) {
    const value = mergeValues(base?.[key], local[key], remote[key], base !== undefined && key in base);
    if (value !== undefined) merged[key] = value;
  }
  return merged;
}

function mergeArrays(base: unknown[], local: unknown[], remote: unknown[]): unknown[] {
  const baseItems = byIdentity(base);
  const localItems = byIdentity(local);
  const remoteItems = byIdentity(remote);
  const merged: unknown[] = [];
  const placed = new Set<string>();
  const keep = (key: string) => {
    if (placed.has(key)) return;
    placed.add(key);
    const value = mergeValues(baseItems.get(key), localItems.get(key), remoteItems.get(key), baseItems.has(key));
    if (value !== undefined) merged.push(value);
  };
  // This device's order first, then what the account gained, in its order.
  for (const key of localItems.keys()) keep(key);
  for (const key of remoteItems.keys()) keep(key);
  return merged;
}

/**
 * One value of both copies; undefined when it is gone. `inBase`: the common copy held the value (a value missing
 * on one side was then removed there, else it was never there).
 */
function mergeValues(base: unknown, local: unknown, remote: unknown, inBase: boolean): unknown {
  if (local === undefined && remote === undefined) return undefined;
  if (local === undefined) {
    // Removed here: it goes unless the account changed it meanwhile; never here: the account added it.
    return inBase && sameValue(remote, base) ? undefined : remote;
  }
  if (remote === undefined) return inBase && sameValue(local, base) ? undefined : local;
  if (sameValue(local, remote)) return local;
  if (inBase && sameValue(local, base)) return remote;
  if (inBase && sameValue(remote, base)) return local;
  // Both changed it, or both added it differently: merge what can be merged, else this device's change wins.
  if (Array.isArray(local) && Array.isArray(remote)) return mergeArrays(Array.isArray(base) ? base : [], local, remote);
  if (isObject(local) && isObject(remote)) return mergeObjects(isObject(base) ? base : undefined, local, remote);
  return local;
}

/** The merge of this device's lists and the account's copy against the copy they last had in common. */
export function mergeAccountLists(base: AccountLists, local: AccountLists, remote: AccountLists): AccountLists {
  const list = (key: keyof AccountLists) => mergeValues(base[key], local[key], remote[key], true) as unknown[];
  return { blocklists: list("blocklists"), sessions: list("sessions"), schedules: list("schedules") };
}
