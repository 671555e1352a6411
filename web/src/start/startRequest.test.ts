import { describe, expect, it } from "vitest";
import { buildStartRequest, digitsOnly, minutesField, padField, type DialogFields } from "./startRequest";

const fields = (over: Partial<DialogFields> = {}): DialogFields => ({
  hours: "",
  minutes: "",
  breaksOn: false,
  breakLength: "5",
  breakInterval: "60",
  hardLock: true,
  excluded: new Set(),
  ...over,
});
const list = [{ name: "Work", appIds: ["slack.exe"], sites: ["reddit.com"] }];

describe("duration fields", () => {
  it.each([
    ["1a2b3", "12"],
    ["999", "99"],
    ["", ""],
  ])("digits of %j are %j", (typed, kept) => expect(digitsOnly(typed)).toBe(kept));

  it("minutes above 59 show 59 and a single digit is padded on leaving", () => {
    expect(minutesField("75")).toBe("59");
    expect(minutesField("59")).toBe("59");
    expect(padField("9")).toBe("09");
    expect(padField("")).toBe("");
  });
});

describe("the start request", () => {
  it.each([
    [{ hours: "", minutes: "" }, 120],
    [{ hours: "00", minutes: "00" }, 120],
    [{ hours: "99", minutes: "59" }, 5999],
    [{ hours: "01", minutes: "30" }, 90],
    [{ hours: "x", minutes: "05" }, 5],
  ])("duration %j gives %i minutes", (duration, total) => {
    expect(buildStartRequest(fields(duration), list, 0, [], null)?.totalMin).toBe(total);
  });

  it.each([
    [true, "0", "0", 5, 60],
    [true, "", "abc", 5, 60],
    [true, "10", "45", 10, 45],
    [false, "10", "45", 5, 60],
  ])("breaks %s with %j / %j give %i every %i", (breaksOn, breakLength, breakInterval, blen, bevery) => {
    const request = buildStartRequest(fields({ breaksOn, breakLength, breakInterval }), list, 0, [], null);
    expect(request).toMatchObject({ breaksOn, blen, bevery });
  });

  it("copies the selected blocklist, falls back to the first and to the default name", () => {
    const two = [{ name: "", appIds: [], sites: ["a.com"] }, ...list];
    expect(buildStartRequest(fields(), two, 1, [], null)).toMatchObject({ name: "Work", appIds: ["slack.exe"], sites: ["reddit.com"] });
    expect(buildStartRequest(fields(), two, 7, [], null)).toMatchObject({ name: "Deep Work", sites: ["a.com"] });
  });

  it("is refused while the blocklist blocks nothing", () => {
    expect(buildStartRequest(fields(), [], 0, [], null)).toBeNull();
    expect(buildStartRequest(fields(), [{ name: "Empty", appIds: [], sites: [] }], 0, [], null)).toBeNull();
  });

  it("invites the other devices with an id that are not excluded, never this one", () => {
    const devices = [{ deviceId: "me" }, { id: "no-device-id" }, { deviceId: "phone" }, { deviceId: "tablet" }];
    expect(buildStartRequest(fields(), list, 0, devices, "me")?.targetDeviceIds).toEqual(["phone", "tablet"]);
    const excluded = new Set(["phone", "tablet"]);
    expect(buildStartRequest(fields({ excluded }), list, 0, devices, "me")?.targetDeviceIds).toEqual([]);
  });
});
