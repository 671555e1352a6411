import { describe, expect, it } from "vitest";
import { formatDate } from "./dates";

const first = new Date(2026, 11, 1, 9, 5);
const second = new Date(2026, 11, 2, 9, 5);

describe("dates as the language writes them", () => {
  it.each([
    ["fr", { dateStyle: "full" }, "1 Dec 2026", "mardi 1er décembre 2026", first],
    ["fr", { day: "numeric", month: "short", year: "numeric" }, "1 Dec 2026", "1er déc. 2026", first],
    ["fr", { dateStyle: "full" }, "2 Dec 2026", "mercredi 2 décembre 2026", second],
    // Only the day written as the figure 1 takes it: "01" of a date in figures and the 11th stay as they are.
    ["fr", { day: "2-digit", month: "2-digit", year: "numeric" }, "1 Dec 2026", "01/12/2026", first],
    ["fr", { day: "numeric", month: "long", year: "numeric" }, "11 May 2001", "11 mai 2001", new Date(2001, 4, 11)],
    ["en", { dateStyle: "full" }, "1 Dec 2026", "Tuesday, 1 December 2026", first],
    // French writes a time with "h" and an unpadded hour; English keeps its figures.
    ["fr", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }, "2 Dec 09:05", "2 déc., 9\u00a0h\u00a005", second],
    ["fr", { hour: "2-digit", minute: "2-digit" }, "16:40", "16\u00a0h\u00a040", new Date(2026, 11, 2, 16, 40)],
    ["en", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }, "2 Dec 09:05", "2 Dec, 09:05", second],
  ] as const)("%s %j on %s: %s", (language, options, _day, expected, date) => {
    expect(formatDate(date, options, language)).toBe(expected);
  });
});
