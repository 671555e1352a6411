import type { Plugin } from "vite";

export interface CatalogueRecord {
  n: string;
  c: string;
  r: string;
}
export declare const CATALOGUE_MODULE: string;
export declare const FEATURED_NAMES: string[];
export declare function carriesAddress(name: string, suffixes: Set<string>): boolean;
export declare function catalogueProblems(records: CatalogueRecord[], suffixes: Set<string>, featured?: string[]): string[];
export declare function dataSuffixes(folder?: string): Set<string>;
export declare function buildCatalogue(folder?: string): CatalogueRecord[];
export declare function institutionCatalogue(): Plugin;
