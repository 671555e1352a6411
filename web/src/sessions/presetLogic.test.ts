import { describe, expect, it } from "vitest";
import { famousPresets, type SessionPreset } from "../home/presets";
import {
  activationWindow,
  buildOverride,
  buildPreset,
  canActivate,
  categoryKeyOf,
  durationText,
  fieldsFromDuration,
  linkedIndex,
  sessionStartRequest,
  windowPassed,
} from "./presetLogic";

const afternoon = famousPresets()[1]!;
const userPreset = (over: Partial<SessionPreset>): SessionPreset => ({ category: "Work", title: "Write", duration: "-", tagBg: "", tagFg: "", catKey: "work", ...over });

describe("the activation window", () => {
  it.each([
    ["a famous window keeps its own", afternoon, 21 * 60, { start: 960, end: 1200 }, true],
    ["a famous window still to come", afternoon, 15 * 60, { start: 960, end: 1200 }, false],
    ["1 h 30 at 23:00 ends at midnight", userPreset({ hh: "01", mm: "30" }), 1380, { start: 1380, end: 1440 }, false],
    ["no duration means two hours", userPreset({ hh: "", mm: "x" }), 600, { start: 600, end: 720 }, false],
    ["all day never passes", famousPresets()[2]!, 1439, { start: 0, end: 1440 }, false],
  ])("%s", (_name, preset, now, window, passed) => {
    const range = activationWindow(preset, now);
    expect(range).toEqual(window);
    expect(windowPassed(range, now)).toBe(passed);
  });

  it("links the stored blocklist index, 0 when absent, clamped to the last", () => {
    expect(linkedIndex(userPreset({}), 3)).toBe(0);
    expect(linkedIndex(userPreset({ selBl: 2 }), 3)).toBe(2);
    expect(linkedIndex(userPreset({ selBl: 7 }), 3)).toBe(2);
  });
});

describe("today's override", () => {
  const blocklist = { id: "bl_1", name: "Work", appIds: ["code.exe"], sites: [] };

  it("carries the date, a famous- id, the window, the title, the blocklist id, the lock and the devices", () => {
    const override = buildOverride({ date: "2026-03-09", nowMs: 1773050000000, window: { start: 960, end: 1200 }, title: "Afternoon Focus", blocklist, hard: false, deviceIds: ["dev_a"] });
    expect(override).toEqual({ date: "2026-03-09", id: "famous-1773050000000", start: 960, end: 1200, title: "Afternoon Focus", bl: "bl_1", hard: false, deviceIds: ["dev_a"] });
  });

  it("is refused for an empty list, a list without id, a passed window and while saving", () => {
    expect(canActivate(blocklist, false, false)).toBe(true);
    expect(canActivate({ ...blocklist, appIds: [] }, false, false)).toBe(false);
    expect(canActivate({ ...blocklist, id: undefined }, false, false)).toBe(false);
    expect(canActivate(blocklist, true, false)).toBe(false);
    expect(canActivate(blocklist, false, true)).toBe(false);
    expect(canActivate(null, false, false)).toBe(false);
  });
});

describe("preset texts and records", () => {
  it.each([
    [0, ""],
    [25, "25 min"],
    [60, "1 hour"],
    [90, "1 hour 30 min"],
    [240, "4 hours"],
  ])("%i minutes read %j", (minutes, text) => expect(durationText(minutes)).toBe(text));

  it("reads the fields back from a duration text, empty for a window text", () => {
    expect(fieldsFromDuration("1 hour 30 min")).toEqual({ hh: "01", mm: "30" });
    expect(fieldsFromDuration("25 min")).toEqual({ hh: "", mm: "25" });
    expect(fieldsFromDuration("16h–20h")).toEqual({ hh: "", mm: "" });
  });

  it("takes the category key, else the one labelled as the category, else custom", () => {
    expect(categoryKeyOf({ catKey: "sleep", category: "Work" })).toBe("sleep");
    expect(categoryKeyOf({ category: "Reading" })).toBe("reading");
    expect(categoryKeyOf({ catKey: "morning", category: "Morning" })).toBe("custom");
  });

  it("builds a preset with the trimmed title, the category colours and a kept window", () => {
    const rules = { hh: "00", mm: "00", breaksOn: false, breakLen: "5", breakEvery: "60", hardLock: true };
    const preset = buildPreset({ ...rules, name: "  ", catKey: "study", selBl: 0, devices: { desktop: true, phone: true, tablet: false } }, { startMin: 480, endMin: 720 });
    expect(preset).toMatchObject({ title: "Untitled session", category: "Study", tagBg: "#ddefdc", tagFg: "#3c684f", catKey: "study", duration: "-", startMin: 480, endMin: 720, selBl: 0 });
  });

  it("starts with 5 and 60 when the break fields are empty or 0", () => {
    const request = sessionStartRequest("Read", { hh: "02", mm: "", breaksOn: true, breakLen: "", breakEvery: "0", hardLock: false }, ["a.exe"], ["x.com"]);
    expect(request).toMatchObject({ name: "Read", totalMin: 120, breaksOn: true, blen: 5, bevery: 60, hardLock: false, appIds: ["a.exe"], sites: ["x.com"] });
  });
});
