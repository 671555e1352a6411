// Country names as the page's language writes them: a catalogue entry carries its region code; a service
// entry carries an English name, whose code is found among the regions' English names.
import { locale, type Language } from "../../i18n";
import type { InstitutionEntry } from "./search";

const namers = new Map<Language, Intl.DisplayNames>();
let englishCodes: Map<string, string> | null = null;

function namer(language: Language): Intl.DisplayNames {
  let found = namers.get(language);
  if (!found) {
    found = new Intl.DisplayNames([locale(language)], { type: "region", fallback: "none" });
    namers.set(language, found);
  }
  return found;
}

// Every two-letter region's English name, to its code.
function codeOfEnglishName(name: string): string | undefined {
  if (!englishCodes) {
    englishCodes = new Map();
    const english = new Intl.DisplayNames(["en"], { type: "region", fallback: "none" });
    for (let first = 65; first <= 90; first += 1) {
      for (let second = 65; second <= 90; second += 1) {
        const code = String.fromCharCode(first, second);
        try {
          const named = english.of(code);
          if (named && !englishCodes.has(named.toLowerCase())) englishCodes.set(named.toLowerCase(), code);
        } catch {
          // Not a region code.
        }
      }
    }
  }
  return englishCodes.get(name.trim().toLowerCase());
}

/** The entry's country in `language`; its own text when no region is known for it. */
export function countryName(entry: Pick<InstitutionEntry, "c" | "r">, language: Language): string {
  const code = entry.r ?? (entry.c ? codeOfEnglishName(entry.c) : undefined);
  if (!code) return entry.c;
  try {
    return namer(language).of(code) ?? entry.c;
  } catch {
    return entry.c;
  }
}
