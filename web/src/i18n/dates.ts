// Dates as the interface's language writes them. French writes the first day of a month as the ordinal "1er"
// ("mardi 1er décembre 2026", "1er déc."), where Intl writes "1".
import { locale, type Language } from "./index";

export function formatDate(when: Date | number, options: Intl.DateTimeFormatOptions, language: Language): string {
  return new Intl.DateTimeFormat(locale(language), options)
    .formatToParts(when)
    .map((part) => (language === "fr" && part.type === "day" && part.value === "1" ? "1er" : part.value))
    .join("");
}
