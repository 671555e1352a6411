import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fail, installDesktop, ok, removeDesktop, type Reply } from "../test/fakeDesktop";
import { APP_PALETTE, appFromExecutable, DEFAULT_APP_ICON, idHash, initials, toAppView } from "./installedApps";

/** A fresh copy of the cache module, so each test starts with nothing cached. */
async function freshCache() {
  vi.resetModules();
  return import("./installedApps");
}

afterEach(() => removeDesktop());

describe("app records", () => {
  it("an executable without a record is named from its file name", () => {
    const app = appFromExecutable("my_tool-x.EXE");
    expect(app).toMatchObject({ id: "my_tool-x.EXE", name: "My Tool X", token: "MT", icon: DEFAULT_APP_ICON });
    expect(appFromExecutable("--.exe").name).toBe("--.exe");
  });

  it.each([
    ["Visual Studio Code", "VS"],
    ["steam", "St"],
    ["x", "X"],
    ["   ", "?"],
  ])("initials of %j are %j", (name, token) => {
    expect(initials(name)).toBe(token);
  });

  it("colours come from the palette by the id's signed 32-bit hash", () => {
    // A long id overflows 32 bits; the reference below keeps h in the signed range with BigInt.
    const id = "a-rather-long-executable-name-that-overflows.exe";
    let h = 0n;
    for (const c of id) h = BigInt.asIntN(32, h * 31n + BigInt(c.charCodeAt(0)));
    const index = Number((h < 0n ? -h : h) % 10n);
    expect(idHash(id)).toBe(Number(h < 0n ? -h : h));
    const view = toAppView({ id, name: "Long", path: null, icon: null });
    expect([view.bg, view.fg]).toEqual(APP_PALETTE[index]);
    expect(view.icon).toBe(DEFAULT_APP_ICON);
  });
});

describe("installed-app cache", () => {
  it("loads the list and the device name once, sharing one load between callers", async () => {
    const list = deferred<Reply>();
    const desktop = installDesktop({
      list_installed_apps: () => list.promise,
      get_device_name: ok("ada-laptop"),
    });
    const cache = await freshCache();
    const first = cache.loadInstalledApps();
    const second = cache.loadInstalledApps();
    expect(second).toBe(first);
    list.resolve(ok([{ id: "steam.exe", name: "Steam", path: "/usr/bin/steam", icon: null }, { bogus: true }]));
    const result = await first;
    expect(result).toMatchObject({ live: true, deviceName: "ada-laptop" });
    expect(result.apps!.map((app) => app.id)).toEqual(["steam.exe"]);
    await cache.loadInstalledApps();
    expect(desktop.sent().filter((c) => c.command === "list_installed_apps")).toHaveLength(1);
    expect(cache.installedAppsSnapshot()).toBe(result);
  });

  it("a failing device name is left empty (the screens say this computer); a non-list answer is an empty list", async () => {
    installDesktop({ list_installed_apps: ok({ not: "a list" }), get_device_name: fail("Command get_device_name not found") });
    const cache = await freshCache();
    expect(await cache.loadInstalledApps()).toEqual({ apps: [], live: true, deviceName: "" });
  });

  it("the backend's name for an unnamed computer is left empty too, for the screens' own words", async () => {
    installDesktop({ list_installed_apps: ok([]), get_device_name: ok("This computer") });
    const cache = await freshCache();
    expect(await cache.loadInstalledApps()).toEqual({ apps: [], live: true, deviceName: "" });
  });

  it("a failing list is cached as unavailable and never retried", async () => {
    const desktop = installDesktop({ list_installed_apps: fail("scan failed"), get_device_name: ok("pc") });
    const cache = await freshCache();
    expect(await cache.loadInstalledApps()).toEqual({ apps: null, live: false, deviceName: "" });
    desktop.setReply("list_installed_apps", ok([]));
    await cache.loadInstalledApps();
    expect(desktop.sent().filter((c) => c.command === "list_installed_apps")).toHaveLength(1);
  });

  it("outside the desktop shell nothing loads and nothing is shown as loading", async () => {
    const cache = await freshCache();
    const { result } = renderHook(() => cache.useInstalledApps(true));
    await act(async () => {});
    expect(result.current).toMatchObject({ apps: null, live: false, loading: false, deviceName: "" });
    expect(await cache.pickExecutable()).toBeNull();
  });

  it("the hook shows loading until the list arrives, and loads only when enabled", async () => {
    const list = deferred<Reply>();
    const desktop = installDesktop({ list_installed_apps: () => list.promise, get_device_name: ok("pc") });
    const cache = await freshCache();
    const disabled = renderHook(() => cache.useInstalledApps(false));
    expect(disabled.result.current.loading).toBe(true);
    expect(desktop.sent()).toHaveLength(0);
    const { result } = renderHook(() => cache.useInstalledApps(true));
    await act(async () => list.resolve(ok([{ id: "a.exe", name: "A", path: null, icon: null }])));
    expect(result.current).toMatchObject({ live: true, loading: false, deviceName: "pc" });
    expect(disabled.result.current.apps).toHaveLength(1);
  });

  it("the executable picker gives a record, or null on cancel or failure", async () => {
    const desktop = installDesktop({ pick_exe_file: ok({ id: "game.exe", name: "Game", path: "/opt/game", icon: null }) });
    const cache = await freshCache();
    expect(await cache.pickExecutable()).toMatchObject({ id: "game.exe", name: "Game", token: "Ga" });
    desktop.setReply("pick_exe_file", ok(null));
    expect(await cache.pickExecutable()).toBeNull();
    desktop.setReply("pick_exe_file", fail("dialog failed"));
    expect(await cache.pickExecutable()).toBeNull();
  });
});
