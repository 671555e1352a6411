import { afterEach, describe, expect, it, vi } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";

const KEY = "orvane.funneltrack.v1";
const INFO = { runId: "run-1", withAccount: true, screenTotal: 12 };
const at = (seconds: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, seconds));

async function load(track: Answer) {
  const desktop = installDesktop({ funnel_track: track });
  await loadBridge();
  const funnel = await import("./funnel");
  const sent = () => desktop.sent().filter((c) => c.command === "funnel_track").map((c) => c.args.body as Record<string, unknown>);
  return { funnel, sent };
}

const stored = () => JSON.parse(window.localStorage.getItem(KEY)!);

afterEach(() => removeDesktop());

describe("funnel record", () => {
  it("starts from the greeting, times each step and sends the whole record after each change", async () => {
    const { funnel, sent } = await load(ok(true));
    await funnel.trackFunnelStep("intro", "name", INFO, at(10));
    await funnel.trackFunnelStep("name", "age", { ...INFO, screenTotal: 13 }, at(25));
    await funnel.trackFunnelStep("verify", null, { ...INFO, screenTotal: 13 }, at(40));
    expect(stored()).toMatchObject({
      runId: "run-1",
      startedAt: at(10).toISOString(),
      completedAt: at(40).toISOString(),
      screenTotal: 13,
      seq: 3,
      dirty: false,
      steps: [
        { step: "intro", enteredAt: null, leftAt: at(10).toISOString(), ms: null },
        { step: "name", enteredAt: at(10).toISOString(), leftAt: at(25).toISOString(), ms: 15_000 },
        { step: "age", enteredAt: at(25).toISOString(), leftAt: at(40).toISOString(), ms: 15_000 },
      ],
    });
    expect(sent().map((body) => body.seq)).toEqual([1, 2, 3]);
    expect(sent()[2]).toMatchObject({ runId: "run-1", funnelVersion: "desktop_v2", withAccount: true, screenTotal: 13, lastStep: "age", completedAt: at(40).toISOString() });
  });

  it("a page start with nothing to send leaves the next change free to send", async () => {
    const { funnel, sent } = await load(ok(true));
    await funnel.resumeFunnel();
    await funnel.trackFunnelStep("intro", "name", INFO, at(1));
    expect(sent()).toEqual([expect.objectContaining({ runId: "run-1", seq: 1 })]);
    expect(stored().dirty).toBe(false);
  });

  it("records nothing for a run it did not see start, nor without a run", async () => {
    const { funnel, sent } = await load(ok(true));
    await funnel.trackFunnelStep("verify", null, INFO, at(1));
    await funnel.trackFunnelStep("intro", "name", { ...INFO, runId: null }, at(1));
    expect(window.localStorage.getItem(KEY)).toBeNull();
    expect(sent()).toEqual([]);
  });

  it("the 61st change moves the last step's leaving time but appends nothing", async () => {
    const { funnel } = await load(ok(true));
    await funnel.trackFunnelStep("intro", "s1", INFO, at(0));
    for (let i = 1; i <= 60; i += 1) await funnel.trackFunnelStep(`s${i}`, `s${i + 1}`, INFO, at(i));
    const record = stored();
    expect(record.steps).toHaveLength(60);
    expect(record.steps[59]).toMatchObject({ step: "s59", leftAt: at(59).toISOString(), ms: 1000 });
    expect(record.seq).toBe(61);
  });

  it("a failed send leaves the record dirty, and resumeFunnel sends it at the next page start", async () => {
    const first = await load(ok(false));
    await first.funnel.trackFunnelStep("intro", "name", INFO, at(0));
    expect(stored()).toMatchObject({ dirty: true, seq: 1 });

    const next = await load(ok(true));
    await next.funnel.resumeFunnel();
    expect(next.sent()).toEqual([expect.objectContaining({ runId: "run-1", seq: 1, lastStep: "name" })]);
    expect(stored().dirty).toBe(false);
    await next.funnel.resumeFunnel();
    expect(next.sent()).toHaveLength(1);
  });

  it("a stored value that is not a record is ignored; a seq that is not a number reads as 0", async () => {
    window.localStorage.setItem(KEY, JSON.stringify({ runId: 7, startedAt: "x", steps: [] }));
    const broken = await load(ok(true));
    await broken.funnel.resumeFunnel();
    expect(broken.sent()).toEqual([]);

    window.localStorage.setItem(KEY, JSON.stringify({ runId: "r", startedAt: "x", steps: [], seq: "many", dirty: true }));
    const odd = await load(ok(true));
    await odd.funnel.resumeFunnel();
    expect(odd.sent()).toEqual([expect.objectContaining({ runId: "r", seq: 0 })]);
  });

  it("a change during a slow send is sent once more with its newer seq, and only that marks the record delivered", async () => {
    const releases: Array<(reply: ReturnType<typeof ok>) => void> = [];
    const { funnel, sent } = await load(() => new Promise((resolve) => releases.push(resolve)));
    const first = funnel.trackFunnelStep("intro", "name", INFO, at(0));
    void funnel.trackFunnelStep("name", "age", INFO, at(5));
    await vi.waitFor(() => expect(releases).toHaveLength(1));
    releases[0]!(ok(true));
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    expect(stored()).toMatchObject({ seq: 2, dirty: true });
    releases[1]!(ok(true));
    await first;
    await settle();
    expect(sent().map((body) => body.seq)).toEqual([1, 2]);
    expect(stored()).toMatchObject({ seq: 2, dirty: false });
  });
});
