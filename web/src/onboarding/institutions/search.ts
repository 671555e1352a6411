// Institution search of the onboarding: the entries the list shows, the keys that say when two entries are the
// same institution, the local search over the embedded catalogue, the merge with the account service's entries
// and the debounced service search.
import type { CatalogueRecord } from "./catalogue";
import featured from "./featured.json";

export interface InstitutionEntry {
  n: string;
  c: string;
  /** The country's region code, when known (catalogue entries). */
  r?: string;
  city: string | null;
  id: string | null;
  institutionId?: string;
}

export const LIST_LIMIT = 25;
export const SERVICE_ITEMS_USED = 15;
export const MAX_NAME = 160;
export const SERVICE_QUERY_MIN = 2;
export const SERVICE_QUERY_MAX = 80;
export const SERVICE_DEBOUNCE_MS = 300;

/** Shown while the query is blank; the catalogue's build checks that each is in it exactly once. */
export const FEATURED_NAMES: ReadonlyArray<string> = featured;

const REGISTRY_ID = /^https:\/\/ror\.org\/[0-9a-z]{9}$/;
const COMBINING_MARKS = /[\u0300-\u036f]/g;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

/** True for a registry identifier in its URL form. */
export function isRegistryId(value: unknown): value is string {
  return typeof value === "string" && REGISTRY_ID.test(value);
}

/** Decomposed, without combining marks, lower-cased; white space left as it is. */
export function foldQuery(text: string): string {
  return text.normalize("NFD").replace(COMBINING_MARKS, "").toLowerCase();
}

/** foldQuery with every run of white space collapsed to one space and the ends trimmed. */
export function fold(text: string): string {
  return foldQuery(text.replace(/\s+/g, " ").trim());
}

export function identityKey(entry: InstitutionEntry): string {
  if (entry.id) return `id:${entry.id}`;
  if (entry.institutionId) return `id:${entry.institutionId}`;
  return JSON.stringify([entry.n, entry.c, entry.city ?? ""]);
}

export function nameCountryKey(entry: InstitutionEntry): string {
  return JSON.stringify([fold(entry.n), fold(entry.c)]);
}

export function fromCatalogue(record: CatalogueRecord): InstitutionEntry {
  return record.r ? { n: record.n, c: record.c, r: record.r, city: null, id: null } : { n: record.n, c: record.c, city: null, id: null };
}

function trimmedText(value: unknown): string | null {
  return typeof value === "string" ? value.trim() : null;
}

/** The service's usable entries, in its order, from its first 15 items. */
export function readServiceItems(result: unknown): InstitutionEntry[] {
  const items = (result as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  const entries: InstitutionEntry[] = [];
  for (const item of items.slice(0, SERVICE_ITEMS_USED)) {
    if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
    const record = item as Record<string, unknown>;
    const name = trimmedText(record.n);
    if (!name || name.length > MAX_NAME) continue;
    const city = trimmedText(record.city);
    const entry: InstitutionEntry = {
      n: name,
      c: trimmedText(record.c) ?? "",
      city: city,
      id: isRegistryId(record.id) ? record.id : null,
    };
    if (typeof record.institutionId === "string" && record.institutionId !== "") entry.institutionId = record.institutionId;
    entries.push(entry);
  }
  return entries;
}

// True when q occurs at the start of the name or right after a character that is neither a letter nor a digit.
function startsAWord(name: string, q: string): boolean {
  for (let at = name.indexOf(q); at !== -1; at = name.indexOf(q, at + 1)) {
    if (at === 0 || !LETTER_OR_DIGIT.test(name.charAt(at - 1))) return true;
  }
  return false;
}

/** Catalogue entries matching the query: those starting a word first, then the others, at most 25. */
export function localSearch(catalogue: ReadonlyArray<CatalogueRecord>, query: string): InstitutionEntry[] {
  const q = foldQuery(query.trim());
  if (q.length < 2) return [];
  const prefix: CatalogueRecord[] = [];
  const inner: CatalogueRecord[] = [];
  for (const record of catalogue) {
    if (record.n.length > MAX_NAME) continue;
    const name = foldQuery(record.n);
    if (!name.includes(q)) continue;
    if (startsAWord(name, q)) {
      prefix.push(record);
      if (prefix.length >= LIST_LIMIT) break;
    } else if (inner.length < LIST_LIMIT) {
      inner.push(record);
    }
  }
  return [...prefix, ...inner].slice(0, LIST_LIMIT).map(fromCatalogue);
}

/** The list shown: the service's entries, then the local ones that are not theirs, cut to 25 with the
 * selection kept in view. */
export function mergeEntries(
  service: ReadonlyArray<InstitutionEntry>,
  local: ReadonlyArray<InstitutionEntry>,
  selection: InstitutionEntry | null,
): InstitutionEntry[] {
  const list: InstitutionEntry[] = [];
  const keys: string[] = [];
  for (const entry of service) {
    const key = identityKey(entry);
    const at = keys.indexOf(key);
    if (at === -1) {
      list.push(entry);
      keys.push(key);
    } else {
      list[at] = entry;
    }
  }
  const groups = new Map<string, InstitutionEntry[]>();
  for (const entry of list) {
    const key = nameCountryKey(entry);
    groups.set(key, [...(groups.get(key) ?? []), entry]);
  }
  const selectedKey = selection ? identityKey(selection) : null;
  for (const entry of local) {
    const twins = entry.c ? groups.get(nameCountryKey(entry)) : undefined;
    const key = identityKey(entry);
    if (twins && twins.length === 1) {
      if (key === selectedKey) {
        const at = list.indexOf(twins[0]!);
        if (at !== -1) {
          list[at] = entry;
          keys[at] = key;
        }
      }
      continue;
    }
    if (!keys.includes(key)) {
      list.push(entry);
      keys.push(key);
    }
  }
  const selectedAt = selectedKey === null ? -1 : keys.indexOf(selectedKey);
  if (selectedAt >= LIST_LIMIT) return [...list.slice(0, LIST_LIMIT - 1), list[selectedAt]!];
  return list.slice(0, LIST_LIMIT);
}

/** True when the trimmed query has 2 to 80 UTF-16 code units, the window of the service search. */
export function serviceQueryFits(query: string): boolean {
  const trimmed = query.trim();
  return trimmed.length >= SERVICE_QUERY_MIN && trimmed.length <= SERVICE_QUERY_MAX;
}

export interface ServiceAnswer {
  query: string;
  items: InstitutionEntry[];
}

/** The debounced service search: each change cancels the pending call and voids a late answer. */
export class ServiceSearch {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly search: (query: string) => Promise<unknown>,
    private readonly onAnswer: (answer: ServiceAnswer) => void,
  ) {}

  /** The query changed (trimmed text); searches 300 ms later when it fits the service's window. */
  change(query: string): void {
    this.cancel();
    if (!serviceQueryFits(query)) return;
    const mine = this.generation;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.search(query).then(
        (result) => mine === this.generation && this.onAnswer({ query, items: readServiceItems(result) }),
        () => mine === this.generation && this.onAnswer({ query, items: [] }),
      );
    }, SERVICE_DEBOUNCE_MS);
  }

  cancel(): void {
    this.generation += 1;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
