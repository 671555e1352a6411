import { describe, expect, it } from "vitest";
import helpEn from "../../public/help/en.html?raw";
import helpFr from "../../public/help/fr.html?raw";
import homeTutorial from "../../public/tutorials/home.html?raw";
import schedulesTutorial from "../../public/tutorials/schedules.html?raw";
import { HISTORY_COUNTS, HISTORY_TEXTS } from "../insights/historyTexts";
import { EN, FR } from "./tables";

// Words of another system: this program runs on Linux, picks programs (not .exe files), speaks of this computer
// (not "this PC") and never asks to run as administrator.
const WINDOWS_WORDS = /\.exe\b|\bPC\b|administrat/i;

const texts = (table: Record<string, unknown>): string[] =>
  Object.values(table).flatMap((value) => (typeof value === "string" ? [value] : Object.values(value as Record<string, string>)));

describe("no Windows words", () => {
  it.each([
    ["the French table", FR],
    ["the English table", EN],
    ["the history's French texts", { ...HISTORY_TEXTS.fr, ...HISTORY_COUNTS.fr }],
    ["the history's English texts", { ...HISTORY_TEXTS.en, ...HISTORY_COUNTS.en }],
  ])("in %s", (_name, table) => {
    expect(texts(table as Record<string, unknown>).filter((text) => WINDOWS_WORDS.test(text))).toEqual([]);
  });

  it("in the help and tutorial pages that ship with the application", () => {
    const visible = (html: string) => html.replace(/<script[\s\S]*?<\/script>|<style[\s\S]*?<\/style>|<[^>]+>/g, " ");
    for (const page of [helpEn, helpFr, homeTutorial, schedulesTutorial]) expect(visible(page)).not.toMatch(WINDOWS_WORDS);
  });

  it("the check itself finds each word", () => {
    for (const text of ["Add .exe file", "on this PC", "run as administrator", "sur ce PC", "en administrateur"]) expect(text).toMatch(WINDOWS_WORDS);
    for (const text of ["this computer", "Pick a program", "PCI card? no: PCIe", "cet ordinateur"]) expect(text).not.toMatch(WINDOWS_WORDS);
  });
});
