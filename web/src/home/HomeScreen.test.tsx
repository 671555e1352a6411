import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";

const STATUS = ok({ authenticated: true, user_id: "u1", generation: 3 });

async function renderHome(replies: Record<string, Answer>, beforeMount: () => Promise<void> = async () => undefined) {
  const desktop = installDesktop({ auth_status: STATUS, get_sessions: ok([]), db_stats: ok({ sessions_count: 2, focused_seconds_week: 5400, day_streak: 3 }), ...replies });
  vi.resetModules();
  await beforeMount();
  const { HomeScreen } = await import("./HomeScreen");
  const { armPush } = await import("../data/localData");
  const { AuthContext } = await import("../auth");
  const { FocusSounds } = await import("../sounds");
  armPush({ userId: "u1", generation: 3 });
  render(
    <AuthContext.Provider value={{ email: "a@b.c", userId: "u1", signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined }}>
      <MemoryRouter>
        <FocusSounds>
          <HomeScreen />
        </FocusSounds>
      </MemoryRouter>
    </AuthContext.Provider>,
  );
  await act(settle);
  await act(settle);
  return desktop;
}

const saved = (desktop: ReturnType<typeof installDesktop>, command: string) =>
  desktop.sent().filter((sent) => sent.command === command).map((sent) => sent.args.value);

afterEach(() => removeDesktop());

describe("the home screen", () => {
  it("a first run stores the three famous presets and offers to add a blocklist", async () => {
    const desktop = await renderHome({ db_load: ok({ blocklists: [], sessions: [] }), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    expect(screen.getByRole("button", { name: /Add a blocklist and start focus/ })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^Focus with Friends/ })).toHaveClass("ov-friends-launcher");
    expect(screen.getAllByRole("article").map((card) => card.querySelector("h3")?.textContent)).toEqual(["Morning Routine", "Afternoon Focus", "All-Day Lock"]);
    expect([...document.querySelectorAll("[data-preset-time]")].map((line) => line.textContent)).toEqual(["8h–12h", "16h–20h", "All day"]);
    expect(saved(desktop, "db_save_blocklists")).toEqual([]);
    expect((saved(desktop, "db_save_sessions")[0] as Array<{ title: string }>).map((preset) => preset.title)).toEqual(["Morning Routine", "Afternoon Focus", "All-Day Lock"]);
    expect(screen.getByTestId("stats-focused")).toHaveTextContent("1h");
    expect(screen.getByTestId("stats-sessions")).toHaveTextContent("2");
  });

  it("in French, a first run shows the famous presets and a stored list's count in French and stores them as they are", async () => {
    window.localStorage.setItem("orvane.lang.v1", "fr");
    const stored = { blocklists: [{ id: "bl_00000001", name: "Work", appIds: ["x.exe"], sites: [], count: "1 app blocked" }], sessions: [] };
    const desktop = await renderHome({ db_load: ok(stored), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    expect(screen.getAllByRole("article").map((card) => card.querySelector("h3")?.textContent)).toEqual(["Routine du matin", "Concentration de l’après-midi", "Blocage toute la journée"]);
    expect(document.querySelector("[data-home-blocklist='0']")).toHaveTextContent("Bloque 1 appli");
    expect((saved(desktop, "db_save_sessions")[0] as Array<{ title: string }>).map((preset) => preset.title)).toEqual(["Morning Routine", "Afternoon Focus", "All-Day Lock"]);
    expect(saved(desktop, "db_save_blocklists")).toEqual([]);
  });

  it("a stored blocklist without an id gets one and is saved back", async () => {
    const desktop = await renderHome({ db_load: ok({ blocklists: [{ name: "Work", appIds: ["x.exe"], sites: [] }], sessions: [] }), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    const [list] = saved(desktop, "db_save_blocklists") as Array<Array<{ id: string; name: string }>>;
    expect(list).toEqual([expect.objectContaining({ name: "Work", id: expect.stringMatching(/^bl_[a-z0-9]{8}$/) })]);
    expect(screen.getByRole("button", { name: /^Start Focus$/ })).toBeInTheDocument();
  });

  it("lists adopted as they were stored are not written again", async () => {
    const stored = { blocklists: [{ id: "bl_00000001", name: "Work", appIds: ["x.exe"], sites: [] }], sessions: [{ title: "Mine", category: "Work" }] };
    const desktop = await renderHome({ db_load: ok(stored), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    expect(screen.getByRole("heading", { name: "Mine" })).toBeInTheDocument();
    expect(saved(desktop, "db_save_blocklists")).toEqual([]);
    expect(saved(desktop, "db_save_sessions")).toEqual([]);
  });

  it.each([
    [[{ id: "bl_1", name: "Work", appIds: [], sites: ["reddit.com"], count: "1 site blocked" }], "[data-dialog='start-focus']"],
    [[], "[role='dialog'][aria-label]"],
  ])("the start-focus shortcut pressed on another page opens the dialog once Home has read its lists", async (blocklists, opened) => {
    const requestFromAnotherPage = async () => (await import("../start/startFocusRequest")).requestStartFocus();
    await renderHome({ db_load: ok({ blocklists, sessions: [] }), db_save_sessions: ok(null), auth_profile: fail("offline") }, requestFromAnotherPage);
    await waitFor(() => expect(document.querySelector(opened)).not.toBeNull());
    if (blocklists.length === 0) expect(document.querySelector("[data-dialog='start-focus']")).toBeNull();
  });

  it("without a shortcut request Home opens no dialog by itself", async () => {
    // The page's tutorial, which opens by itself on a first visit, has been seen.
    const seen = async () => localStorage.setItem("orvane.tuto.home.v1", "1");
    await renderHome({ db_load: ok({ blocklists: [{ id: "bl_1", name: "Work", appIds: [], sites: ["a.com"] }], sessions: [] }), auth_profile: fail("offline") }, seen);
    expect(screen.getByRole("button", { name: "Start Focus" })).toBeInTheDocument();
    expect(document.querySelector("[role='dialog']")).toBeNull();
  });

  it("with only empty blocklists the start button opens the edit dialog on the first one", async () => {
    const stored = { blocklists: [{ id: "bl_00000001", name: "Empty", appIds: [], sites: [] }], sessions: [] };
    await renderHome({ db_load: ok(stored), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    fireEvent.click(screen.getByRole("button", { name: /Fill a blocklist and start focus/ }));
    expect(screen.getByRole("dialog", { name: "Edit Empty" })).toBeInTheDocument();
  });

  it("a preset duplicated from its gear is inserted after it and saved", async () => {
    const stored = { blocklists: [{ id: "bl_00000001", name: "Work", appIds: ["x.exe"], sites: [] }], sessions: [{ title: "Mine", category: "Work", catKey: "work" }, { title: "Other", category: "Study" }] };
    const desktop = await renderHome({ db_load: ok(stored), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: fail("offline") });
    fireEvent.click(screen.getAllByRole("button", { name: "Edit session" })[0]!);
    fireEvent.click(screen.getByRole("button", { name: "Duplicate" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(settle);
    const [presets] = saved(desktop, "db_save_sessions") as Array<Array<{ title: string }>>;
    expect(presets!.map((preset) => preset.title)).toEqual(["Mine", "Mine copy", "Other"]);
  });

  it.each([
    [{ userId: "u1", displayName: "  Ada Lovelace " }, "Hey Ada, lock in"],
    [{ userId: "someone-else", displayName: "Eve" }, "Hey, lock in"],
  ])("greets from the profile %j", async (profile, greeting) => {
    await renderHome({ db_load: ok({ blocklists: [], sessions: [] }), db_save_blocklists: ok(null), db_save_sessions: ok(null), auth_profile: ok(profile) });
    await waitFor(() => expect(screen.getByTestId("home-greeting")).toHaveTextContent(greeting));
  });
});

describe("lists that cannot be read", () => {
  it.each([
    ["en", "database disk image is malformed", "Your blocklists and sessions couldn’t be read from this computer.", "Try again", "My Blocklists"],
    ["fr", "database is locked", "Impossible de lire tes listes de blocage et tes sessions sur cet ordinateur.", "Réessayer", "Mes listes de blocage"],
  ])("in %s, a failed read (%s) is said so, offers nothing to build on, saves and pushes nothing, and Try again shows the lists", async (language, error, said, retry, heading) => {
    window.localStorage.setItem("orvane.lang.v1", language);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // The tutorial, which opens by itself a moment after a first visit, has been seen: it would take the focus.
    const seen = async () => localStorage.setItem("orvane.tuto.home.v1", "1");
    const desktop = await renderHome({ db_load: fail(error), db_load_schedules: ok({ schedules: [], active: true }), db_save_blocklists: ok(null), db_save_sessions: ok(null), sync_push: ok(null), auth_profile: fail("offline") }, seen);
    expect(screen.getByRole("alert")).toHaveTextContent(said);
    expect(document.querySelector("[data-action='start-focus']")).toBeDisabled();
    expect(document.querySelector("[data-action='add-blocklist'], [data-action='add-session'], [data-home-blocklist], article")).toBeNull();
    // The account push that follows a change reads the store again and stops there too.
    await (await import("../data/localData")).pushNow();
    expect(desktop.sent().filter((sent) => sent.command.startsWith("db_save_") || sent.command === "sync_push")).toEqual([]);
    warn.mockRestore();

    desktop.setReply("db_load", ok({ blocklists: [{ id: "bl_00000001", name: "Work", appIds: ["x.exe"], sites: [] }], sessions: [{ title: "Mine", category: "Work" }] }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: retry })));
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector("[data-home-blocklist='0']")).toHaveTextContent("Work");
    expect(screen.getByRole("heading", { name: "Mine" })).toBeInTheDocument();
    expect(document.querySelector("[data-action='start-focus']")).toBeEnabled();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: heading }));
    expect(desktop.sent().some((sent) => sent.command.startsWith("db_save_"))).toBe(false);
  });
});
