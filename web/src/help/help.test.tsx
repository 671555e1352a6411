import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FRAME_ESCAPE } from "../dialog/escapeLayers";
import { setLanguage } from "../i18n";
import { saveTheme } from "../theme";
import { HelpButton } from "../shell/WindowControls";
import { framedPageTheme, helpAddress, tutorialAddress } from "./pages";
import helpEn from "../../public/help/en.html?raw";
import helpFr from "../../public/help/fr.html?raw";
import homeTutorial from "../../public/tutorials/home.html?raw";
import schedulesTutorial from "../../public/tutorials/schedules.html?raw";
import framedPageScript from "../../public/framed-page.js?raw";

afterEach(() => {
  setLanguage("en");
  saveTheme("light");
  document.querySelector(".app-root")?.remove();
});

describe("help that ships with the application", () => {
  it("the help button opens the local help page in a sandboxed frame, in the interface's language", () => {
    render(<HelpButton />);
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    const frame = document.querySelector("iframe.ov-help-frame")!;
    expect(frame).toHaveAttribute("src", "help/en.html?theme=light");
    expect(frame).toHaveAttribute("sandbox", "allow-scripts");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector("iframe")).toBeNull();

    act(() => setLanguage("fr"));
    fireEvent.click(screen.getByRole("button", { name: "Aide" }));
    expect(document.querySelector("iframe.ov-help-frame")).toHaveAttribute("src", "help/fr.html?theme=light");
  });

  it("a framed page is dark only inside the signed-in layout of the dark theme", () => {
    saveTheme("dark");
    expect(framedPageTheme()).toBe("light");
    const root = document.createElement("div");
    root.className = "app-root";
    document.body.append(root);
    expect(framedPageTheme()).toBe("dark");
    expect(helpAddress("fr")).toBe("help/fr.html?theme=dark");
    expect(tutorialAddress("schedules", "en")).toBe("tutorials/schedules.html?lang=en&theme=dark");
    saveTheme("light");
    expect(framedPageTheme()).toBe("light");
  });
});

describe("the pages themselves", () => {
  const tutorials: Record<string, string> = { home: homeTutorial, schedules: schedulesTutorial };

  it("the help exists in both languages, each one page with the same sections", () => {
    const sections = (html: string) => [...html.matchAll(/<h2 id="([a-z]+)"/g)].map((m) => m[1]);
    const english = helpEn;
    const french = helpFr;
    expect(english).toContain('<html lang="en">');
    expect(french).toContain('<html lang="fr">');
    expect(sections(french)).toEqual(sections(english));
    expect(sections(english).length).toBeGreaterThan(4);
  });

  it.each(["home", "schedules"])("the %s tutorial says every line in both languages and loads nothing from elsewhere", (page) => {
    const html = tutorials[page]!;
    expect((html.match(/class="en"/g) ?? []).length).toBe((html.match(/class="fr"/g) ?? []).length);
    expect(html).not.toMatch(/https?:\/\//);
    expect((html.match(/class="caption s\d"/g) ?? []).length).toBe(3);
    // Its title in French too, a heading and a main landmark; French says "applis", as the window does.
    const page_ = new DOMParser().parseFromString(html, "text/html");
    expect(page_.documentElement.dataset.titleFr).toMatch(/^Tutoriel .+ — Tallowen$/);
    expect(page_.querySelectorAll("main h1 .en, main h1 .fr")).toHaveLength(2);
    const french = [...page_.querySelectorAll(".fr")].map((span) => span.textContent).join(" ");
    expect(french).not.toMatch(/\bapps?\b/);
  });

  it.each([helpEn, helpFr, homeTutorial, schedulesTutorial])("every framed page runs the framed pages' script first", (html) => {
    expect(html).toContain('<script src="../framed-page.js"></script>');
  });

  it.each([
    ["?theme=dark&lang=fr", "Tutoriel — Tallowen", { theme: "dark", lang: "fr" }],
    ["?theme=light", "Help — Tallowen", { theme: "light", lang: "en" }],
    ["?theme=purple&lang=de", "Help — Tallowen", { theme: "light", lang: "en" }],
  ])("the framed pages' script, at %s, draws the page and hands Escape to the window", (search, title, drawn) => {
    const root = document.createElement("html");
    root.lang = "en";
    root.dataset.titleFr = "Tutoriel — Tallowen";
    const page = { documentElement: root, title: "Help — Tallowen" };
    const keys: Array<(event: { key: string }) => void> = [];
    const parent = { postMessage: vi.fn() };
    const run = new Function("window", "location", "document", "addEventListener", framedPageScript);
    run({ parent }, { search }, page, (_type: string, listener: (event: { key: string }) => void) => keys.push(listener));
    expect({ theme: root.dataset.theme, lang: root.lang }).toEqual(drawn);
    expect(page.title).toBe(title);
    keys.forEach((listener) => listener({ key: "Enter" }));
    expect(parent.postMessage).not.toHaveBeenCalled();
    keys.forEach((listener) => listener({ key: "Escape" }));
    expect(parent.postMessage).toHaveBeenCalledWith(FRAME_ESCAPE, "*");
  });
});
