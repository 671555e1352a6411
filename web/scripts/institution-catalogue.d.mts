import type { Plugin } from "vite";

export declare const CATALOGUE_MODULE: string;
export declare function buildCatalogue(folder?: string): Array<{ n: string; c: string }>;
export declare function institutionCatalogue(): Plugin;
