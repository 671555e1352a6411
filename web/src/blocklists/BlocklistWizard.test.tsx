import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, type Answer } from "../test/fakeDesktop";
import type { BlocklistWizardResult } from "./BlocklistWizard";

const APPS = [
  { id: "steam.exe", name: "Steam", path: "/usr/bin/steam", icon: null },
  { id: "firefox-esr.exe", name: "Firefox ESR", path: "/usr/bin/firefox-esr", icon: null },
  { id: "gimp.exe", name: "GNU Image Manipulation Program", path: "/usr/bin/gimp", icon: null },
];

async function openWizard(replies: Record<string, Answer> | null = {}) {
  if (replies) installDesktop({ list_installed_apps: ok(APPS), get_device_name: ok("ada-laptop"), ...replies });
  await loadBridge();
  const { BlocklistWizard } = await import("./BlocklistWizard");
  const i18n = await import("../i18n");
  const onCreate = vi.fn<(result: BlocklistWizardResult) => void>();
  const onClose = vi.fn();
  await act(async () => {
    render(<BlocklistWizard open onClose={onClose} onCreate={onCreate} />);
  });
  return { onCreate, onClose, i18n };
}

const dialog = () => screen.getByRole("dialog", { name: "New blocklist" });
const button = (name: string | RegExp) => within(dialog()).getByRole("button", { name });
const next = () => fireEvent.click(button(/^(Continue|Create blocklist)$/));
const holdOver = () => act(async () => void vi.advanceTimersByTime(2_000));

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

describe("new-blocklist wizard", () => {
  it("walks the three steps and hands over the name, colour, chosen apps and sites", async () => {
    const { onCreate, onClose } = await openWizard();
    expect(screen.getByText("Step 1 of 3")).toBeInTheDocument();
    const name = screen.getByLabelText("Blocklist name");
    expect(name).toHaveFocus();
    expect(button("Continue")).toHaveStyle({ opacity: "0.4" });
    next();
    expect(screen.getByText("Name your blocklist")).toBeInTheDocument();
    fireEvent.change(name, { target: { value: "  Deep Work  " } });
    fireEvent.click(button("Purple"));
    next();

    expect(screen.getByText("Pick apps to block")).toBeInTheDocument();
    expect(screen.getByTestId("app-picker-loading").children).toHaveLength(18);
    expect(screen.getByTestId("app-picker-status")).toHaveTextContent(/^Scanning apps on (ada-laptop|this computer)\.\.\.$/);
    expect(screen.queryByLabelText("Search apps")).toBeNull();
    await holdOver();
    expect(screen.getByTestId("app-picker-status")).toHaveTextContent("Found 3 programs on ada-laptop");
    fireEvent.change(screen.getByLabelText("Search apps"), { target: { value: "  FIRE " } });
    expect(screen.getByTestId("app-picker-status")).toHaveTextContent("1 match");
    fireEvent.click(button("Firefox ESR"));
    fireEvent.click(button("Clear search"));
    fireEvent.click(button("Steam"));
    expect(screen.getByText("2 chosen")).toBeInTheDocument();
    next();

    expect(button("Create blocklist")).toHaveStyle({ opacity: "1" });
    const field = screen.getByLabelText("Website to block");
    fireEvent.change(field, { target: { value: " HTTPS://www.Example-Blocked.example.com/path " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(field).toHaveValue("");
    fireEvent.click(button("Reddit"));
    fireEvent.click(button("Create blocklist"));

    expect(onCreate).toHaveBeenCalledTimes(1);
    const result = onCreate.mock.calls[0]![0];
    expect(result).toMatchObject({ name: "Deep Work", color: "purple", sites: ["example-blocked.example.com", "reddit.com"] });
    expect(result.apps.map((app) => app.id)).toEqual(["firefox-esr.exe", "steam.exe"]);
    expect(result.apps[0]).toMatchObject({ name: "Firefox ESR", token: "FE" });
    expect(onClose).toHaveBeenCalled();
  });

  it("shows each refusal of the site rule under the field, clears it on typing and keeps the list", async () => {
    await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Sites" } });
    next();
    next();
    const field = screen.getByLabelText("Website to block");
    const cases: [string, RegExp][] = [
      ["   ", /^Enter a domain to block\. You can also paste a list: one site per line, or separated by spaces, commas or semicolons\.$/],
      ["-bad.com", /^That doesn’t look like a valid domain — try /],
      ["accounts.login.live.com", /^That domain carries captchas and sign-in/],
      ["example-blocked.test", /^That’s a registry, not a site/],
    ];
    for (const [text, message] of cases) {
      fireEvent.change(field, { target: { value: text } });
      fireEvent.click(button("Add"));
      expect(screen.getByRole("alert").textContent).toMatch(message);
      expect(screen.getByRole("alert").textContent).toMatch(/\. You can also paste a list/);
      expect(field).toHaveValue(text.trim());
    }
    fireEvent.change(field, { target: { value: "x" } });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(/No sites added yet/)).toBeInTheDocument();
    expect(button("Create blocklist")).toHaveStyle({ opacity: "0.4" });
  });

  // A pasted text becomes one site per piece, whatever separates them; what is not a site is named and stays in
  // the field, and the notice says a list can be pasted.
  const HINT = "You can also paste a list: one site per line, or separated by spaces, commas or semicolons.";
  it.each<[string, string, string[], string, string]>([
    ["lines", "site0.example0.com\nsite1.example1.com\r\nsite2.example2.com\n", ["site0.example0.com", "site1.example1.com", "site2.example2.com"], "3 sites added.", ""],
    ["commas, semicolons and spaces", "a.com, b.org;c.net  d.io;;", ["a.com", "b.org", "c.net", "d.io"], "4 sites added.", ""],
    ["addresses", "https://www.twitch.tv/videos/1\nhttp://news.ycombinator.com/", ["twitch.tv", "news.ycombinator.com"], "2 sites added.", ""],
    ["one piece not a site", "a.com\nfoo\nb.com\nc.com", ["a.com", "b.com", "c.com"], `3 sites added; “foo” is not a site. ${HINT}`, "foo"],
    ["words", "foo bar", [], `0 sites added; “foo” and “bar” are not sites. ${HINT}`, "foo bar"],
    [
      "many refused, already listed and unblockable",
      "youtube.com a b c d e.com gstatic.com",
      ["e.com"],
      `1 site added; 1 was already in the list; “a”, “b”, “c” and 1 other are not sites; “gstatic.com” can’t be blocked (add it alone to see why). ${HINT}`,
      "a b c d gstatic.com",
    ],
  ])("a paste of %s", async (_case, pasted, added, said, left) => {
    const { onCreate } = await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Pasted" } });
    next();
    next();
    const field = screen.getByLabelText("Website to block");
    fireEvent.change(field, { target: { value: "youtube.com" } });
    fireEvent.click(button("Add"));
    fireEvent.paste(field, { clipboardData: { getData: () => pasted } });
    expect(screen.getByText(said)).toBeInTheDocument();
    expect(field).toHaveValue(left);
    next();
    expect(onCreate.mock.calls[0]![0].sites).toEqual(["youtube.com", ...added]);
  });

  it("a single piece pasted is typed text, and a typed list is taken whole on Add", async () => {
    const { onCreate } = await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Typed" } });
    next();
    next();
    const field = screen.getByLabelText("Website to block");
    const event = fireEvent.paste(field, { clipboardData: { getData: () => " youtube.com " } });
    expect(event).toBe(true);
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.change(field, { target: { value: "a.com b.com,c.com" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByRole("status")).toHaveTextContent("3 sites added.");
    expect(field).toHaveValue("");
    next();
    expect(onCreate.mock.calls[0]![0].sites).toEqual(["a.com", "b.com", "c.com"]);
  });

  it("says when the list passes what one session can block, and how to split it", async () => {
    await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Huge" } });
    next();
    next();
    const field = screen.getByLabelText("Website to block");
    const sites = (count: number, from = 0) => Array.from({ length: count }, (_, i) => `site${from + i}.example.com`).join("\n");
    fireEvent.paste(field, { clipboardData: { getData: () => sites(2_048) } });
    expect(screen.getByText("2,048 sites added.")).toBeInTheDocument();
    expect(document.querySelector("[data-site-limit]")).toBeNull();
    fireEvent.paste(field, { clipboardData: { getData: () => sites(2, 2_048) } });
    expect(document.querySelector("[data-site-limit]")).toHaveTextContent(
      "This list has 2,050 sites, more than the 2,048 one session can block: a session with it would block nothing, not even its apps. Split it into lists of 2,048 sites or fewer, and block them at different times.",
    );
  });

  it("a category adds only its missing sites, and taken again removes them all", async () => {
    const { onCreate } = await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Fun" } });
    next();
    next();
    fireEvent.click(button("Twitch"));
    const field = screen.getByLabelText("Website to block");
    fireEvent.change(field, { target: { value: "example.org" } });
    fireEvent.click(button("Add"));
    fireEvent.change(field, { target: { value: "www.youtube.com" } });
    fireEvent.click(button("Add"));
    const entertainment = button(/^Entertainment/);
    expect(entertainment).toHaveAttribute("aria-pressed", "false");
    fireEvent.click(entertainment);
    expect(entertainment).toHaveAttribute("aria-pressed", "true");
    expect(button("Twitch")).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(button("Create blocklist"));
    expect(onCreate.mock.calls[0]![0].sites).toEqual(["twitch.tv", "example.org", "youtube.com", "netflix.com", "spotify.com"]);
  });

  it("a category toggled off removes sites added one by one; a cleared name cannot move on", async () => {
    await openWizard();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Temp" } });
    next();
    next();
    fireEvent.click(button("Amazon"));
    fireEvent.click(button("eBay"));
    expect(button(/^Shopping/)).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(button(/^Shopping/));
    expect(screen.getByText(/No sites added yet/)).toBeInTheDocument();
    fireEvent.click(button("ESPN"));
    fireEvent.click(button("Back"));
    fireEvent.click(button("Back"));
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "   " } });
    // Continue is not allowed on an empty name, but the steps already passed can be walked again.
    next();
    expect(screen.getByText("Step 1 of 3")).toBeInTheDocument();
  });

  it("Enter in the name field moves on, Escape and the backdrop close", async () => {
    const { onClose } = await openWizard();
    const name = screen.getByLabelText("Blocklist name");
    fireEvent.change(name, { target: { value: "Study" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(screen.getByText("Step 2 of 3")).toBeInTheDocument();
    fireEvent.keyDown(dialog(), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(dialog().parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.mouseDown(dialog());
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("Add a program puts the picked program first and selects it; a cancel changes nothing", async () => {
    const picked = { id: "my_game.exe", name: "My Game", path: "/opt/my_game", icon: null };
    const desktop = installDesktop({ list_installed_apps: ok(APPS), get_device_name: ok("pc"), pick_exe_file: ok(picked) });
    const { onCreate } = await openWizard(null);
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Games" } });
    next();
    await holdOver();
    await act(async () => fireEvent.click(button("Add a program")));
    await act(async () => fireEvent.click(button("Add a program")));
    const tiles = within(dialog()).getAllByRole("button", { pressed: true });
    expect(tiles.map((tile) => tile.getAttribute("data-app-id"))).toEqual(["my_game.exe"]);
    expect(dialog().querySelectorAll("[data-app-id]")[0]).toHaveAttribute("data-app-id", "my_game.exe");
    expect(dialog().querySelectorAll("[data-app-id]")).toHaveLength(4);
    desktop.setReply("pick_exe_file", ok(null));
    await act(async () => fireEvent.click(button("Add a program")));
    expect(screen.getByText("1 chosen")).toBeInTheDocument();
    next();
    fireEvent.click(button("Create blocklist"));
    expect(onCreate.mock.calls[0]![0].apps.map((app) => app.id)).toEqual(["my_game.exe"]);
  });

  it("a failed scan shows no apps but still offers the executable picker", async () => {
    await openWizard({ list_installed_apps: fail("scan failed") });
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "X" } });
    next();
    await holdOver();
    expect(screen.getByText(/No app matches “”\.\s*Not in the list\? Use “Add a program”\./)).toBeInTheDocument();
    expect(button("Add a program")).toBeInTheDocument();
  });

  it("reads in French", async () => {
    window.localStorage.setItem("orvane.lang.v1", "fr");
    await openWizard();
    expect(screen.getByRole("dialog", { name: "Nouvelle liste de blocage" })).toBeInTheDocument();
    expect(screen.getByText("Étape 1 sur 3")).toBeInTheDocument();
    expect(screen.getByText("Nomme ta liste de blocage")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Nom de la liste"), { target: { value: "Collée" } });
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Continuer" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Continuer" }));
    fireEvent.paste(screen.getByLabelText("Site web à bloquer"), { clipboardData: { getData: () => "a.com\nfoo\nb.com" } });
    expect(screen.getByRole("alert").textContent).toBe(
      "2 sites ajoutés\u00a0; «\u00a0foo\u00a0» n’est pas un site. Tu peux aussi coller une liste\u00a0: un site par ligne, ou séparés par des espaces, des virgules ou des points-virgules.",
    );
  });
});
