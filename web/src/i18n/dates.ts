// Dates as the interface's language writes them. French writes the first day of a month as the ordinal "1er"
// ("mardi 1er décembre 2026", "1er déc."), where Intl writes "1", and a time as "9 h 05", where Intl writes "09:05".
import { locale, type Language } from "./index";

export function formatDate(when: Date | number, options: Intl.DateTimeFormatOptions, language: Language): string {
  const parts = new Intl.DateTimeFormat(locale(language), options).formatToParts(when);
  if (language !== "fr") return parts.map((part) => part.value).join("");
  return parts
    .map((part, index) => {
      if (part.type === "day" && part.value === "1") return "1er";
      if (part.type === "hour") return String(Number(part.value));
      if (part.type === "literal" && parts[index - 1]?.type === "hour" && parts[index + 1]?.type === "minute") return "\u00a0h\u00a0";
      return part.value;
    })
    .join("");
}
