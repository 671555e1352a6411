import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

const now = new Date();
const today = now.getDay();
const other = (today + 3) % 7;
const usable = { id: "bl1", name: "Deep work", bg: "#ddefdc", count: "1 app blocked", appIds: ["a.exe"], sites: [] };
const empty = { id: "bl2", name: "Nothing", bg: "#fbe4e0", count: "Nothing blocked", appIds: [], sites: [] };
const morning = { id: "e1", title: "Morning", bl: "bl1", hard: false, day: other, start: 540, end: 630, deviceIds: ["d1"] };
const live = { id: "e2", title: "Live", bl: "bl1", hard: false, day: today, start: 0, end: 60 };
// What the store answers for the screen's list of blocklists: no sites, their counts.
const summaries = [
  { id: "bl1", name: "Deep work", bg: "#ddefdc", count: "1 app blocked", appCount: 1, siteCount: 0 },
  { id: "bl2", name: "Nothing", bg: "#fbe4e0", count: "Nothing blocked", appCount: 0, siteCount: 0 },
];
const unreadLists = (error: string) => ({ db_blocklist_summaries: fail(error), db_load: fail(error) });
const runningSession = { id: 7, kind: "scheduled", active: true, phase: "running", remain_seconds: 60, origin_event_id: "e2" };

function desktop(extra: Record<string, Answer> = {}, schedules: unknown[] = [morning, live, { id: "bad", day: "1", start: 0, end: 60 }]) {
  return installDesktop({
    auth_status: ok({ signed_in: true }),
    db_load: ok({ blocklists: [usable, empty], sessions: [] }),
    db_blocklist_summaries: ok(summaries),
    db_load_schedules: ok({ schedules, active: true, todayOverride: null }),
    db_save_schedules: ok(null),
    db_save_blocklists: ok(null),
    get_sessions: ok([runningSession]),
    add_session_time: ok(runningSession),
    ...extra,
  });
}

async function showScreen() {
  // The page tutorial has been seen: it would open over the week and take the keyboard.
  window.localStorage.setItem("orvane.tuto.schedules.v1", "1");
  await loadBridge();
  const data = await import("../data/localData");
  data.armPush({ userId: "u1", generation: 1 });
  const { SchedulesScreen } = await import("./SchedulesScreen");
  await act(async () => void render(<SchedulesScreen />));
  await act(settle);
  await act(settle);
  return data;
}

type Sent = ReturnType<ReturnType<typeof installDesktop>["sent"]>;
const lastSaved = (sent: Sent) => sent.filter((call) => call.command === "db_save_schedules").at(-1)?.args;
const block = (id: string) => document.querySelector<HTMLElement>(`[data-event-id='${id}']`)!;

/** A press and release without movement, as a click on the block. */
function press(target: HTMLElement) {
  fireEvent.pointerDown(target, { button: 0, pointerId: 1, pointerType: "mouse", clientX: 10, clientY: 10 });
  fireEvent.pointerUp(target, { button: 0, pointerId: 1, pointerType: "mouse", clientX: 10, clientY: 10 });
}

describe("schedules screen", () => {
  it("loads without saving, deletes through the editor and the toast's Undo restores the week", async () => {
    const desk = desktop();
    await showScreen();
    expect(lastSaved(desk.sent())).toBeUndefined();
    expect(block("e1")).toHaveTextContent("Morning");
    expect(document.querySelector("[data-event-id='bad']")).toBeNull();

    await act(async () => press(block("e1")));
    const editor = screen.getByRole("dialog", { name: "Edit scheduled focus" });
    await act(async () => fireEvent.click(within(editor).getByText("Delete")));
    await act(settle);
    expect((lastSaved(desk.sent())!.schedules as { id: string }[]).map((event) => event.id)).toEqual(["e2"]);
    expect(screen.getByRole("status")).toHaveTextContent("Morning removed");

    await act(async () => fireEvent.click(screen.getByText("Undo")));
    await act(settle);
    expect(lastSaved(desk.sent())!.schedules).toEqual([morning, live]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("the week starts on Monday in the grid and in the editor's day list", async () => {
    desktop();
    await showScreen();
    const headers = [...document.querySelectorAll<HTMLElement>("[data-day-header]")];
    expect(headers.map((header) => header.dataset.dayHeader)).toEqual(["1", "2", "3", "4", "5", "6", "0"]);
    expect(headers[0]).toHaveTextContent("Mon");
    await act(async () => press(block("e1")));
    const days = within(screen.getByRole("dialog", { name: "Edit scheduled focus" })).getAllByRole("option").filter((option) => /day$/.test(option.textContent ?? ""));
    expect(days.map((option) => option.textContent)).toEqual(["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]);
  });

  it("an edit keeps the fields it does not show; an empty blocklist cannot be chosen", async () => {
    const desk = desktop();
    await showScreen();
    await act(async () => press(block("e1")));
    const editor = screen.getByRole("dialog", { name: "Edit scheduled focus" });
    const emptyRow = within(editor).getByText("Nothing").closest("button")!;
    expect(emptyRow).toBeDisabled();
    expect(emptyRow).toHaveAttribute("title", "This blocklist is empty — it would block nothing.");
    fireEvent.change(within(editor).getByLabelText("Session title"), { target: { value: "  Reading  " } });
    fireEvent.change(within(editor).getByLabelText("End time"), { target: { value: "540" } });
    await act(async () => fireEvent.click(within(editor).getByText("Save")));
    await act(settle);
    const saved = lastSaved(desk.sent())!.schedules as Record<string, unknown>[];
    expect(saved[0]).toEqual({ ...morning, title: "Reading", start: 480, end: 540 });
  });

  it("clearing the week keeps the running block, and with only that block it does nothing", async () => {
    const desk = desktop();
    await showScreen();
    await act(async () => fireEvent.click(screen.getByText("Clear week")));
    await act(settle);
    expect(lastSaved(desk.sent())!.schedules).toEqual([live]);
    expect(screen.getByRole("status")).toHaveTextContent("Week cleared");
    await act(async () => fireEvent.click(screen.getByText("Dismiss")));
    const saves = desk.sent().filter((call) => call.command === "db_save_schedules").length;
    await act(async () => fireEvent.click(screen.getByText("Clear week")));
    await act(settle);
    expect(desk.sent().filter((call) => call.command === "db_save_schedules")).toHaveLength(saves);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("the running block opens its dialog, not the editor, and is extended from its projected end", async () => {
    // The screen and this test both read the minute from the clock: hold it still, at a time with 15-minute choices left before midnight.
    vi.useFakeTimers({ toFake: ["Date"], now: new Date(now.getFullYear(), now.getMonth(), now.getDate(), 10, 7) });
    const desk = desktop();
    await showScreen();
    expect(block("e2")).toHaveAttribute("data-running", "true");
    await act(async () => press(block("e2")));
    expect(screen.queryByRole("dialog", { name: "Edit scheduled focus" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Running now" });
    const projected = 10 * 60 + 7 + 1;
    const select = within(dialog).getByLabelText("New end time") as HTMLSelectElement;
    expect(Number(select.value)).toBe(projected + 15);
    await act(async () => fireEvent.click(within(dialog).getByText("Extend")));
    await act(settle);
    const newEnd = 10 * 60 + 30;
    expect(desk.sent().find((call) => call.command === "add_session_time")!.args).toEqual({ id: 7, minutes: newEnd - projected });
    expect((lastSaved(desk.sent())!.schedules as { end: number }[])[1]!.end).toBe(newEnd);
  });

  it("the switch stores the paused week with its events", async () => {
    const desk = desktop();
    await showScreen();
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Schedule active" })));
    await act(settle);
    expect(lastSaved(desk.sent())).toMatchObject({ active: false, schedules: [morning, live] });
    expect(screen.getByText("Paused")).toBeInTheDocument();
  });

  it("shows today's override only when it is dated today", async () => {
    const date = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    const todays = { id: "p1", title: "Exam prep", date: date(now), start: 480, end: 750 };
    desktop({ db_load_schedules: ok({ schedules: [], active: true, todayOverride: todays }), get_sessions: ok([]) });
    await showScreen();
    expect(screen.getByText("Today runs Exam prep (8h–12h30) instead of your usual plan.")).toBeInTheDocument();
    expect(screen.getByText("No scheduled focus yet")).toBeInTheDocument();
  });

  it("an override of another day shows no banner", async () => {
    desktop({ db_load_schedules: ok({ schedules: [], active: true, todayOverride: { id: "p1", title: "Old", date: "2001-01-01", start: 0, end: 1440 } }) });
    await showScreen();
    expect(document.querySelector("[data-override-banner]")).toBeNull();
  });
});

describe("before the week is loaded", () => {
  it("the switch changes and stores nothing", async () => {
    let release: () => void = () => undefined;
    const desk = desktop({
      db_load_schedules: () => new Promise((resolve) => (release = () => resolve(ok({ schedules: [morning], active: true, todayOverride: null })))),
    });
    await showScreen();
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Schedule active" })));
    expect(desk.sent().some((call) => call.command === "db_save_schedules")).toBe(false);
    expect(screen.getByRole("switch")).toHaveAttribute("aria-checked", "true");
    await act(async () => release());
    await act(settle);
    expect(block("e1")).toHaveTextContent("Morning");
  });
});

describe("a blocklist made from the week's editor", () => {
  afterEach(() => vi.doUnmock("../blocklists/BlocklistWizard"));

  // The screen holds only summaries: the new list is appended to the lists read whole when it is made.
  it.each([
    ["the stored lists are read", ok({ blocklists: [usable, empty], sessions: [] }), true],
    ["the stored lists cannot be read", fail("database is locked"), false],
  ])("when %s", async (_case, fullRead, saved) => {
    vi.doMock("../blocklists/BlocklistWizard", () => ({
      BlocklistWizard: ({ open, onCreate }: { open: boolean; onCreate: (result: unknown) => void }) =>
        open ? <button onClick={() => onCreate({ name: "Reading", color: "green", apps: [], sites: ["news.example"] })}>Make it</button> : null,
    }));
    const desk = desktop({ sync_push: ok(null) });
    await showScreen();
    desk.setReply("db_load", fullRead);
    await act(async () => fireEvent.click(document.querySelector("[data-action=new-schedule]")!));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add blocklist/ })));
    await act(async () => fireEvent.click(screen.getByText("Make it")));
    await act(settle);
    const saves = desk.sent().filter((call) => call.command === "db_save_blocklists");
    if (!saved) {
      expect(saves).toEqual([]);
      expect(screen.queryByText("Reading")).toBeNull();
      return;
    }
    expect(saves).toHaveLength(1);
    const value = saves[0]!.args.value as Record<string, unknown>[];
    expect(value.slice(0, 2)).toEqual([usable, empty]);
    expect(value[2]).toMatchObject({ name: "Reading", sites: ["news.example"], appIds: [] });
    const option = screen.getByText("Reading").closest("button")!;
    expect(option).toHaveAttribute("aria-checked", "true");
    expect(option).toHaveTextContent("1 site blocked");
  });
});

describe("a week that cannot be read", () => {
  // The sentence names what could not be read: the week, the blocklists, or both.
  it.each([
    [
      "the blocklists' page is damaged",
      unreadLists("database disk image is malformed"),
      "Your blocklists couldn’t be read from this computer, so your week can’t be shown or changed.",
    ],
    ["the week's page is damaged", { db_load_schedules: fail("database disk image is malformed") }, "Your week couldn’t be read from this computer."],
    [
      "the store is locked",
      { ...unreadLists("database is locked"), db_load_schedules: fail("database is locked") },
      "Neither your week nor your blocklists could be read from this computer.",
    ],
  ])("when %s, the screen says so, saves and pushes nothing, and Try again loads it", async (_case, failing, said) => {
    const desk = desktop({ sync_push: ok(null), ...failing });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const data = await showScreen();
    expect(screen.getByRole("alert")).toHaveTextContent(said);
    expect(document.querySelector("[data-week-grid]")).toBeNull();
    expect(screen.queryByRole("button", { name: /New/ })).toBeNull();
    expect(screen.queryByRole("switch")).toBeNull();
    // The gate's push and a save's delayed push both read the store again and stop there.
    await data.pushNow();
    expect(desk.sent().filter((call) => call.command.startsWith("db_save_") || call.command === "sync_push")).toEqual([]);
    warn.mockRestore();

    desk.setReply("db_load", ok({ blocklists: [usable, empty], sessions: [] }));
    desk.setReply("db_blocklist_summaries", ok(summaries));
    desk.setReply("db_load_schedules", ok({ schedules: [morning], active: true, todayOverride: null }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(block("e1")).toHaveTextContent("Morning");
    expect(document.activeElement).toBe(document.querySelector("[data-week-grid]"));
    expect(desk.sent().some((call) => call.command === "db_save_schedules")).toBe(false);
  });

  it.each([
    [{ db_load_schedules: fail("database is locked") }, "Impossible de lire ta semaine sur cet ordinateur."],
    [unreadLists("database is locked"), "Impossible de lire tes listes de blocage sur cet ordinateur\u00a0: ta semaine ne peut être ni affichée ni modifiée."],
    [
      { ...unreadLists("database is locked"), db_load_schedules: fail("database is locked") },
      "Impossible de lire ta semaine et tes listes de blocage sur cet ordinateur.",
    ],
  ])("says so in French (%j)", async (failing, said) => {
    window.localStorage.setItem("orvane.lang.v1", "fr");
    desktop(failing);
    await showScreen();
    expect(screen.getByRole("alert").textContent).toContain(said);
    expect(screen.getByRole("button", { name: "Réessayer" })).toBeInTheDocument();
  });
});

describe("the week from the keyboard", () => {
  const dayNames = {
    en: ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"],
    fr: ["Dimanche", "Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi"],
  };

  // A block's name starts with the lines it shows, as shown; a short block shows only its title.
  const short = { id: "e3", title: "Break", bl: "bl1", hard: false, day: other, start: 720, end: 750 };
  it.each([
    ["en", "e1", "Morning, Deep work, 09:00 - 10:30, {other}, Hard Lock"],
    ["en", "e2", "Live, Deep work, 00:00 - 01:00, {today}, Running now"],
    ["en", "e3", "Break, {other}, 12:00 to 12:30, blocklist Deep work"],
    ["fr", "e1", "Morning, Deep work, 09:00 - 10:30, {other}, Verrou strict"],
    ["fr", "e2", "Live, Deep work, 00:00 - 01:00, {today}, En cours"],
    ["fr", "e3", "Break, {other}, de 12:00 à 12:30, liste de blocage Deep work"],
  ] as const)("in %s block %s is a tab stop named %s", async (language, id, named) => {
    window.localStorage.setItem("orvane.lang.v1", language);
    desktop({}, [{ ...morning, hard: true }, live, short]);
    await showScreen();
    const days = dayNames[language];
    const name = named.replace("{other}", days[other]!).replace("{today}", days[today]!);
    expect(block(id)).toHaveAttribute("tabindex", "0");
    expect(screen.getByRole("button", { name })).toBe(block(id));
  });

  it("Enter and Space open what a click opens, and the focus comes back to the block", async () => {
    // At 10:07 the running block still has later ends to be extended to.
    vi.useFakeTimers({ toFake: ["Date"], now: new Date(now.getFullYear(), now.getMonth(), now.getDate(), 10, 7) });
    const desk = desktop();
    await showScreen();
    const key = (target: Element, name: string) => act(async () => void fireEvent.keyDown(target, { key: name }));

    // Enter opens the editor on its title; Escape closes it and the block has the focus again.
    block("e1").focus();
    await key(block("e1"), "Enter");
    const editor = screen.getByRole("dialog", { name: "Edit scheduled focus" });
    expect(document.activeElement).toBe(within(editor).getByLabelText("Session title"));
    await key(document.activeElement!, "Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(block("e1"));

    // An edit that moves the block to another day saves it and hands the focus to the block in its new column.
    await key(block("e1"), " ");
    const moved = (other + 1) % 7;
    fireEvent.change(within(screen.getByRole("dialog")).getByLabelText("Day of week"), { target: { value: String(moved) } });
    await key(within(screen.getByRole("dialog")).getByLabelText("Session title"), "Enter");
    await act(settle);
    expect((lastSaved(desk.sent())!.schedules as { id: string; day: number }[])[0]).toMatchObject({ id: "e1", day: moved });
    expect(block("e1").closest("[data-day-column]")).toHaveAttribute("data-day-column", String(moved));
    expect(document.activeElement).toBe(block("e1"));

    // Deleted, the block is gone: the week keeps the focus.
    await key(block("e1"), "Enter");
    await act(async () => fireEvent.click(within(screen.getByRole("dialog")).getByText("Delete")));
    expect(document.querySelector("[data-event-id='e1']")).toBeNull();
    expect(document.activeElement).toBe(document.querySelector("[data-week-grid]"));

    // The running block opens its dialog, which can extend it.
    block("e2").focus();
    await key(block("e2"), " ");
    const running = screen.getByRole("dialog", { name: "Running now" });
    expect(within(running).getByRole("button", { name: "Extend" })).toBeInTheDocument();
    await key(document.activeElement!, "Escape");
    expect(document.activeElement).toBe(block("e2"));
  });
});
