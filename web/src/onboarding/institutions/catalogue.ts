// The embedded institution catalogue, loaded on demand once per page; a failed load is forgotten so that the
// next mount of the institution step tries again.
export interface CatalogueRecord {
  n: string;
  /** The country's name in English (the account service's form, for telling duplicates apart). */
  c: string;
  /** The country's region code, which the page names in its own language. */
  r?: string;
}

export type CatalogueImport = () => Promise<{ default: ReadonlyArray<CatalogueRecord> }>;

const importCatalogue: CatalogueImport = () => import("virtual:institution-catalogue");

let pending: Promise<ReadonlyArray<CatalogueRecord>> | null = null;

export function loadCatalogue(load: CatalogueImport = importCatalogue): Promise<ReadonlyArray<CatalogueRecord>> {
  if (!pending) {
    pending = load().then(
      (module) => module.default,
      (error: unknown) => {
        pending = null;
        throw error;
      },
    );
  }
  return pending;
}

/** Forgets the loaded catalogue (tests). */
export function forgetCatalogue(): void {
  pending = null;
}
