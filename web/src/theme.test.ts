import { afterEach, describe, expect, it, vi } from "vitest";
import page from "../index.html?raw";
import { applyTheme, loadTheme, saveTheme } from "./theme";

// The entry page's own first script: it runs before the bundle and before anything is drawn.
function runFirstPaintScript(): void {
  const inline = /<script>([\s\S]*?)<\/script>/.exec(page);
  expect(inline, "index.html sets the theme in an inline script").not.toBeNull();
  expect(page.indexOf(inline![0])).toBeLessThan(page.indexOf('type="module"'));
  new Function(inline![1]!)();
}

afterEach(() => document.documentElement.removeAttribute("data-theme"));

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["Dark", "light"],
    ["light", "light"],
  ])("stored %s gives %s from the first paint", (stored, theme) => {
    window.localStorage.setItem("orvane.theme.v1", stored);
    runFirstPaintScript();
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme);
    expect(loadTheme()).toBe(theme);
  });

  it("a failing storage gives the light theme before the first paint", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    runFirstPaintScript();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it("saving stores and applies; applying alone stores nothing", () => {
    applyTheme("dark");
    expect(window.localStorage.getItem("orvane.theme.v1")).toBeNull();
    saveTheme("dark");
    expect(window.localStorage.getItem("orvane.theme.v1")).toBe("dark");
    saveTheme("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });
});
