import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, ok, removeDesktop } from "../test/fakeDesktop";

afterEach(() => removeDesktop());

async function freshModules() {
  vi.resetModules();
  const backend = await import("./backend");
  const i18n = await import("./index");
  return { ...backend, ...i18n };
}

describe("the desktop's language on a first start", () => {
  it("is taken for this run when no language is stored, and not stored", async () => {
    const desktop = installDesktop({ desktop_language: ok("fr") });
    const { adoptDesktopLanguage, getLanguage } = await freshModules();
    await adoptDesktopLanguage();
    expect(getLanguage()).toBe("fr");
    expect(document.documentElement.lang).toBe("fr");
    expect(localStorage.getItem("orvane.lang.v1")).toBeNull();
    expect(desktop.sent().map((sent) => sent.command)).toEqual(["desktop_language"]);
  });

  it("never overrides a language the user chose, and the desktop is not even asked", async () => {
    localStorage.setItem("orvane.lang.v1", "en");
    const desktop = installDesktop({ desktop_language: ok("fr") });
    const { adoptDesktopLanguage, getLanguage } = await freshModules();
    await adoptDesktopLanguage();
    expect(getLanguage()).toBe("en");
    expect(desktop.sent()).toEqual([]);
  });

  it.each([["a failing command", fail("Command desktop_language not found")], ["an unknown answer", ok("de")]])("stays in English on %s", async (_case, reply) => {
    installDesktop({ desktop_language: reply });
    const { adoptDesktopLanguage, getLanguage } = await freshModules();
    await adoptDesktopLanguage();
    expect(getLanguage()).toBe("en");
  });
});
