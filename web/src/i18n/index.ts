// The interface language and its texts: one process-wide language, stored under "orvane.lang.v1", and a
// lookup that falls back to English, then to the key itself.
import { useCallback, useSyncExternalStore } from "react";
import { readStorage, STORAGE_KEYS, writeStorage } from "../storage";
import { EN as en, FR as fr } from "./tables";

export type Language = "en" | "fr";

export const LANGUAGES: ReadonlyArray<{ code: Language; label: string }> = [
  { code: "en", label: "English" },
  { code: "fr", label: "Français" },
];

export const TEXTS: Record<Language, Record<string, string>> = { en, fr };

let current: Language = readStorage(STORAGE_KEYS.lang) === "fr" ? "fr" : "en";
const subscribers = new Set<() => void>();

// The document says which language it is in (read aloud, formatted and hyphenated accordingly).
function markDocument(language: Language): void {
  if (typeof document !== "undefined") document.documentElement.lang = language;
}
markDocument(current);

export function getLanguage(): Language {
  return current;
}

/** Changes the language; `remember` false applies it for this run only (a choice the user did not make). */
export function setLanguage(language: Language, remember = true): void {
  if (language === current) return;
  current = language;
  if (remember) writeStorage(STORAGE_KEYS.lang, language);
  markDocument(language);
  for (const subscriber of [...subscribers]) subscriber();
}

export function translate(key: string): string {
  return TEXTS[current][key] ?? en[key] ?? key;
}

/** Fills each placeholder's first occurrence; the value is inserted literally ("$&" stays as typed). */
export function fill(text: string, values: Record<string, string | number>): string {
  let filled = text;
  for (const [name, value] of Object.entries(values)) filled = filled.replace(`{${name}}`, () => String(value));
  return filled;
}

/** A percentage as the language writes it: "67%" in English, "67 %" (a no-break space) in French. */
export function percentText(value: number, language: Language = current): string {
  return new Intl.NumberFormat(locale(language), { style: "percent", maximumFractionDigits: 0 }).format(value / 100);
}

/** The locale for dates and numbers in the current language. */
export function locale(language: Language = current): string {
  return language === "fr" ? "fr-FR" : "en-GB";
}

function subscribe(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

/** Calls `callback` after each change of the language; answers the function that stops it. */
export function onLanguageChange(callback: () => void): () => void {
  return subscribe(callback);
}

/** The current language; the calling component renders again when it changes. */
export function useLanguage(): Language {
  return useSyncExternalStore(subscribe, getLanguage, getLanguage);
}

/** `translate`, with the calling component rendered again when the language changes. */
export function useT(): (key: string) => string {
  const language = useLanguage();
  // A new function per language, so that memoised children see the change.
  return useCallback((key: string) => TEXTS[language][key] ?? en[key] ?? key, [language]);
}

/** Translates prefix + "." + slug, or answers the fallback when neither table has that key. */
export function useTPrefixed(prefix: string): (slug: string, fallback: string) => string {
  const language = useLanguage();
  return useCallback(
    (slug: string, fallback: string) => {
      const key = `${prefix}.${slug}`;
      return TEXTS[language][key] ?? en[key] ?? fallback;
    },
    [language, prefix],
  );
}

export { pickForm, pluralCategory, pluralText, translatePlural, usePlural, type PluralForms } from "./plural";
export { formatDate } from "./dates";
