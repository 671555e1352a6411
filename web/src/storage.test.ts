import { describe, expect, it, vi } from "vitest";
import { readStorage, removeStorage, STORAGE_KEYS, tutorialKey, writeStorage } from "./storage";
import { loadTheme } from "./theme";

describe("local storage", () => {
  it("reads, writes and removes", () => {
    writeStorage(STORAGE_KEYS.lang, "fr");
    expect(readStorage(STORAGE_KEYS.lang)).toBe("fr");
    removeStorage(STORAGE_KEYS.lang);
    expect(readStorage(STORAGE_KEYS.lang)).toBeNull();
    expect(tutorialKey("home")).toBe("orvane.tuto.home.v1");
  });

  it("a failing storage reads as absent and ignores writes", () => {
    const broken = () => {
      throw new DOMException("denied", "SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(broken);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(broken);
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(broken);
    expect(readStorage(STORAGE_KEYS.theme)).toBeNull();
    expect(() => writeStorage(STORAGE_KEYS.theme, "dark")).not.toThrow();
    expect(() => removeStorage(STORAGE_KEYS.theme)).not.toThrow();
    expect(loadTheme()).toBe("light");
  });

  it.each([
    { stored: "dark", theme: "dark" },
    { stored: "light", theme: "light" },
    { stored: "DARK", theme: "light" },
    { stored: null, theme: "light" },
  ])("stored theme $stored reads as $theme", ({ stored, theme }) => {
    if (stored !== null) writeStorage(STORAGE_KEYS.theme, stored);
    expect(loadTheme()).toBe(theme);
  });
});
