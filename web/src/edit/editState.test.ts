import { describe, expect, it } from "vitest";
import { famousPresets } from "../home/presets";
import { appFromExecutable } from "../blocklists";
import { blocklistDirty, checkSave, loadBlocklistWorking, loadSessionWorking, savedBlocklist, savedSession, sessionDirty, sessionTargets } from "./editState";

const record = { id: "bl_1", name: "Work", bg: "#fbe4e0", fg: "#b07a70", label: "W", appIds: ["slack.exe", "steam.exe"], sites: ["reddit.com"], count: "", apps: [], extra: 7 };

describe("the working copy of a blocklist", () => {
  it("takes the colour whose background the record carries when it has none", () => {
    expect(loadBlocklistWorking(record).color).toBe("pink");
    expect(loadBlocklistWorking({ name: "x" }).color).toBe("blue");
  });

  it("marks each section by what changed; lists compare as sets", () => {
    const base = loadBlocklistWorking(record);
    expect(blocklistDirty(base, { ...base, appIds: ["steam.exe", "slack.exe"] })).toEqual([false, false, false]);
    expect(blocklistDirty(base, { ...base, color: "blue" })).toEqual([true, false, false]);
    expect(blocklistDirty(base, { ...base, appIds: ["slack.exe"] })).toEqual([false, true, false]);
    expect(blocklistDirty(base, { ...base, sites: [] })).toEqual([false, false, true]);
  });

  it("saves every selected id even before the installed apps load, and keeps other fields", () => {
    const base = loadBlocklistWorking(record);
    const saved = savedBlocklist(record, { ...base, name: " Deep ", sites: ["reddit.com", "x.com"] }, [appFromExecutable("slack.exe")]);
    expect(saved).toMatchObject({ id: "bl_1", extra: 7, name: "Deep", label: "D", appIds: ["slack.exe", "steam.exe"], sites: ["reddit.com", "x.com"], count: "2 apps & 2 sites blocked", color: "pink" });
    expect(saved.apps).toHaveLength(4);
  });

  it("refuses a blank name and sends the dialog to the first section", () => {
    expect(checkSave({ mode: "blocklist", value: { ...loadBlocklistWorking(record), name: "  " } })).toEqual({ ok: false, section: 0, touch: true, needsTargets: false });
  });
});

describe("the working copy of a preset", () => {
  const famous = famousPresets()[1]!;

  it("opens a famous preset with empty duration fields and the defaults", () => {
    expect(loadSessionWorking(famous)).toMatchObject({ name: "Afternoon Focus", catKey: "custom", selBl: 0, hh: "", mm: "", breakLen: "5", breakEvery: "60", hardLock: true });
    expect(loadSessionWorking({ ...famous, startMin: undefined, endMin: undefined, duration: "1 hour 30 min" })).toMatchObject({ hh: "01", mm: "30" });
  });

  it("marks the timer section for a device change and the block section for a new link", () => {
    const base = loadSessionWorking(famous);
    expect(sessionDirty(base, { ...base, devices: { ...base.devices, phone: true } })).toEqual([false, false, true]);
    expect(sessionDirty(base, { ...base, selBl: 1 })).toEqual([false, true, false]);
    expect(sessionDirty(base, { ...base })).toEqual([false, false, false]);
  });

  it.each([
    ["a blank name", { name: " ", hh: "01" }, false, 1, { ok: false, section: 0, touch: true, needsTargets: false }],
    ["no duration", { hh: "00", mm: "" }, false, 1, { ok: false, section: 2, touch: true, needsTargets: false }],
    ["a start with nothing to block", { hh: "01" }, true, 0, { ok: false, section: 1, touch: false, needsTargets: true }],
    ["a save with nothing to block", { hh: "01" }, false, 0, { ok: true }],
  ])("checks %s", (_name, over, start, targets, expected) => {
    const value = { ...loadSessionWorking(famous), ...over };
    expect(checkSave({ mode: "session", value, start, targets })).toEqual(expected);
  });

  it("keeps a famous window on save and takes targets from the linked list or the quick selection", () => {
    const working = { ...loadSessionWorking(famous), hh: "02", mm: "00", selBl: 1 };
    expect(savedSession(famous, working)).toMatchObject({ startMin: 960, endMin: 1200, duration: "2 hours", selBl: 1, title: "Afternoon Focus" });
    const lists = [{ appIds: ["a.exe"], sites: [] }, { appIds: [], sites: ["b.com"] }];
    expect(sessionTargets(working, lists)).toEqual({ appIds: [], sites: ["b.com"] });
    expect(sessionTargets({ ...working, mode: "quick", quickApps: ["c.exe"] }, lists)).toEqual({ appIds: ["c.exe"], sites: [] });
  });
});
