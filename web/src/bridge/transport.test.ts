import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, LAUNCH_TOKEN, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";
import { HELD_EVENT_LIMIT, HELD_EVENT_MS } from "./transport";

afterEach(removeDesktop);

describe("desktop detection", () => {
  it.each([
    { name: "token and handler", token: true, handler: true, desktop: true },
    { name: "handler without the token", token: false, handler: true, desktop: false },
    { name: "token without the handler", token: true, handler: false, desktop: false },
  ])("$name", async ({ token, handler, desktop }) => {
    installDesktop();
    if (!token) delete window.__TALLOWEN__;
    if (!handler) delete window.webkit;
    const bridge = await loadBridge();
    expect(bridge.isDesktop).toBe(desktop);
  });
});

describe("the account service on this computer", () => {
  it.each([
    { name: "said by the desktop", flag: true as unknown, handler: true, local: true },
    { name: "said otherwise by the desktop", flag: false as unknown, handler: true, local: false },
    { name: "not said", flag: undefined as unknown, handler: true, local: false },
    { name: "said as text", flag: "true" as unknown, handler: true, local: false },
    { name: "said outside the desktop", flag: true as unknown, handler: false, local: false },
  ])("$name", async ({ flag, handler, local }) => {
    installDesktop({}, flag === undefined ? {} : { localAccountService: flag as boolean });
    if (!handler) delete window.webkit;
    const bridge = await loadBridge();
    expect(bridge.localAccountService).toBe(local);
  });
});

describe("invokeCommand", () => {
  it("posts the command with the launch token and resolves with the value", async () => {
    const desktop = installDesktop({ db_stats: ok({ sessions: 3 }) });
    const bridge = await loadBridge();
    await expect(bridge.invokeCommand("db_stats", { startMs: 1 })).resolves.toEqual({ sessions: 3 });
    expect(desktop.postMessage).toHaveBeenCalledWith({
      token: LAUNCH_TOKEN,
      kind: "invoke",
      command: "db_stats",
      args: { startMs: 1 },
    });
  });

  it.each([
    { name: "a failure answer rejects with its raw text", answer: () => Promise.resolve(JSON.stringify(fail("locked_in"))), text: "locked_in" },
    { name: "a web view rejection becomes its message", answer: () => Promise.reject(new Error("handler gone")), text: "handler gone" },
    { name: "an answer without ok is refused", answer: () => Promise.resolve('{"value":1}'), text: "invalid reply from the desktop application" },
    { name: "an answer that is not JSON text is refused", answer: () => Promise.resolve("ok"), text: "invalid reply from the desktop application" },
    { name: "an answer as a script value is refused", answer: () => Promise.resolve(ok(1)), text: "invalid reply from the desktop application" },
  ])("$name", async ({ answer, text }) => {
    const desktop = installDesktop();
    desktop.postMessage.mockImplementation(answer);
    const bridge = await loadBridge();
    const rejection = await bridge.invokeCommand("get_sessions").catch((error: unknown) => error);
    expect(rejection).toBe(text);
  });

  it("rejects with the front end's own code outside the desktop shell", async () => {
    const bridge = await loadBridge();
    const rejection = await bridge.invokeCommand("auth_status").catch((error: unknown) => error);
    expect(rejection).toBeInstanceOf(Error);
    expect(String(rejection)).toBe("Error: native_unavailable");
  });
});

describe("events", () => {
  it("delivers payloads to every handler of the event until it unsubscribes", async () => {
    installDesktop();
    const bridge = await loadBridge();
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const stopFirst = await bridge.listenEvent("session-event", first);
    await bridge.listenEvent("session-event", second);
    await bridge.listenEvent("update-event", other);

    window.__tallowenEmit?.("session-event", { kind: "killed", killed: [[10, "game.exe"]] });
    stopFirst();
    window.__tallowenEmit?.("session-event", { kind: "redirected", count: 2 });

    expect(first.mock.calls).toEqual([[{ kind: "killed", killed: [[10, "game.exe"]] }]]);
    expect(second.mock.calls).toEqual([[{ kind: "killed", killed: [[10, "game.exe"]] }], [{ kind: "redirected", count: 2 }]]);
    expect(other).not.toHaveBeenCalled();
  });

  it("keeps delivering when one handler throws", async () => {
    installDesktop();
    const bridge = await loadBridge();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const after = vi.fn();
    await bridge.listenEvent("shortcut", () => {
      throw new Error("broken screen");
    });
    await bridge.listenEvent("shortcut", after);
    window.__tallowenEmit?.("shortcut", "start_focus");
    expect(after).toHaveBeenCalledWith("start_focus");
    expect(errors).toHaveBeenCalledOnce();
  });

  it("event wrappers subscribe to their event and give a do-nothing function in the preview", async () => {
    installDesktop();
    const bridge = await loadBridge();
    const handler = vi.fn();
    const stop = await bridge.onShortcut(handler);
    window.__tallowenEmit?.("shortcut", "pause_sounds");
    stop();
    window.__tallowenEmit?.("shortcut", "start_focus");
    expect(handler.mock.calls).toEqual([["pause_sounds"]]);

    removeDesktop();
    const preview = await loadBridge();
    const noop = await preview.onSessionEvent(handler);
    expect(noop()).toBeUndefined();
    expect(window.__tallowenEmit).toBeUndefined();
  });
});

describe("events before the page listens", () => {
  it("hands events that came before the bridge loaded, and before any listener, to the first listener in order", async () => {
    installDesktop();
    window.__tallowenEarlyEvents = [["update-event", { stage: "available" }]];
    const bridge = await loadBridge();
    window.__tallowenEmit?.("update-event", { stage: "downloading" });
    window.__tallowenEmit?.("session-event", { kind: "redirected", count: 1 });
    const updates = vi.fn();
    await bridge.listenEvent("update-event", updates);
    await settle();
    expect(updates.mock.calls).toEqual([[{ stage: "available" }], [{ stage: "downloading" }]]);
    expect(window.__tallowenEarlyEvents).toEqual([]);

    // Handed over once: a second listener only hears what comes next.
    const later = vi.fn();
    await bridge.listenEvent("update-event", later);
    window.__tallowenEmit?.("update-event", { stage: "ready" });
    expect(later.mock.calls).toEqual([[{ stage: "ready" }]]);
    const sessions = vi.fn();
    await bridge.listenEvent("session-event", sessions);
    await settle();
    expect(sessions.mock.calls).toEqual([[{ kind: "redirected", count: 1 }]]);
  });

  it("drops held events after their time and keeps only the newest within the bound", async () => {
    vi.useFakeTimers();
    try {
      installDesktop();
      const bridge = await loadBridge();
      window.__tallowenEmit?.("shortcut", "stale");
      vi.advanceTimersByTime(HELD_EVENT_MS + 1);
      for (let n = 0; n < HELD_EVENT_LIMIT + 5; n += 1) window.__tallowenEmit?.("session-event", n);
      const shortcuts = vi.fn();
      const sessions = vi.fn();
      await bridge.listenEvent("shortcut", shortcuts);
      await bridge.listenEvent("session-event", sessions);
      await vi.runAllTimersAsync();
      expect(shortcuts).not.toHaveBeenCalled();
      expect(sessions.mock.calls.map(([n]) => n)).toEqual(Array.from({ length: HELD_EVENT_LIMIT }, (_, i) => i + 5));
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not hold an event once its listeners have all left", async () => {
    installDesktop();
    const bridge = await loadBridge();
    const first = vi.fn();
    const stop = await bridge.listenEvent("shortcut", first);
    stop();
    window.__tallowenEmit?.("shortcut", "start_focus");
    const second = vi.fn();
    await bridge.listenEvent("shortcut", second);
    await settle();
    expect(first).not.toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
  });
});

describe("window operations and the application version", () => {
  it("post the four granted operations and nothing else", async () => {
    const desktop = installDesktop();
    const bridge = await loadBridge();
    await bridge.closeWindow();
    await bridge.minimizeWindow();
    await bridge.toggleMaximizeWindow();
    await bridge.startWindowDrag();
    await expect(bridge.getAppVersion()).resolves.toBe("0.3.53");
    expect(desktop.postMessage.mock.calls.map(([message]) => message)).toEqual([
      { token: LAUNCH_TOKEN, kind: "window", action: "close" },
      { token: LAUNCH_TOKEN, kind: "window", action: "minimize" },
      { token: LAUNCH_TOKEN, kind: "window", action: "toggle_maximize" },
      { token: LAUNCH_TOKEN, kind: "window", action: "start_dragging" },
      { token: LAUNCH_TOKEN, kind: "app_version" },
    ]);
  });

  it("do nothing in the browser preview", async () => {
    const bridge = await loadBridge();
    await expect(bridge.closeWindow()).resolves.toBeUndefined();
    await expect(bridge.getAppVersion()).resolves.toBeNull();
  });

  it("a refused window operation is only logged", async () => {
    const desktop = installDesktop();
    desktop.postMessage.mockResolvedValue(JSON.stringify(fail("window operation not allowed")));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const bridge = await loadBridge();
    await expect(bridge.minimizeWindow()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[window] minimize failed", "window operation not allowed");
  });
});

describe("signed-out watch", () => {
  const signedIn = (generation: number) =>
    ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation });

  it.each([
    { name: "signed out after the event", status: ok({ authenticated: false }), runs: true },
    { name: "still signed in", status: signedIn(4), runs: false },
  ])("cloud-signed-out: $name", async ({ status, runs }) => {
    installDesktop({ auth_status: status });
    const bridge = await loadBridge();
    const callback = vi.fn();
    bridge.onSignedOut(callback);
    window.__tallowenEmit?.("cloud-signed-out", null);
    await settle();
    expect(callback).toHaveBeenCalledTimes(runs ? 1 : 0);
  });

  it.each([
    { name: "same account and generation", payload: { userId: "u-1", generation: 4 }, runs: true },
    { name: "older generation", payload: { userId: "u-1", generation: 3 }, runs: false },
    { name: "another account", payload: { userId: "u-2", generation: 4 }, runs: false },
    { name: "no payload", payload: null, runs: false },
  ])("email-not-verified: $name", async ({ payload, runs }) => {
    installDesktop({ auth_status: signedIn(4) });
    const bridge = await loadBridge();
    const callback = vi.fn();
    bridge.onEmailNotVerified(callback);
    window.__tallowenEmit?.("email-not-verified", payload);
    await settle();
    expect(callback).toHaveBeenCalledTimes(runs ? 1 : 0);
  });

  it("subscribes once and runs only the latest callback", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false }) });
    const bridge = await loadBridge();
    const replaced = vi.fn();
    const latest = vi.fn();
    bridge.onSignedOut(replaced);
    bridge.onEmailNotVerified(vi.fn());
    bridge.onSignedOut(latest);
    window.__tallowenEmit?.("cloud-signed-out", null);
    await settle();
    expect(replaced).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledOnce();
    expect(desktop.sent()).toEqual([{ command: "auth_status", args: {} }]);
  });

  it("syncPull runs the signed-out callback when the account is gone", async () => {
    installDesktop({ sync_pull: fail("not signed in"), auth_status: ok({ authenticated: false }) });
    const bridge = await loadBridge();
    const callback = vi.fn();
    bridge.onSignedOut(callback);
    await expect(bridge.syncPull({ userId: "u-1", generation: 4 })).resolves.toBeNull();
    expect(callback).toHaveBeenCalledOnce();
  });
});

describe("scopeFromStatus", () => {
  it.each([
    { name: "authenticated", status: { authenticated: true, userId: "u-1", email: null, generation: 2 }, scope: { userId: "u-1", generation: 2 } },
    { name: "not authenticated", status: { authenticated: false, userId: "u-1", email: null, generation: 2 }, scope: null },
    { name: "no user id", status: { authenticated: true, userId: null, email: null, generation: 2 }, scope: null },
    { name: "generation not a number", status: { authenticated: true, userId: "u-1", email: null, generation: "2" }, scope: null },
  ])("$name", async ({ status, scope }) => {
    const bridge = await loadBridge();
    if (scope) expect(bridge.scopeFromStatus(status)).toEqual(scope);
    else expect(() => bridge.scopeFromStatus(status)).toThrow(/^not_authenticated$/);
  });
});

describe("openExternal", () => {
  it("asks the desktop application to open the link", async () => {
    const desktop = installDesktop({ open_url: ok(null) });
    const bridge = await loadBridge();
    await bridge.openExternal("https://orvane.example/terms");
    expect(desktop.sent()).toEqual([{ command: "open_url", args: { url: "https://orvane.example/terms" } }]);
  });

  it.each([
    { url: "https://orvane.example/terms?ref=app", shown: "https://orvane.example" },
    { url: "not a url", shown: "an external link" },
  ])("logs a failure with $shown only", async ({ url, shown }) => {
    installDesktop({ open_url: fail("refused") });
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const bridge = await loadBridge();
    await expect(bridge.openExternal(url)).resolves.toBeUndefined();
    expect(errors).toHaveBeenCalledWith("[open] could not open", shown, "refused");
  });

  it("opens a new browsing context without opener or referrer in the preview", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const bridge = await loadBridge();
    await bridge.openExternal("https://orvane.example/privacy");
    expect(open).toHaveBeenCalledWith("https://orvane.example/privacy", "_blank", "noopener,noreferrer");
  });
});
