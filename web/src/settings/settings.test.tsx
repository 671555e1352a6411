import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";

afterEach(() => {
  vi.restoreAllMocks();
  removeDesktop();
});

async function loadSettingsModule() {
  await loadBridge();
  return import("./index");
}

async function openDialog(replies: Record<string, Answer>, signOut = async () => ({ ok: true, reason: null }) as { ok: boolean; reason: string | null; unpaired?: boolean }) {
  const desktop = installDesktop({ get_sessions: ok([]), ...replies });
  const settings = await loadSettingsModule();
  const { AuthContext } = await import("../auth");
  const onClose = vi.fn();
  await act(async () => {
    render(
      <AuthContext.Provider value={{ email: "ada@example.org", userId: "u1", signOut, holdSignOut: () => () => undefined }}>
        <settings.SettingsDialog open onClose={onClose} />
      </AuthContext.Provider>,
    );
    await settle();
  });
  const flush = async () => {
    await act(async () => {
      await settings.settingsSaved();
      await settle();
    });
  };
  return { desktop, settings, onClose, flush };
}

const switchOf = (setting: string) => document.querySelector<HTMLButtonElement>(`[data-setting="${setting}"]`)!;

describe("settings record", () => {
  it("keeps each stored value of the right type and drops the rest", async () => {
    const { normalizeSettings, DEFAULT_SETTINGS } = await loadSettingsModule();
    expect(normalizeSettings({ launch: "yes", sound: "loud", nHalf: true, extra: 1 })).toEqual({ ...DEFAULT_SETTINGS, nHalf: true });
    for (const value of [null, [], 3, "text"]) expect(normalizeSettings(value)).toEqual(DEFAULT_SETTINGS);
    expect(normalizeSettings({ nStudyRoomChangedAt: 1.5 }).nStudyRoomChangedAt).toBe(0);
    expect(normalizeSettings({ nStudyRoomChangedAt: -1 }).nStudyRoomChangedAt).toBe(0);
    expect(normalizeSettings({ nStudyRoomChangedAt: 2 ** 53 }).nStudyRoomChangedAt).toBe(0);
    expect(normalizeSettings({ nStudyRoomChangedAt: 2 ** 53 - 1, sound: "none", scShowHide: "" })).toMatchObject({ nStudyRoomChangedAt: 2 ** 53 - 1, sound: "none", scShowHide: "" });
  });

  it("records accelerators", async () => {
    const { captureAccelerator } = await loadSettingsModule();
    const press = (key: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {}) =>
      captureAccelerator({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
    expect(press("K", { ctrlKey: true, shiftKey: true })).toBe("Ctrl+Shift+K");
    expect(press(" ", { altKey: true })).toBe("Alt+Space");
    expect(press("F9")).toBe("F9");
    expect(press("F12", { metaKey: true, ctrlKey: true })).toBe("Ctrl+Super+F12");
    expect(press("k", { altKey: true })).toBe("Alt+K");
    expect(press("ArrowUp", { ctrlKey: true })).toBe("Ctrl+ArrowUp");
    expect(press("K")).toBeNull();
    expect(press("Tab")).toBeNull();
    expect(press("Control", { ctrlKey: true })).toBeNull();
    expect(press("Shift", { shiftKey: true })).toBeNull();
  });

  it("outside the shell the record lives in local storage", async () => {
    const { loadSettings, saveSettings, DEFAULT_SETTINGS } = await loadSettingsModule();
    window.localStorage.setItem("orvane.settings.v1", "{not json");
    expect(await loadSettings()).toEqual(DEFAULT_SETTINGS);
    expect(await saveSettings({ ...DEFAULT_SETTINGS, nWeekly: false })).toBe(true);
    expect(JSON.parse(window.localStorage.getItem("orvane.settings.v1")!).nWeekly).toBe(false);
  });
});

describe("settings dialog", { timeout: 20_000 }, () => {
  it("saves every switch whole, then runs the side effects of the changed keys", async () => {
    const stored: unknown[] = [];
    const { desktop, flush } = await openDialog({
      db_get_settings: ok({ nHalf: true, extra: 1 }),
      db_set_settings: (args) => (stored.push(args.value), ok(null)),
      set_autostart: ok(null),
      refresh_shortcuts: ok(null),
    });
    fireEvent.click(switchOf("launch"));
    await flush();
    expect(stored.at(-1)).toMatchObject({ launch: false, nHalf: true });
    expect(stored.at(-1)).not.toHaveProperty("extra");
    expect(desktop.sent().map((call) => call.command)).toContain("set_autostart");
    fireEvent.click(screen.getByRole("tab", { name: "Shortcuts" }));
    fireEvent.click(switchOf("hotkeys"));
    await flush();
    const commands = desktop.sent().map((call) => call.command);
    expect(commands.slice(commands.lastIndexOf("db_set_settings"))).toEqual(["db_set_settings", "refresh_shortcuts"]);
    expect(stored.at(-1)).toMatchObject({ hotkeys: false });
  });

  it("a record the store could not read is never saved over: the dialog says so, and Try again reads it", async () => {
    const stored: unknown[] = [];
    const { desktop, flush } = await openDialog({ db_get_settings: fail("database is locked"), db_set_settings: (args) => (stored.push(args.value), ok(null)) });
    expect(screen.getByRole("alert")).toHaveTextContent("Your preferences couldn’t be read, so changes to them aren’t saved.");
    fireEvent.click(switchOf("launch"));
    await flush();
    expect(stored).toEqual([]);

    desktop.setReply("db_get_settings", ok({ nHalf: true, scStartFocus: "Ctrl+K" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(switchOf("launch"));
    await flush();
    expect(stored).toEqual([expect.objectContaining({ launch: false, nHalf: true, scStartFocus: "Ctrl+K" })]);
  });

  it("a failed save shows the message and restores the last saved record", async () => {
    const { flush } = await openDialog({ db_get_settings: ok({}), db_set_settings: fail("database is locked") });
    fireEvent.click(screen.getByRole("tab", { name: "Notifications" }));
    expect(switchOf("nStart")).toHaveAttribute("aria-checked", "true");
    fireEvent.click(switchOf("nStart"));
    expect(switchOf("nStart")).toHaveAttribute("aria-checked", "false");
    await flush();
    expect(switchOf("nStart")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByText("This preference could not be saved. Please try again.")).toBeInTheDocument();
  });

  it("a late failure never undoes a newer change", async () => {
    let calls = 0;
    const { flush } = await openDialog({ db_get_settings: ok({}), db_set_settings: () => (++calls === 1 ? fail("busy") : ok(null)) });
    fireEvent.click(screen.getByRole("tab", { name: "Notifications" }));
    fireEvent.click(switchOf("nHalf"));
    fireEvent.click(switchOf("nDone"));
    await flush();
    expect(switchOf("nHalf")).toHaveAttribute("aria-checked", "true");
    expect(switchOf("nDone")).toHaveAttribute("aria-checked", "false");
    expect(screen.queryByText("This preference could not be saved. Please try again.")).toBeNull();
  });

  it("toggling the study-room switch twice in one millisecond moves its time forward each time", async () => {
    const stored: Array<{ nStudyRoomChangedAt: number }> = [];
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    const { flush } = await openDialog({ db_get_settings: ok({}), db_set_settings: (args) => (stored.push(args.value as never), ok(null)) });
    fireEvent.click(screen.getByRole("tab", { name: "Notifications" }));
    fireEvent.click(switchOf("nStudyRoom"));
    fireEvent.click(switchOf("nStudyRoom"));
    await flush();
    expect(stored.map((value) => value.nStudyRoomChangedAt)).toEqual([1_700_000_000_000, 1_700_000_000_001]);
  });

  it("records a shortcut, ignores a lone key and keeps the old one on Escape", async () => {
    const stored: Array<Record<string, unknown>> = [];
    const { flush, onClose } = await openDialog({ db_get_settings: ok({}), db_set_settings: (args) => (stored.push(args.value as never), ok(null)), refresh_shortcuts: ok(null) });
    fireEvent.click(screen.getByRole("tab", { name: "Shortcuts" }));
    fireEvent.click(document.querySelector('[data-shortcut="scStartFocus"]')!);
    const field = document.querySelector<HTMLInputElement>("input.set-kbd-rec")!;
    expect(field).toHaveValue("Press keys… (Esc to cancel)");
    fireEvent.keyDown(field, { key: "K" });
    expect(document.querySelector("input.set-kbd-rec")).not.toBeNull();
    fireEvent.keyDown(field, { key: "K", ctrlKey: true, shiftKey: true });
    await flush();
    expect(stored.at(-1)).toMatchObject({ scStartFocus: "Ctrl+Shift+K" });
    expect([...document.querySelectorAll('[data-shortcut="scStartFocus"] kbd')].map((kbd) => kbd.textContent)).toEqual(["Ctrl", "Shift", "K"]);
    fireEvent.click(document.querySelector('[data-shortcut="scShowHide"]')!);
    fireEvent.keyDown(document.querySelector("input.set-kbd-rec")!, { key: "Escape" });
    expect(document.querySelector("input.set-kbd-rec")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(stored).toHaveLength(1);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });

  // What the tab's heading and the switch's row say of where the keys work.
  const working = { subtitle: "Global keys — they work in any app.", switchSays: "They work in any app, even while the window is closed." };
  it.each([
    {
      name: "says so where the session cannot have them, in English and French",
      answer: ok(false),
      unavailable: true,
      subtitle: "Global keys — in an X11 session, they work in any app.",
      switchSays: null,
    },
    { name: "shows them working where the session has them", answer: ok(true), unavailable: false, ...working },
    { name: "shows them working when the application cannot tell", answer: fail("Command shortcuts_available not found"), unavailable: false, ...working },
  ])("global shortcuts: $name", async ({ answer, unavailable, subtitle, switchSays }) => {
    const stored: Array<Record<string, unknown>> = [];
    const { flush } = await openDialog({ db_get_settings: ok({}), db_set_settings: (args) => (stored.push(args.value as never), ok(null)), refresh_shortcuts: ok(null), shortcuts_available: answer });
    fireEvent.click(screen.getByRole("tab", { name: "Shortcuts" }));
    const notice = document.querySelector('[data-shortcuts="unavailable"]');
    const rows = [...document.querySelectorAll<HTMLElement>("[data-shortcut]")].map((button) => button.closest<HTMLElement>(".set-row")!);
    expect(rows).toHaveLength(3);
    // The switch keeps the stored choice either way; only the rows show whether the keys can work.
    expect(switchOf("hotkeys")).toHaveAttribute("aria-checked", "true");
    for (const row of rows) expect(row.style.opacity).toBe(unavailable ? "0.5" : "1");
    // Nothing says that keys work anywhere where they cannot.
    const heading = screen.getByRole("heading", { name: "Shortcuts" });
    expect(heading.nextElementSibling).toHaveTextContent(subtitle);
    const switchRow = switchOf("hotkeys").closest<HTMLElement>(".set-row")!;
    if (switchSays === null) expect(switchRow).toHaveTextContent(/^Global shortcuts$/);
    else expect(switchRow).toHaveTextContent(switchSays);
    expect(document.body).not.toHaveTextContent(unavailable ? "even while the window is closed" : "in an X11 session");
    if (!unavailable) {
      expect(notice).toBeNull();
      return;
    }
    expect(notice).toHaveTextContent(/^Global shortcuts are not available in this session.*They need an X11 session/);
    // A combination recorded here is kept for a session that has global shortcuts.
    fireEvent.click(document.querySelector('[data-shortcut="scStartFocus"]')!);
    fireEvent.keyDown(document.querySelector("input.set-kbd-rec")!, { key: "K", ctrlKey: true, altKey: true });
    await flush();
    expect(stored.at(-1)).toMatchObject({ scStartFocus: "Ctrl+Alt+K" });
    const { setLanguage } = await import("../i18n");
    await act(async () => setLanguage("fr"));
    try {
      // Read as it is: the matcher would turn the no-break spaces into plain ones.
      expect(document.querySelector('[data-shortcuts="unavailable"]')?.textContent).toMatch(/^Les raccourcis globaux ne sont pas disponibles dans cette session.*gardées\u00a0: .*«\u00a0GNOME sur Xorg\u00a0»/);
      expect(screen.getByRole("heading", { name: "Raccourcis" }).nextElementSibling).toHaveTextContent("Touches globales — dans une session X11, elles marchent dans toutes les applis.");
      expect(switchOf("hotkeys").closest(".set-row")).toHaveTextContent(/^Raccourcis globaux$/);
    } finally {
      await act(async () => setLanguage("en"));
    }
  });

  it("shows the update to come and that it waits for the session", async () => {
    await openDialog({ db_get_settings: ok({}), update_status: ok({ current: "0.3.53", stage: "available", available: "0.3.60", error: null, blocked_by_session: true }) });
    expect(screen.getByText("Update available")).toBeInTheDocument();
    expect(screen.getByText("v0.3.60 installs once your focus session ends.")).toBeInTheDocument();
    expect(screen.getByText("Version 0.3.53")).toBeInTheDocument();
  });

  it("a failed check shows a sentence of the interface's language, never the backend's text; a build without the updater shows the section as unavailable", async () => {
    await openDialog({ db_get_settings: ok({}), update_status: ok({ current: "0.3.53", stage: "idle", available: null, error: null, blocked_by_session: false }), check_for_updates: fail("Error: feed unreachable") });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
      await settle();
    });
    expect(screen.getByText("Check failed")).toBeInTheDocument();
    expect(document.querySelector(".set-update-error")).toHaveTextContent(/^Tallowen could not check for updates\. It will try again later\.$/);
    expect(screen.queryByText(/feed unreachable/)).toBeNull();
    removeDesktop();
    document.body.innerHTML = "";
    await openDialog({ db_get_settings: ok({}) });
    expect(screen.getByText("Updates are not available in this build.")).toBeInTheDocument();
    expect(screen.queryByText("Check failed")).toBeNull();
    expect(screen.getByText("Version 0.3.53")).toBeInTheDocument();
  });

  it("a build without an update key says in French that updates are not set up: no badge, no error, no check button", async () => {
    const { setLanguage } = await import("../i18n");
    setLanguage("fr");
    try {
      await openDialog({ db_get_settings: ok({}), update_status: ok({ current: "0.3.53", stage: "not_set_up", available: null, error: null, blocked_by_session: false }) });
      expect(document.querySelector(".set-update-line")).toHaveTextContent(/^Les mises à jour ne sont pas configurées pour cette version\.$/);
      expect(document.querySelector(".set-update-badge")).toBeNull();
      expect(document.querySelector(".set-update-error")).toBeNull();
      expect(document.querySelector(".set-check")).toBeNull();
      expect(screen.getByText("Version 0.3.53")).toBeInTheDocument();
    } finally {
      setLanguage("en");
    }
  });

  it.each([
    ["Error: the feed answered with status 503", "settings.update_err.check"],
    ["invalid updater public key: the key is not valid base64", "settings.update_err.check"],
    ["Error:   download/verify failed: bad signature", "settings.update_err.download"],
    ["downloaded payload is not a Debian package", "settings.update_err.download"],
    ["installer worker failed: pkexec refused", "settings.update_err.install"],
  ])("the update failure %j reads as %s", async (error, key) => {
    const { updateErrorKey } = await loadSettingsModule();
    expect(updateErrorKey(error)).toBe(key);
  });

  it("an update whose installer failed says so in English and French, with the installer's own words", async () => {
    const failed = { current: "0.3.53", stage: "error", available: "0.3.54", error: "installer failed: exit code 2: dpkg: error: dpkg frontend lock was locked by another process with pid 4242", blocked_by_session: false };
    await openDialog({ db_get_settings: ok({}), update_status: ok(failed) });
    expect(screen.getByText("Update failed")).toBeInTheDocument();
    expect(screen.getByText("The update could not be installed. Tallowen keeps this version and tries again later.")).toBeInTheDocument();
    expect(document.querySelector(".set-update-error")).toHaveTextContent(/^exit code 2: dpkg: error: dpkg frontend lock was locked by another process with pid 4242$/);
    expect(screen.queryByText("Check failed")).toBeNull();

    removeDesktop();
    document.body.innerHTML = "";
    (await import("../i18n")).setLanguage("fr");
    try {
      await openDialog({ db_get_settings: ok({}), update_status: ok(failed) });
      expect(screen.getByText("Échec de la mise à jour")).toBeInTheDocument();
      expect(screen.getByText("La mise à jour n’a pas pu être installée. Tallowen garde cette version et réessaiera plus tard.")).toBeInTheDocument();
    } finally {
      (await import("../i18n")).setLanguage("en");
    }
  });

  it("sign-out waits for the session to end, then confirms through the dialog", async () => {
    const signOut = vi.fn(async () => ({ ok: true, reason: null, unpaired: false }));
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { desktop } = await openDialog({ db_get_settings: ok({}), get_sessions: ok([{ id: 1, active: true, phase: "running" }]) }, signOut);
    fireEvent.click(screen.getByRole("tab", { name: "Account" }));
    expect(screen.getByText("ada@example.org")).toBeInTheDocument();
    const button = document.querySelector<HTMLButtonElement>("button.set-signout")!;
    expect(button).toBeDisabled();
    expect(screen.getByText("You can't sign out while a focus session is running — end the session first.")).toBeInTheDocument();
    desktop.setReply("get_sessions", ok([]));
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    vi.useRealTimers();
    await act(settle);
    expect(button).not.toBeDisabled();
    fireEvent.click(button);
    const dialog = screen.getByRole("alertdialog");
    expect(dialog).toHaveAccessibleName("Log out & unpair this device?");
    expect(document.activeElement).toHaveTextContent("Cancel");
    await act(async () => {
      fireEvent.click(dialog.querySelector("button.ov-signout-confirm")!);
      await settle();
    });
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/this computer could not be removed from your account/)).toBeInTheDocument();
  });
});
