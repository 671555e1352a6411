import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, ok, removeDesktop } from "../test/fakeDesktop";
import type { FocusStartRequest } from "../start/startRequest";

const request: FocusStartRequest = {
  name: "Work",
  totalMin: 0.5,
  breaksOn: false,
  blen: 5,
  bevery: 60,
  hardLock: true,
  appIds: ["slack.exe"],
  sites: ["reddit.com"],
  targetDeviceIds: ["phone-1"],
};

async function load() {
  vi.resetModules();
  return import("./startFocus");
}

afterEach(() => removeDesktop());

describe("the start handler", () => {
  it("builds the input: at least a minute, breaks in seconds, devices to invite", async () => {
    const { startSessionInput } = await load();
    expect(startSessionInput(request)).toEqual({
      name: "Work",
      total_seconds: 60,
      executables: ["slack.exe"],
      sites: ["reddit.com"],
      hard_lock: true,
      breaks_on: false,
      break_len_seconds: 300,
      break_every_seconds: 3600,
      invite_device_ids: ["phone-1"],
    });
    expect(startSessionInput({ ...request, totalMin: 5999 }).total_seconds).toBe(359_940);
  });

  it("starts with the scope of a fresh account status", async () => {
    const desktop = installDesktop({
      auth_status: ok({ authenticated: true, user_id: "u1", generation: 4 }),
      start_session: ok({ id: 1 }),
    });
    const { startFocusSession } = await load();
    expect(await startFocusSession(request)).toBe(true);
    const start = desktop.sent().find((sent) => sent.command === "start_session");
    expect(start?.args.expected).toEqual({ userId: "u1", generation: 4 });
    expect(start?.args.input).toMatchObject({ name: "Work", total_seconds: 60 });
  });

  it.each([
    ["signed out", { authenticated: false, user_id: null }],
    ["no generation", { authenticated: true, user_id: "u1" }],
  ])("does not start when %s", async (_case, status) => {
    const desktop = installDesktop({ auth_status: ok(status), start_session: ok({ id: 1 }) });
    const { startFocusSession } = await load();
    expect(await startFocusSession(request)).toBe(false);
    expect(desktop.sent().some((sent) => sent.command === "start_session")).toBe(false);
  });

  it("ends a refused start in silence", async () => {
    installDesktop({ auth_status: ok({ authenticated: true, user_id: "u1", generation: 1 }), start_session: fail("locked_in") });
    const { startFocusSession } = await load();
    expect(await startFocusSession(request)).toBe(false);
  });
});
