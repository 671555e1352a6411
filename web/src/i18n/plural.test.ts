import { describe, expect, it } from "vitest";
import { HISTORY_COUNTS } from "../insights/historyTexts";
import { historyCount } from "../insights/SessionHistory";
import { percentText, setLanguage } from "./index";
import { pickForm, pluralCategory, pluralText } from "./plural";
import { EN, FR } from "./tables";

// Each row: a count text, then what 0, 1, 2 and 21 read in English and in French.
const ROWS: ReadonlyArray<[string, [string, string, string, string], [string, string, string, string]]> = [
  ["home.sessions", ["sessions", "session", "sessions", "sessions"], ["session", "session", "sessions", "sessions"]],
  ["home.days", ["days", "day", "days", "days"], ["jour", "jour", "jours", "jours"]],
  ["home.day_streak", ["day streak", "day streak", "day streak", "day streak"], ["jour d’affilée", "jour d’affilée", "jours d’affilée", "jours d’affilée"]],
  ["blocklists.count.apps", ["0 apps", "1 app", "2 apps", "21 apps"], ["0 appli", "1 appli", "2 applis", "21 applis"]],
  ["blocklists.apps.chosen", ["0 chosen", "1 chosen", "2 chosen", "21 chosen"], ["0 choisie", "1 choisie", "2 choisies", "21 choisies"]],
  ["edit.selected", ["selected", "selected", "selected", "selected"], ["sélectionnée", "sélectionnée", "sélectionnées", "sélectionnées"]],
  ["sessions.n_hours", ["0 hours", "1 hour", "2 hours", "21 hours"], ["0 heure", "1 heure", "2 heures", "21 heures"]],
  ["onboarding.calc.years", ["years", "year", "years", "years"], ["an", "an", "ans", "ans"]],
  ["onboarding.plan.reclaim", ["Reclaim ~0 days / year", "Reclaim ~1 day / year", "Reclaim ~2 days / year", "Reclaim ~21 days / year"], ["Récupère ~0 jour / an", "Récupère ~1 jour / an", "Récupère ~2 jours / an", "Récupère ~21 jours / an"]],
  ["insights.domains", ["0 domains", "1 domain", "2 domains", "21 domains"], ["0 domaine", "1 domaine", "2 domaines", "21 domaines"]],
  ["sounds.sounds", ["sounds", "sound", "sounds", "sounds"], ["son", "son", "sons", "sons"]],
];

const COUNTS = [0, 1, 2, 21] as const;

describe("plural texts", () => {
  it.each(ROWS)("%s reads right for 0, 1, 2 and 21 in both languages", (key, english, french) => {
    expect(COUNTS.map((n) => pluralText("en", key, n))).toEqual(english);
    expect(COUNTS.map((n) => pluralText("fr", key, n))).toEqual(french);
  });

  it("the categories are the languages' own: French counts 0 as one, English does not", () => {
    expect(COUNTS.map((n) => pluralCategory("en", n))).toEqual(["other", "one", "other", "other"]);
    expect(COUNTS.map((n) => pluralCategory("fr", n))).toEqual(["one", "one", "other", "other"]);
  });

  it("every family has its other form in both tables, and no text carries a count outside a family", () => {
    for (const table of [EN, FR]) {
      for (const key of Object.keys(table)) {
        const family = /^(.*)\.(one|many|other)$/.exec(key);
        if (family) expect(table[`${family[1]}.other`], key).toBeDefined();
      }
    }
    // The pairs once chosen by "=== 1" (wrong for a French 0) are gone.
    const oldPairs = ["focus.sites_unblocked_one", "blocklists.apps.match_one", "blocklists.count.app", "sessions.n_app", "sessions.n_hour", "rooms.person"];
    expect(oldPairs.filter((key) => key in EN || key in FR)).toEqual([]);
  });

  it("a value given for n replaces the count in the text (a grouped number)", () => {
    expect(pluralText("fr", "onboarding.calc.line2", 2190, { n: "2\u202f190" })).toBe("= 2\u202f190 heures / an");
    expect(pluralText("en", "onboarding.calc.line2", 1, { n: "1" })).toBe("= 1 hour / year");
  });

  it("a missing category falls back to other, and a missing key to the key", () => {
    expect(pickForm("fr", { other: "x" }, 1)).toBe("x");
    expect(pluralText("fr", "no.such.count", 3)).toBe("no.such.count");
  });

  it.each([
    ["streak", [0, 1, 2, 21], ["0 days", "1 day", "2 days", "21 days"], ["0 jour", "1 jour", "2 jours", "21 jours"]],
    ["appClosures", [0, 1, 2, 21], ["0 app closures", "1 app closure", "2 app closures", "21 app closures"], ["0 fermeture d’appli", "1 fermeture d’appli", "2 fermetures d’applis", "21 fermetures d’applis"]],
  ] as const)("the history's own %s count reads right in both languages", (key, counts, english, french) => {
    expect(counts.map((n) => historyCount("en", key, n))).toEqual(english);
    expect(counts.map((n) => historyCount("fr", key, n))).toEqual(french);
  });

  it("the history's count table has the same forms and placeholders in both languages", () => {
    const marks = (text: string) => [...text.matchAll(/\{[a-z]+\}/g)].map((m) => m[0]).sort();
    for (const key of Object.keys(HISTORY_COUNTS.en) as Array<keyof typeof HISTORY_COUNTS.en>) {
      expect(Object.keys(HISTORY_COUNTS.fr[key]).sort(), key).toEqual(Object.keys(HISTORY_COUNTS.en[key]).sort());
      expect(marks(HISTORY_COUNTS.fr[key].other), key).toEqual(marks(HISTORY_COUNTS.en[key].other));
    }
  });
});

describe("numbers and the document's language", () => {
  it("percentages follow each language's typography", () => {
    expect(percentText(67, "en")).toBe("67%");
    // A no-break space before the sign (narrow or not, as the platform's locale data has it).
    expect(percentText(67, "fr")).toMatch(/^67[\u00a0\u202f]%$/);
    expect(percentText(0, "fr")).toMatch(/^0[\u00a0\u202f]%$/);
  });

  it("the document carries the interface's language", () => {
    setLanguage("fr");
    expect(document.documentElement.lang).toBe("fr");
    setLanguage("en");
    expect(document.documentElement.lang).toBe("en");
  });
});
