import { describe, expect, it } from "vitest";
import { pluralText } from "../i18n";
import { EN, FR } from "../i18n/tables";
import { buildBlocklist, colorKeyOf, countLabel, countText, isUsableBlocklist } from "./blocklist";
import { toAppView } from "./installedApps";

const steam = toAppView({ id: "steam.exe", name: "Steam", path: "/usr/bin/steam", icon: "data:image/png;base64,AAAA" });
const tool = { id: "tool.exe", name: "Tool", icon: "", token: "To", bg: "#ddefdc", fg: "#54a078" };

describe("blocklist record", () => {
  it("is built with its fields in order, chips for apps then sites, and its count text", () => {
    const record = buildBlocklist({ name: "  Deep Work ", color: "green", apps: [steam, tool], sites: ["reddit.com"] });
    expect(Object.keys(record)).toEqual(["id", "name", "count", "bg", "fg", "label", "apps", "color", "appIds", "sites"]);
    expect(record).toMatchObject({
      id: expect.stringMatching(/^bl_[0-9a-z]{8}$/),
      name: "Deep Work",
      count: "2 apps & 1 site blocked",
      bg: "#ddefdc",
      fg: "#3c684f",
      label: "D",
      color: "green",
      appIds: ["steam.exe", "tool.exe"],
      sites: ["reddit.com"],
    });
    expect(record.apps[0]).toMatchObject({ label: "St", hasIcon: true, noLogo: false, chipBg: "#fff" });
    expect(record.apps[0]!.iconImgStyle).toMatchObject({ backgroundSize: "contain", width: "68%", height: "68%" });
    expect(record.apps[1]).toEqual({ label: "To", fg: "#54a078", hasIcon: false, noLogo: true, chipBg: "#ddefdc", iconImgStyle: null });
    expect(record.apps[2]).toEqual({ label: "R", fg: "#7a7164", hasIcon: false, noLogo: true, chipBg: "#e6ddcd", iconImgStyle: null, domain: "reddit.com" });
  });

  it("survives a result with missing or wrong parts", () => {
    const record = buildBlocklist({ name: 42, color: null, apps: "x", sites: { a: 1 } });
    expect(record).toMatchObject({ name: "New Blocklist", color: "blue", bg: "#dce8f3", appIds: [], sites: [], count: "Nothing blocked", label: "N" });
    const oneApp = buildBlocklist({ name: "   ", apps: [{ name: "no id" }, { id: "a.exe", name: "A" }] });
    expect(oneApp).toMatchObject({ name: "New Blocklist", appIds: ["a.exe"], count: "1 app blocked" });
    expect(oneApp.apps[0]).toMatchObject({ label: "A", fg: "#1a1714", chipBg: "#fff" });
  });

  it("an unknown colour key draws blue but is kept", () => {
    expect(buildBlocklist({ color: "teal" })).toMatchObject({ color: "teal", bg: "#dce8f3", fg: "#44597f" });
  });

  it.each([
    [0, 0, "Nothing blocked"],
    [1, 0, "1 app blocked"],
    [0, 1, "1 site blocked"],
    [2, 1, "2 apps & 1 site blocked"],
    [1, 3, "1 app & 3 sites blocked"],
  ])("%i apps and %i sites read %j", (apps, sites, text) => {
    expect(countText(apps, sites)).toBe(text);
  });

  it.each([
    [0, 0, "Ne bloque rien"],
    [1, 0, "Bloque 1 appli"],
    [0, 1, "Bloque 1 site"],
    [2, 1, "Bloque 2 applis et 1 site"],
    [1, 3, "Bloque 1 appli et 3 sites"],
  ])("a stored record of %i apps and %i sites shows %j in French and its stored text in English", (apps, sites, french) => {
    const record = { appIds: Array.from({ length: apps }, (_, i) => `app${i}.exe`), sites: Array.from({ length: sites }, (_, i) => `site${i}.com`), count: countText(apps, sites) };
    expect(countLabel((key) => FR[key]!, record, (key, n) => pluralText("fr", key, n))).toBe(french);
    expect(countLabel((key) => EN[key]!, record, (key, n) => pluralText("en", key, n))).toBe(record.count);
  });

  it("a record without lists shows its stored count as it is, and one with a single list counts it", () => {
    expect(countLabel((key) => FR[key]!, { count: "3 apps blocked" })).toBe("3 apps blocked");
    expect(countLabel((key) => FR[key]!, { count: 7 })).toBe("");
    expect(countLabel((key) => FR[key]!, { sites: ["a.com", "b.com"], count: "Nothing blocked" }, (key, n) => pluralText("fr", key, n))).toBe("Bloque 2 sites");
  });

  it("a record without a colour takes the key of its background, else blue", () => {
    expect(colorKeyOf({ bg: "#ede3f0" })).toBe("purple");
    expect(colorKeyOf({ bg: "#000000" })).toBe("blue");
    expect(colorKeyOf({ color: "sand", bg: "#ede3f0" })).toBe("sand");
  });

  it("is usable with at least one app or site", () => {
    expect(isUsableBlocklist({ appIds: [], sites: [] })).toBe(false);
    expect(isUsableBlocklist({ appIds: ["a.exe"] })).toBe(true);
    expect(isUsableBlocklist(null)).toBe(false);
  });
});
