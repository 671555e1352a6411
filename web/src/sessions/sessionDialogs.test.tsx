import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { famousPresets } from "../home/presets";
import { STORAGE_KEYS } from "../storage";
import { setLanguage } from "../i18n";
import { PresetActivationDialog } from "./PresetActivationDialog";
import { SessionWizard } from "./SessionWizard";

const work = { id: "bl_1", name: "Work", appIds: [], sites: ["reddit.com"], apps: [], count: "1 site blocked" };

afterEach(() => window.localStorage.clear());

describe("the activation dialog", () => {
  const monday = (hour: number) => () => new Date(2026, 2, 9, hour, 0, 0);

  it("names today's weekly blocks, Focus for a blank title, and offers to replace them", async () => {
    const events = [
      { id: "a", day: 1, start: 60, end: 120, title: "Gym" },
      { id: "b", day: 1, start: 200, end: 300, title: "  " },
      { id: "c", day: 2, start: 60, end: 120, title: "Tuesday" },
    ];
    window.localStorage.setItem(STORAGE_KEYS.schedules, JSON.stringify({ events, active: true }));
    render(<PresetActivationDialog open session={famousPresets()[1]!} blocklists={[work]} onClose={vi.fn()} onApplied={vi.fn()} now={monday(10)} />);
    expect(await screen.findByText(/\(Gym, Focus\) will be cancelled/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Replace & activate" })).toBeEnabled();
  });

  it("keeps a passed window from being activated", () => {
    render(<PresetActivationDialog open session={famousPresets()[1]!} blocklists={[work]} onClose={vi.fn()} onApplied={vi.fn()} now={monday(21)} />);
    expect(screen.getByText(/already passed today/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Activate" })).toBeDisabled();
  });

  it("saves today's override and reports it applied", async () => {
    const onApplied = vi.fn();
    render(<PresetActivationDialog open session={famousPresets()[0]!} blocklists={[work]} onClose={vi.fn()} onApplied={onApplied} now={monday(7)} />);
    fireEvent.click(screen.getByRole("switch", { name: "Hard lock" }));
    fireEvent.click(screen.getByRole("button", { name: "Activate" }));
    await waitFor(() => expect(onApplied).toHaveBeenCalled());
    const stored = JSON.parse(window.localStorage.getItem(STORAGE_KEYS.schedules)!);
    expect(stored.todayOverride).toMatchObject({ date: "2026-03-09", start: 480, end: 720, title: "Morning Routine", bl: "bl_1", hard: false, deviceIds: [] });
    expect(stored.todayOverride.id).toMatch(/^famous-\d+$/);
  });
});

describe("the session wizard", () => {
  it("moves on only with a name, a target and a duration, then creates and starts the preset", () => {
    const onCreate = vi.fn();
    const onStart = vi.fn();
    render(<SessionWizard open onClose={vi.fn()} blocklists={[work]} onCreate={onCreate} onStart={onStart} />);
    const next = screen.getByRole("button", { name: "Continue" });
    expect(next).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Session name"), { target: { value: " Reading hour " } });
    fireEvent.click(screen.getByRole("button", { name: "Reading" }));
    fireEvent.click(next);
    expect(screen.getByRole("button", { name: "Continue" })).toBeDisabled();
    fireEvent.click(screen.getByText("Work"));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.change(screen.getByLabelText("Hours"), { target: { value: "02" } });
    fireEvent.click(screen.getByRole("switch", { name: "Allow breaks" }));
    fireEvent.change(screen.getByLabelText("Break length"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Create and start a session" }));
    expect(onCreate).toHaveBeenCalledWith(expect.objectContaining({ title: "Reading hour", category: "Reading", catKey: "reading", duration: "2 hours", selBl: 0, breaksOn: true }));
    expect(onStart).toHaveBeenCalledWith(expect.objectContaining({ name: "Reading hour", totalMin: 120, blen: 5, bevery: 60, sites: ["reddit.com"] }));
  });

  it("links the first blocklist for a new selection and refuses a bad site", () => {
    const onCreate = vi.fn();
    render(<SessionWizard open onClose={vi.fn()} blocklists={[work]} onCreate={onCreate} onStart={vi.fn()} />);
    fireEvent.change(screen.getByLabelText("Session name"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByText("New selection"));
    fireEvent.change(screen.getByLabelText("Website to add"), { target: { value: "nope" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(screen.getByRole("alert")).toHaveTextContent("valid domain");
    fireEvent.change(screen.getByLabelText("Website to add"), { target: { value: "x.com" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(screen.getByRole("status")).toHaveTextContent("x.com added to your selection");
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByRole("button", { name: "Save without starting" }));
    expect(onCreate).not.toHaveBeenCalled();
    expect(screen.getByText("Set a duration to start your session.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "1h" }));
    fireEvent.click(screen.getByRole("button", { name: "Save without starting" }));
    expect(onCreate).toHaveBeenCalledWith(expect.objectContaining({ selBl: 0, duration: "1 hour" }));
  });
  it("takes a pasted list of sites as one site each", () => {
    const onCreate = vi.fn();
    render(<SessionWizard open onClose={vi.fn()} blocklists={[work]} onCreate={onCreate} onStart={vi.fn()} />);
    fireEvent.change(screen.getByLabelText("Session name"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    fireEvent.click(screen.getByText("New selection"));
    const field = screen.getByLabelText("Website to add");
    fireEvent.paste(field, { clipboardData: { getData: () => "a.com, b.com\nfoo bar" } });
    expect(screen.getByRole("alert")).toHaveTextContent("2 sites added; “foo” and “bar” are not sites. You can also paste a list");
    expect(document.querySelector("[data-site='a.com']")).not.toBeNull();
    expect(document.querySelector("[data-site='b.com']")).not.toBeNull();
  });
});

describe("preset cards", () => {
  afterEach(() => setLanguage("en"));

  it("famous presets show their category in the page's language", async () => {
    const { PresetCard } = await import("./PresetCard");
    setLanguage("fr");
    const [morning, afternoon] = famousPresets();
    render(
      <>
        <PresetCard s={morning!} index={0} onEdit={() => undefined} onActivate={() => undefined} />
        <PresetCard s={afternoon!} index={1} onEdit={() => undefined} onActivate={() => undefined} />
      </>,
    );
    expect(screen.getByText("Matin")).toBeInTheDocument();
    expect(screen.getByText("Travail profond")).toBeInTheDocument();
  });

  it.each([
    ["en", ["Morning Routine", "Afternoon Focus", "All-Day Lock", "Reading hour"], ["8h–12h", "16h–20h", "All day", "1 hour 30 min"]],
    ["fr", ["Routine du matin", "Concentration de l’après-midi", "Blocage toute la journée", "Reading hour"], ["8\u00a0h–12\u00a0h", "16\u00a0h–20\u00a0h", "Toute la journée", "1 heure 30 min"]],
  ] as const)("in %s, famous titles and windows are the page's language and a user's title stays as typed", async (language, titles, times) => {
    const { PresetCard } = await import("./PresetCard");
    setLanguage(language);
    const presets = [...famousPresets(), { ...famousPresets()[0]!, title: "Reading hour", startMin: undefined, endMin: undefined, hh: "01", mm: "30" }];
    render(
      <>
        {presets.map((preset, index) => (
          <PresetCard key={index} s={preset} index={index} onEdit={() => undefined} onActivate={() => undefined} />
        ))}
      </>,
    );
    expect(screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent)).toEqual(titles);
    expect([...document.querySelectorAll("[data-preset-time]")].map((time) => time.textContent)).toEqual(times);
  });
});

describe("the activation dialog in French", () => {
  afterEach(() => setLanguage("en"));
  const at = (hour: number, minute: number) => () => new Date(2026, 2, 9, hour, minute, 0);
  const twoApps = { ...work, appIds: ["a.exe", "b.exe"] };

  it("shows the famous title, the French clock and the French count, and stores the preset's own title", async () => {
    setLanguage("fr");
    const onApplied = vi.fn();
    render(<PresetActivationDialog open session={famousPresets()[0]!} blocklists={[twoApps]} onClose={vi.fn()} onApplied={onApplied} now={at(7, 0)} />);
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Routine du matin");
    expect(document.querySelector("[data-activation-window]")!.textContent).toBe("Aujourd’hui · 8\u00a0h–12\u00a0h");
    expect(screen.getByText("Bloque 2 applis et 1 site")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Activer" }));
    await waitFor(() => expect(onApplied).toHaveBeenCalled());
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEYS.schedules)!).todayOverride).toMatchObject({ title: "Morning Routine" });
  });

  it("names today's famous weekly block by its French title", async () => {
    setLanguage("fr");
    const events = [{ id: "a", day: 1, start: 480, end: 720, title: "Morning Routine" }];
    window.localStorage.setItem(STORAGE_KEYS.schedules, JSON.stringify({ events, active: true }));
    render(<PresetActivationDialog open session={famousPresets()[1]!} blocklists={[twoApps]} onClose={vi.fn()} onApplied={vi.fn()} now={at(7, 0)} />);
    await waitFor(() => expect(document.querySelector("[data-warning='replace']")).toHaveTextContent("(Routine du matin)"));
  });

  it.each([
    ["en", "Today · 5h24–7h24"],
    ["fr", "Aujourd’hui · 5\u00a0h\u00a024–7\u00a0h\u00a024"],
  ] as const)("in %s, a user preset opened at 5:24 shows its window as %j", (language, pill) => {
    setLanguage(language);
    const preset = { ...famousPresets()[0]!, title: "Reading hour", startMin: undefined, endMin: undefined, hh: "02", mm: "00" };
    render(<PresetActivationDialog open session={preset} blocklists={[twoApps]} onClose={vi.fn()} onApplied={vi.fn()} now={at(5, 24)} />);
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Reading hour");
    expect(document.querySelector("[data-activation-window]")!.textContent).toBe(pill);
  });
});
