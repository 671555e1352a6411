// Texts that carry a count: each is a family of keys, the base key followed by the plural category of the
// language ("home.sessions.one", "home.sessions.other"), chosen by Intl.PluralRules. French puts 0 and 1 in "one";
// English only 1. A category the table lacks falls back to "other".
import { useCallback } from "react";
import { fill, getLanguage, locale, TEXTS, useLanguage, type Language } from "./index";

/** The plural forms a text table may hold for a count. */
export type PluralForms = { one?: string; many?: string; other: string };

const rules = new Map<Language, Intl.PluralRules>();

function rulesOf(language: Language): Intl.PluralRules {
  let found = rules.get(language);
  if (!found) {
    found = new Intl.PluralRules(locale(language));
    rules.set(language, found);
  }
  return found;
}

/** The category of a count in a language: "one", "many" or "other" for the two languages we speak. */
export function pluralCategory(language: Language, count: number): Intl.LDMLPluralRule {
  return rulesOf(language).select(count);
}

/** The form of a count from a small table of forms (a screen's own table). */
export function pickForm(language: Language, forms: PluralForms, count: number): string {
  const category = pluralCategory(language, count);
  return (category === "one" || category === "many" ? forms[category] : undefined) ?? forms.other;
}

/** The text of `key` for `count` in `language`, with "{n}" (and the other values) filled. */
export function pluralText(language: Language, key: string, count: number, values: Record<string, string | number> = {}): string {
  const table = TEXTS[language];
  const english = TEXTS.en;
  const category = pluralCategory(language, count);
  const text =
    table[`${key}.${category}`] ?? table[`${key}.other`] ?? english[`${key}.${pluralCategory("en", count)}`] ?? english[`${key}.other`] ?? key;
  return fill(text, { n: count, ...values });
}

/** `pluralText` in the current language (for helpers that screens call while they render). */
export function translatePlural(key: string, count: number, values: Record<string, string | number> = {}): string {
  return pluralText(getLanguage(), key, count, values);
}

/** `pluralText` bound to the current language; the calling component renders again when it changes. */
export function usePlural(): (key: string, count: number, values?: Record<string, string | number>) => string {
  const language = useLanguage();
  return useCallback((key: string, count: number, values: Record<string, string | number> = {}) => pluralText(language, key, count, values), [language]);
}
