import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, fail, installDesktop, loadBridge, ok, removeDesktop, type Reply } from "../test/fakeDesktop";
import { deviceIcon, deviceKind, detailLine, isOnline, lastSeen } from "./deviceStore";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => ({ lastSeenAt: new Date(NOW - ms).toISOString() });
const MIN = 60_000;
const HOUR = 60 * MIN;

afterEach(() => removeDesktop());

describe("device presence", () => {
  it.each([
    [5 * MIN + 59_000, "devices.active_now", undefined, true],
    [6 * MIN, "devices.seen_min", 6, false],
    [59 * MIN, "devices.seen_min", 59, false],
    [60 * MIN, "devices.seen_hour", 1, false],
    [23 * HOUR + 59 * MIN, "devices.seen_hour", 23, false],
    [24 * HOUR, "devices.seen_yesterday", undefined, false],
    [47 * HOUR + 59 * MIN, "devices.seen_yesterday", undefined, false],
    [48 * HOUR, "devices.seen_days", 2, false],
  ])("%i ms ago reads %s %s", (ms, key, n, online) => {
    expect(lastSeen(ago(ms), NOW)).toEqual(n === undefined ? { key } : { key, n });
    expect(isOnline(ago(ms), NOW)).toBe(online);
  });

  it("an unparsable or missing time was never seen and is offline", () => {
    for (const device of [{}, { lastSeenAt: "yesterday-ish" }, { lastSeenAt: 12 as unknown as string }]) {
      expect(lastSeen(device, NOW)).toEqual({ key: "devices.never_seen" });
      expect(isOnline(device, NOW)).toBe(false);
    }
  });

  it("kind from the record, else from the platform in any case", () => {
    expect(deviceKind({ platform: "iPadOS" })).toBe("tablet");
    expect(deviceKind({ platform: "Android" })).toBe("phone");
    expect(deviceKind({ platform: "IOS" })).toBe("phone");
    expect(deviceKind({ platform: "Windows" })).toBe("desktop");
    expect(deviceKind({})).toBe("desktop");
    expect(deviceKind({ kind: "phone", platform: "ipados" })).toBe("phone");
  });

  it("a Linux computer has its own icon; other devices their kind's", () => {
    expect(deviceIcon({ kind: "desktop", platform: "linux" })).toBe("linux");
    expect(deviceIcon({ platform: "Linux" })).toBe("linux");
    expect(deviceIcon({ kind: "desktop", platform: "windows" })).toBe("desktop");
    expect(deviceIcon({ kind: "tablet", platform: "linux" })).toBe("tablet");
    expect(deviceIcon({ platform: "android" })).toBe("phone");
    expect(deviceIcon({})).toBe("desktop");
  });

  it("the detail line joins the non-blank model and system", () => {
    expect(detailLine({ model: "Pixel 8", osVersion: "Android 15" })).toBe("Pixel 8 · Android 15");
    expect(detailLine({ model: "  ", osVersion: "Android 15" })).toBe("Android 15");
    expect(detailLine({})).toBe("");
    // A computer without a firmware model names itself twice: its name is not repeated under it.
    expect(detailLine({ name: "ada-laptop", model: "ADA-LAPTOP ", osVersion: "Debian GNU/Linux 12 (bookworm)" })).toBe("Debian GNU/Linux 12 (bookworm)");
    expect(detailLine({ name: "ada-laptop", model: "ThinkPad X1", osVersion: "Debian GNU/Linux 12 (bookworm)" })).toBe("ThinkPad X1 · Debian GNU/Linux 12 (bookworm)");
  });
});

const status = (userId: string, generation: number): Reply => ok({ authenticated: true, user_id: userId, email: "a@b.c", generation });

async function freshStore() {
  await loadBridge();
  return (await import("./deviceStore")).deviceStore;
}

describe("device store", () => {
  it("a list that arrives after the account changed clears the store", async () => {
    let current = status("u-1", 1);
    const listed = deferred<Reply>();
    installDesktop({ auth_status: () => current, device_list: () => listed.promise });
    const store = await freshStore();
    const refresh = store.getState().refresh();
    await new Promise((r) => setTimeout(r, 0));
    current = status("u-2", 2);
    listed.resolve(ok({ devices: [{ deviceId: "a" }], max: 3, this_device_id: "a" }));
    await refresh;
    expect(store.getState()).toMatchObject({ devices: [], loaded: false, loading: false, thisDeviceId: null });
  });

  it("a failed list marks the store loaded with what it had; a refresh during one is dropped", async () => {
    const desktop = installDesktop({ auth_status: status("u-1", 1), device_list: ok({ devices: [{ deviceId: "a" }], max: 2, this_device_id: "a" }) });
    const store = await freshStore();
    await Promise.all([store.getState().refresh(), store.getState().refresh()]);
    expect(desktop.sent().filter((c) => c.command === "device_list")).toHaveLength(1);
    expect(store.getState()).toMatchObject({ devices: [{ deviceId: "a" }], max: 2, loaded: true });
    desktop.setReply("device_list", fail("network error: refused"));
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ devices: [{ deviceId: "a" }], loaded: true, loading: false });
    store.getState().reset();
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ devices: [], loaded: true });
  });

  it("a refresh after a registration lists again once the refresh already running has ended", async () => {
    const first = deferred<Reply>();
    let lists = 0;
    installDesktop({
      auth_status: status("u-1", 1),
      device_list: () => (++lists === 1 ? first.promise : ok({ devices: [{ deviceId: "phone" }, { deviceId: "desk" }], max: 3, this_device_id: "desk" })),
    });
    const store = await freshStore();
    const running = store.getState().refresh();
    await new Promise((r) => setTimeout(r, 0));
    const after = store.getState().refreshAfterRunning();
    first.resolve(ok({ devices: [{ deviceId: "phone" }], max: 3, this_device_id: "desk" }));
    await Promise.all([running, after]);
    expect(lists).toBe(2);
    expect(store.getState().devices).toHaveLength(2);
  });
});

describe("devices screen", () => {
  it("lists each device with its badge, name and detail, and says so when there is none", async () => {
    const seen = new Date(Date.now() - 2 * MIN).toISOString();
    const desktop = installDesktop({
      auth_status: status("u-1", 1),
      device_list: ok({
        devices: [
          { deviceId: "win-1", name: "DESK-1", kind: "desktop", platform: "linux", model: "DESK-1", osVersion: "Debian 12", lastSeenAt: seen },
          { id: "p-2", name: "", platform: "ios" },
        ],
        max: 3,
        this_device_id: "win-1",
      }),
    });
    await loadBridge();
    const { DevicesScreen } = await import("./DevicesScreen");
    const view = render(<DevicesScreen />);
    const rows = await screen.findAllByTestId("device-row");
    expect(rows).toHaveLength(2);
    expect(rows[0]).toHaveTextContent("DESK-1This device");
    expect(rows[0]).toHaveTextContent(/^Linux computerDESK-1This deviceDebian 12Active now$/);
    expect(rows[0]).toHaveTextContent("Active now");
    expect(rows[1]).toHaveTextContent("Unnamed device");
    expect(rows[1]).toHaveTextContent("Never checked in");
    expect(rows[1]).not.toHaveTextContent("This device");
    expect(rows[1]!.querySelector("[data-kind]")).toHaveAttribute("data-kind", "phone");
    expect(rows[0]!.querySelector("[data-kind]")).toHaveAttribute("data-kind", "linux");
    expect(rows[0]!.querySelector("[data-kind]")).toHaveAccessibleName("Linux computer");
    expect(rows[1]!.querySelector("[data-kind]")).toHaveAccessibleName("Phone");
    view.unmount();

    desktop.setReply("device_list", fail("unauthorized"));
    const { deviceStore } = await import("./deviceStore");
    act(() => deviceStore.getState().reset());
    render(<DevicesScreen />);
    expect(await screen.findByTestId("devices-none")).toBeInTheDocument();
  });
});
