import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

const scope = { userId: "u-1", generation: 3 };

async function loadData() {
  await loadBridge();
  return import("./localData");
}

function desktopWithData() {
  return installDesktop({
    db_load: ok({ blocklists: [{ id: "b" }], sessions: "nope" }),
    db_load_schedules: ok({ schedules: [{ day: 1 }], active: true }),
    db_save_blocklists: ok(null),
    sync_base: ok({ blocklists: [], sessions: [], schedules: [], revision: 2 }),
    sync_push: ok({ revision: 3 }),
  });
}

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

describe("write scope", () => {
  it("refuses a save before the gate armed the scope, and sends nothing", async () => {
    const desktop = desktopWithData();
    const data = await loadData();
    await expect(data.scopedInvoke("db_save_blocklists", { value: [] })).rejects.toThrow("account_not_reconciled");
    await expect(data.scopedInvoke("db_clear_schedule_override")).rejects.toThrow("account_not_reconciled");
    await data.saveBlocklists([{ id: "x" }]);
    data.schedulePush();
    await settle();
    expect(desktop.sent()).toEqual([]);
  });

  it("adds a copy of the scope to writes only, and drops it again when paused", async () => {
    const desktop = desktopWithData();
    const data = await loadData();
    data.armPush(scope);
    await data.saveBlocklists([{ id: "x" }]);
    await data.loadLocalData();
    expect(desktop.sent()).toEqual([
      { command: "db_save_blocklists", args: { value: [{ id: "x" }], expected: scope } },
      { command: "db_load", args: {} },
    ]);
    data.pausePush(true);
    await expect(data.scopedInvoke("db_save_sessions", { value: [] })).rejects.toThrow("account_not_reconciled");
  });
});

describe("account push", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("three saves within a second push once, 1.5 s after the last", async () => {
    const desktop = desktopWithData();
    const data = await loadData();
    data.armPush(scope);
    for (let i = 0; i < 3; i += 1) {
      data.schedulePush();
      await vi.advanceTimersByTimeAsync(400);
    }
    expect(desktop.sent().filter((c) => c.command === "sync_push")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1_099);
    expect(desktop.sent().filter((c) => c.command === "sync_push")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const pushes = desktop.sent().filter((c) => c.command === "sync_push");
    expect(pushes).toEqual([
      { command: "sync_push", args: { expected: scope, blocklists: [{ id: "b" }], sessions: [], schedules: [{ day: 1 }], revision: 2 } },
    ]);
  });

  it("a sign-out while the timer runs sends no push", async () => {
    const desktop = desktopWithData();
    const data = await loadData();
    data.armPush(scope);
    data.schedulePush();
    data.pausePush(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(desktop.sent()).toEqual([]);
  });

  it("a push whose reads finish after a pause is dropped", async () => {
    let release: (() => void) | null = null;
    const desktop = desktopWithData();
    desktop.setReply("db_load", () => new Promise((done) => (release = () => done(ok({ blocklists: [], sessions: [] })))));
    const data = await loadData();
    data.armPush(scope);
    const pushing = data.pushNow();
    await vi.advanceTimersByTimeAsync(0);
    data.pausePush(true);
    release!();
    await pushing;
    expect(desktop.sent().filter((c) => c.command === "sync_push")).toEqual([]);
  });
});

describe("a push over a store that cannot be read", () => {
  it.each([
    ["db_load", "database disk image is malformed"],
    ["db_load_schedules", "database is locked"],
  ])("%s failing (%s) sends nothing, logged once, until the store reads again", async (command, error) => {
    const desktop = desktopWithData();
    desktop.setReply(command, fail(error));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const data = await loadData();
    data.armPush(scope);
    await data.pushNow();
    await data.pushNow();
    expect(desktop.sent().filter((c) => c.command === "sync_push")).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]!.slice(1))).toContain(error);

    desktop.setReply(command, command === "db_load" ? ok({ blocklists: [{ id: "b" }], sessions: [] }) : ok({ schedules: [{ day: 1 }], active: true }));
    await data.pushNow();
    expect(desktop.sent().filter((c) => c.command === "sync_push")).toEqual([
      { command: "sync_push", args: { expected: scope, blocklists: [{ id: "b" }], sessions: [], schedules: [{ day: 1 }], revision: 2 } },
    ]);
    warn.mockRestore();
  });
});

describe("sync with the account's copy", () => {
  const base = { blocklists: [{ id: "deep", sites: ["a.example.com"] }], sessions: [], schedules: [], revision: 2 };
  const mine = [{ id: "deep", sites: ["a.example.com", "news.example.com"] }];
  const theirs = { ...base, blocklists: [base.blocklists[0], { id: "reading", sites: [] }], revision: 3 };

  function syncDesktop(blocklists: unknown[]) {
    return installDesktop({
      db_load: ok({ blocklists, sessions: [] }),
      db_load_schedules: ok({ schedules: [], active: true }),
      sync_base: ok(base),
      sync_pull: ok(theirs),
      sync_adopt: ok(null),
      sync_push: ok({ revision: 4 }),
    });
  }
  const calls = (desktop: ReturnType<typeof installDesktop>, command: string) =>
    desktop.sent().filter((call) => call.command === command).map((call) => call.args);

  it("a push refused for an older revision pulls, merges both sides and pushes again on the new revision", async () => {
    const desktop = syncDesktop(mine);
    let pushes = 0;
    desktop.setReply("sync_push", () => (++pushes === 1 ? fail("revision_conflict") : ok({ revision: 4 })));
    const data = await loadData();
    const merged = vi.fn();
    data.onAccountDataMerged(merged);
    data.armPush(scope);
    await data.pushNow();
    const both = [{ id: "deep", sites: ["a.example.com", "news.example.com"] }, { id: "reading", sites: [] }];
    expect(calls(desktop, "sync_adopt")).toEqual([
      {
        expected: scope,
        seen: { blocklists: mine, sessions: [], schedules: [] },
        merged: { blocklists: both, sessions: [], schedules: [] },
        snapshot: theirs,
      },
    ]);
    expect(calls(desktop, "sync_push")).toEqual([
      { expected: scope, blocklists: mine, sessions: [], schedules: [], revision: 2 },
      { expected: scope, blocklists: both, sessions: [], schedules: [], revision: 3 },
    ]);
    expect(merged).toHaveBeenCalledTimes(1);
  });

  it("a pull that brings another device's list adopts it, tells the screens once and pushes nothing back", async () => {
    const desktop = syncDesktop(base.blocklists);
    const data = await loadData();
    const merged = vi.fn();
    data.onAccountDataMerged(merged);
    data.armPush(scope);
    await data.syncNow({ pull: true });
    expect(calls(desktop, "sync_adopt").map((args) => args.merged)).toEqual([{ blocklists: theirs.blocklists, sessions: [], schedules: [] }]);
    expect(calls(desktop, "sync_push")).toEqual([]);
    expect(merged).toHaveBeenCalledTimes(1);
  });

  it("a pull with nothing new writes nothing and pushes nothing", async () => {
    const desktop = syncDesktop(base.blocklists);
    desktop.setReply("sync_pull", ok(base));
    const data = await loadData();
    data.armPush(scope);
    await data.syncNow({ pull: true });
    expect(desktop.sent().map((call) => call.command).sort()).toEqual(["db_load", "db_load_schedules", "sync_base", "sync_pull"]);
  });

  it("a save between the read and the merge is merged in before anything is stored", async () => {
    const desktop = syncDesktop(base.blocklists);
    let reads = 0;
    desktop.setReply("db_load", () => ok({ blocklists: ++reads === 1 ? base.blocklists : mine, sessions: [] }));
    desktop.setReply("sync_adopt", () => (reads === 1 ? fail("local_changed") : ok(null)));
    const data = await loadData();
    data.armPush(scope);
    await data.syncNow({ pull: true });
    const adopted = calls(desktop, "sync_adopt");
    expect(adopted).toHaveLength(2);
    expect(adopted[1]!.seen).toEqual({ blocklists: mine, sessions: [], schedules: [] });
    expect(calls(desktop, "sync_push").map((args) => [args.blocklists, args.revision])).toEqual([
      [[mine[0], theirs.blocklists[1]], 3],
    ]);
  });

  it("without a synced copy, the account's copy is pulled before anything is pushed", async () => {
    const desktop = syncDesktop(mine);
    desktop.setReply("sync_base", ok(null));
    const data = await loadData();
    data.armPush(scope);
    await data.pushNow();
    expect(desktop.sent().findIndex((call) => call.command === "sync_pull")).toBeLessThan(
      desktop.sent().findIndex((call) => call.command === "sync_push"),
    );
    expect(calls(desktop, "sync_push").map((args) => args.revision)).toEqual([3]);
  });
});

describe("reads", () => {
  it("normalises the schedules answer", async () => {
    installDesktop({ db_load_schedules: ok({ schedules: null, active: 0, todayOverride: { date: "2026-03-05" } }) });
    const data = await loadData();
    await expect(data.loadSchedules()).resolves.toEqual({ schedules: [], active: true, todayOverride: null });
  });

  it("a failed read gives no data rather than empty lists", async () => {
    installDesktop({});
    const data = await loadData();
    await expect(data.loadLocalData()).resolves.toBeNull();
    await expect(data.loadSchedules()).resolves.toBeNull();
    await expect(data.loadBlocklistSummaries()).resolves.toBeNull();
  });

  it("outside the desktop shell reads local storage, a bare array as the events", async () => {
    window.localStorage.setItem("orvane.schedules.v1", JSON.stringify([{ day: 2 }]));
    window.localStorage.setItem("orvane.blocklists.v1", "{}");
    const data = await loadData();
    await expect(data.loadSchedules()).resolves.toEqual({ schedules: [{ day: 2 }], active: true, todayOverride: null });
    await expect(data.loadLocalData()).resolves.toEqual({ blocklists: [], sessions: [] });
  });

  it("outside the desktop shell summarises the stored blocklists as the desktop store does", async () => {
    const stored = [
      { id: "b1", name: "Social", bg: "#fde", fg: "#a33", color: "pink", label: "S", count: "2 sites blocked", apps: [{ label: "R" }], appIds: ["steam.exe"], sites: ["a.com", "b.com"] },
      { name: "No id", sites: [] },
      { id: 7, name: ["x"], appIds: "steam.exe", sites: { a: 1 } },
      "text",
      null,
    ];
    window.localStorage.setItem("orvane.blocklists.v1", JSON.stringify(stored));
    const data = await loadData();
    await expect(data.loadBlocklistSummaries()).resolves.toEqual([
      { id: "b1", name: "Social", bg: "#fde", fg: "#a33", color: "pink", label: "S", count: "2 sites blocked", appCount: 1, siteCount: 2 },
      { name: "No id", siteCount: 0 },
      {},
    ]);
  });

  it("dates and today's titles are local", async () => {
    const data = await loadData();
    expect(data.todayKey(new Date(2026, 2, 5, 23, 59))).toBe("2026-03-05");
    const thursday = new Date(2026, 2, 5);
    expect(data.todaysScheduleTitles([{ day: 4, title: "  Deep work " }, { day: 4, title: " " }, { day: 1, title: "x" }], thursday)).toEqual(["Deep work", "Focus"]);
    expect(data.todaysScheduleTitles("nope", thursday)).toEqual([]);
  });
});
