import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { en as sharedEn } from "./en";
import { fr as sharedFr } from "./fr";
import { HISTORY_COUNTS, HISTORY_TEXTS } from "../insights/historyTexts";
import { AREA_TEXTS, type AreaTexts, EN as en, FR as fr } from "./tables";

const placeholders = (text: string) => [...text.matchAll(/\{[a-z]+\}/g)].map((m) => m[0]).sort();

async function freshI18n() {
  vi.resetModules();
  return import("./index");
}

afterEach(() => window.localStorage.clear());

describe("text tables", () => {
  it("hold the same keys, the same placeholders and no empty text", () => {
    expect(Object.keys(fr).sort()).toEqual(Object.keys(en).sort());
    for (const key of Object.keys(en)) {
      expect(en[key]!.trim(), key).not.toBe("");
      expect(fr[key]!.trim(), key).not.toBe("");
      expect(placeholders(fr[key]!), key).toEqual(placeholders(en[key]!));
    }
  });

  it("no key is defined by two areas", () => {
    const seen = new Set<string>();
    for (const area of AREA_TEXTS) {
      for (const key of Object.keys(area.en)) {
        expect(seen.has(key), key).toBe(false);
        seen.add(key);
      }
    }
  });

  it("each folder's keys begin with its folder's name, and the shared table uses no folder's name", () => {
    const areas = import.meta.glob<{ texts: AreaTexts }>("../*/texts.ts", { eager: true });
    const folders = Object.keys(areas).map((path) => path.split("/")[1]!);
    expect(folders).toContain("rooms");
    for (const [path, { texts }] of Object.entries(areas)) {
      const folder = path.split("/")[1];
      for (const key of [...Object.keys(texts.en), ...Object.keys(texts.fr)]) expect(key.split(".")[0], `${path}: ${key}`).toBe(folder);
    }
    for (const key of [...Object.keys(sharedEn), ...Object.keys(sharedFr)]) expect(folders, key).not.toContain(key.split(".")[0]);
  });

  it("keys are a lower-case prefix and dotted parts", () => {
    for (const key of Object.keys(en)) expect(key).toMatch(/^[a-z]+(\.[A-Za-z0-9_]+)+$/);
  });

  it("French puts a no-break space before ? : ! and never a plain or missing one", () => {
    for (const [key, text] of Object.entries(fr)) {
      expect(text, key).not.toMatch(/[^\u00a0\u202f][?:!]/);
    }
  });

  it("French texts use the typographic apostrophe", () => {
    for (const [key, text] of Object.entries(fr)) expect(text, key).not.toContain("'");
  });

  it("a dash between words is a dash, never a spaced hyphen", () => {
    const history = [HISTORY_TEXTS.en, HISTORY_TEXTS.fr, HISTORY_COUNTS.en, HISTORY_COUNTS.fr].flatMap((table) => Object.entries(table));
    const texts = [...Object.entries(en), ...Object.entries(fr), ...history].flatMap(([key, value]) =>
      typeof value === "string" ? [[key, value] as const] : Object.entries(value as Record<string, string>).map(([form, text]) => [`${key}.${form}`, text] as const),
    );
    expect(texts.length).toBeGreaterThan(Object.keys(en).length * 2);
    for (const [key, text] of texts) expect(text, key).not.toMatch(/\s-\s/);
  });
});

describe("words that drifted", () => {
  const values = (table: Record<string, string>) => Object.entries(table);

  it.each([
    // French says "concentration" where English says "focus" as a noun ("Nouvelle concentration planifiée").
    ["French names focus in French", fr, /\b(le|un|du|de|au|ton|ta|mon|nouveau|aucun) focus\b/i],
    // French writes an hour with a space: "3 h", "16 h 16", never "3h" or "16:16".
    ["French writes hours with a space", fr, /\d(h|:\d)|\}h\b/],
    // GNOME's mode is Do Not Disturb; "Focus" is another system's.
    ["English names only GNOME's modes", en, /\bFocus or Do Not Disturb\b/],
  ])("%s", (_rule, table, drift) => {
    expect(values(table).filter(([, text]) => drift.test(text))).toEqual([]);
  });

  it.each([
    ["en", "schedules.editor.newTitle", "New scheduled focus"],
    ["fr", "schedules.editor.newTitle", "Nouvelle concentration planifiée"],
    ["fr", "schedules.current.focusSession", "Session de concentration"],
    ["fr", "home.famous_title", "Sessions phares"],
    ["en", "notifications.dnd", "Do Not Disturb may hide system banners. Your notifications stay available here."],
    ["fr", "rooms.ready_hint", "Le «\u00a0Feu vert\u00a0» est un choix personnel. Il ne garantit pas que l’appareil de la personne soit en ligne ni qu’il bloque."],
  ] as const)("%s %s reads %s", (language, key, text) => {
    expect((language === "fr" ? fr : en)[key]).toBe(text);
  });
});

describe("language", () => {
  it.each(["de", "FR", "", null])("stored %s starts in English", async (stored) => {
    if (stored !== null) window.localStorage.setItem("orvane.lang.v1", stored);
    const { getLanguage, translate } = await freshI18n();
    expect(getLanguage()).toBe("en");
    expect(translate("auth.sign_in")).toBe("Sign in");
  });

  it("a switch renders each user of the texts once; setting the current language renders none", async () => {
    const i18n = await freshI18n();
    let renders = 0;
    function Probe() {
      renders += 1;
      return <span>{i18n.useT()("nav.home")}</span>;
    }
    render(<Probe />);
    const before = renders;
    act(() => i18n.setLanguage("en"));
    expect(renders).toBe(before);
    act(() => i18n.setLanguage("fr"));
    expect(renders).toBe(before + 1);
    expect(screen.getByText("Accueil")).toBeInTheDocument();
  });

  it("stored fr starts in French and a switch stores the choice", async () => {
    window.localStorage.setItem("orvane.lang.v1", "fr");
    const i18n = await freshI18n();
    expect(i18n.translate("auth.forgot")).toBe("Mot de passe oublié\u00a0?");
    i18n.setLanguage("en");
    expect(window.localStorage.getItem("orvane.lang.v1")).toBe("en");
    expect(i18n.translate("auth.forgot")).toBe("Forgot your password?");
  });

  it("falls back to English, then to the key", async () => {
    const i18n = await freshI18n();
    i18n.setLanguage("fr");
    i18n.TEXTS.fr = { ...i18n.TEXTS.fr };
    delete i18n.TEXTS.fr["nav.home"];
    expect(i18n.translate("nav.home")).toBe("Home");
    expect(i18n.translate("nav.nowhere")).toBe("nav.nowhere");
  });

  it("switching works for this run when the storage fails", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const i18n = await freshI18n();
    i18n.setLanguage("fr");
    expect(i18n.getLanguage()).toBe("fr");
    expect(i18n.translate("nav.home")).toBe("Accueil");
  });

  it("fills the first occurrence of each placeholder literally", async () => {
    const { fill } = await freshI18n();
    expect(fill(en["verify.resend_wait"]!, { s: 42 })).toBe("Send a new code in 42s");
    expect(fill(fr["verify.resend_wait"]!, { s: 42 })).toBe("Nouveau code possible dans 42 s");
    expect(fill("{name} and {name}", { name: "$& co" })).toBe("$& co and {name}");
  });
});
