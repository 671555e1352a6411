import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import {
  assignMissingIds,
  appChip,
  ChipStack,
  clockParts,
  cutToMax,
  cutToMaxPlain,
  formatHMS,
  formatHoursMinutes,
  unitText,
  formatMS,
  hasTargets,
  isAllDay,
  localTime,
  newBlocklistId,
  SITE_PALETTE,
  siteChip,
  siteHost,
  siteLook,
  SiteAvatar,
  targetCount,
  withTargets,
} from ".";

describe("site host and look", () => {
  it.each([
    ["HTTPS://www.Reddit.com/r/focus?sort=new#top", "reddit.com"],
    ["  git+ssh://Example.org:22/x", ""],
    ["sub.example.co.uk/path", "sub.example.co.uk"],
    ["localhost", ""],
    ["", ""],
    ["exa mple.com", ""],
    ["www.", ""],
  ])("%j has host %j", (site, host) => {
    expect(siteHost(site)).toBe(host);
  });

  it("a decorated Reddit address takes Reddit's fixed colours", () => {
    expect(siteLook("HTTPS://WWW.Reddit.com/r/x?y=1")).toEqual({ background: "#f9e0c9", foreground: "#864c1a", initial: "R" });
  });

  it("localhost has no host and the initial L", () => {
    expect(siteLook("localhost").initial).toBe("L");
    expect(siteLook("").initial).toBe("?");
  });

  it("a sub-domain of a fixed site takes the palette entry of its text's hash", () => {
    // h = h * 31 + c (mod 2^32) over "m.youtube.com", computed here with BigInt as an independent check.
    let h = 0n;
    for (const c of "m.youtube.com") h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    const [background, foreground] = SITE_PALETTE[Number(h % 7n)]!;
    expect(siteLook("m.youtube.com")).toEqual({ background, foreground, initial: "M" });
    expect(siteLook("m.youtube.com").background).not.toBe("#fbe1dd");
  });
});

describe("chips", () => {
  const sites = (n: number) => Array.from({ length: n }, (_, i) => siteChip(`s${i}.com`));

  it("seven items cut at five show five chips and +2; exactly five show no bubble", () => {
    const cut = cutToMax(sites(7));
    expect(cut).toHaveLength(6);
    expect(cut[5]).toEqual({ isMore: true, label: "+2" });
    expect(cut.slice(0, 5).every((chip) => chip.isNormal)).toBe(true);
    expect(cutToMax(sites(5)).some((chip) => chip.isMore)).toBe(false);
    const plain = cutToMaxPlain(sites(6));
    expect(plain.map((chip) => chip.label)).toEqual(["s0.com", "s1.com", "s2.com", "s3.com", "+2"]);
    expect(plain[0]!.isNormal).toBeUndefined();
  });

  it("an app chip draws its icon on white, or its colours without one", () => {
    const withIcon = appChip({ name: "Steam", icon: "data:image/png;base64,AA==", bg: "#dce8f3", fg: "#5a7db8", token: "St" });
    expect(withIcon).toMatchObject({ isApp: true, label: "Steam", chipBg: "#fff", hasIcon: true, noIcon: false });
    expect(withIcon.iconImgStyle).toMatchObject({ backgroundSize: "contain", width: "66%" });
    const bare = appChip({ name: "Tool", bg: "#ddefdc" });
    expect(bare).toMatchObject({ token: "", fg: "#1a1714", chipBg: "#ddefdc", hasIcon: false, iconImgStyle: null });
  });

  it("the stack draws the bubble, site avatars and tokens", () => {
    render(<ChipStack items={cutToMax([appChip({ name: "Tool", token: "To" }), ...sites(6)])} />);
    expect(screen.getByText("+2")).toBeInTheDocument();
    expect(screen.getByText("To")).toBeInTheDocument();
    expect(screen.getAllByTestId("site-avatar")).toHaveLength(4);
  });

  it("the avatar is the site's initial in its colours, with no image that would name the site to a server", () => {
    const { container, rerender } = render(<SiteAvatar domain="reddit.com" />);
    expect(screen.getByText("R")).toHaveStyle({ color: "#864c1a" });
    expect(container.querySelector("img")).toBeNull();
    rerender(<SiteAvatar domain="youtube.com" label="YT" />);
    expect(screen.getByText("YT")).toBeInTheDocument();
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("blocklist ids and targets", () => {
  it("a new id is bl_ and eight base-36 characters, even when the random number is short", () => {
    const random = vi.spyOn(Math, "random").mockReturnValueOnce(0.5).mockReturnValueOnce(0.123456789);
    expect(newBlocklistId()).toMatch(/^bl_[0-9a-z]{8}$/);
    random.mockRestore();
    for (let i = 0; i < 50; i += 1) expect(newBlocklistId()).toMatch(/^bl_[0-9a-z]{8}$/);
  });

  it("missing ids are assigned and reported; present ones are kept", () => {
    const kept = assignMissingIds([{ id: "bl_a" }, { id: "bl_b" }]);
    expect(kept.changed).toBe(false);
    const filled = assignMissingIds<{ id?: string; name: string }>([{ id: "bl_a", name: "A" }, { name: "B" }]);
    expect(filled.changed).toBe(true);
    expect(filled.list[0]!.id).toBe("bl_a");
    expect(filled.list[1]).toMatchObject({ name: "B", id: expect.stringMatching(/^bl_/) });
  });

  it("targets count apps and sites; a record with neither has none", () => {
    expect(targetCount({ appIds: ["a.exe"], sites: ["x.com", "y.com"] })).toBe(3);
    expect(targetCount({ sites: "not a list" })).toBe(0);
    expect(hasTargets({})).toBe(false);
    expect(withTargets([{ appIds: [] }, { sites: ["x.com"] }])).toEqual([{ sites: ["x.com"] }]);
  });

  it.each([
    [0, 1440, true],
    [-5, 1500, true],
    [0, 1439, false],
    [undefined, undefined, false],
    [1, 1440, false],
  ])("all day from %s to %s is %s", (start, end, expected) => {
    expect(isAllDay(start, end)).toBe(expected);
  });
});

describe("time forms", () => {
  it.each([
    [480, 8, null],
    [990, 16, "30"],
    [5, 0, "05"],
    [-3, 0, null],
    [1440, 24, null],
  ])("minute %s of the day is hour %s and minutes %s", (minute, hour, minutes) => {
    expect(clockParts(minute)).toEqual({ hour, minutes });
  });

  it.each([
    [formatHMS, 3725, "1:02:05"],
    [formatHMS, -4, "0:00:00"],
    [formatHMS, 59.9, "0:00:59"],
    [formatMS, 125, "2:05"],
    [formatMS, 7322, "122:02"],
    [formatMS, -1, "0:00"],
    [formatHoursMinutes, 5400, "1h 30m"],
    [formatHoursMinutes, 59, "0m"],
    [formatHoursMinutes, 7200, "2h"],
    [formatHoursMinutes, 660, "11m"],
  ])("%o of %s is %s", (format, value, text) => {
    expect(format(value)).toBe(text);
  });

  it("durations take the French units in the French interface", () => {
    setLanguage("fr");
    try {
      expect([5400, 59, 7200].map(formatHoursMinutes)).toEqual(["1\u00a0h 30\u00a0min", "0\u00a0min", "2\u00a0h"]);
      expect(unitText("seconds", 4)).toBe("4\u00a0s");
    } finally {
      setLanguage("en");
    }
  });

  it.each([
    ["en", ["9:05", "23:59", "16:00"]],
    ["fr", ["9\u00a0h\u00a005", "23\u00a0h\u00a059", "16\u00a0h\u00a000"]],
  ] as const)("local time in %s is unpadded hours and two-digit minutes", (language, expected) => {
    setLanguage(language);
    try {
      const times = [new Date(2026, 0, 5, 9, 5, 30), new Date(2026, 0, 5, 23, 59), new Date(2026, 0, 5, 16, 0)];
      expect(times.map((time) => localTime(time.getTime()))).toEqual(expected);
    } finally {
      setLanguage("en");
    }
  });
});
