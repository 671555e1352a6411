import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, type Answer } from "../test/fakeDesktop";

const SCOPE = { userId: "u-1", generation: 4 };
const status = ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 4 });

async function load(replies: Record<string, Answer>) {
  const desktop = installDesktop({ auth_status: status, ...replies });
  await loadBridge();
  const submit = await import("./submit");
  const { onboardingStore } = await import("./store");
  return { desktop, submit, store: onboardingStore };
}

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

describe("submission body", () => {
  it("leaves out a blank name, no age and no profile, and sends an identifier not in the registry's form as null", async () => {
    const { submit, store } = await load({});
    const answers = { ...store.getState().answers, displayName: "   ", university: "Somewhere", universityRorId: "https://ror.org/TOOSHORT" };
    const body = submit.submissionBody(answers, "run-1", null);
    expect(body).toEqual({
      clientSubmissionId: "run-1",
      funnelVersion: "desktop_v2",
      university: "Somewhere",
      universityRorId: null,
      selfReportedDailyHours: 6,
      locale: navigator.language,
      clientProjection: { hoursPerYear: 2190, yearsLost: 20, reclaimDaysPerYear: 37 },
    });
  });

  it("carries every answer in the documented key order", async () => {
    const { submit } = await load({});
    const answers = { displayName: " Ada ", age: 20, profile: "postgraduate", university: "Imperial College London", universityRorId: "https://ror.org/041kmwe10", selfReportedDailyHours: 12 };
    const body = submit.submissionBody(answers, "run-2", Date.UTC(2026, 0, 2, 3, 4, 5, 6));
    expect(Object.keys(body)).toEqual(["clientSubmissionId", "funnelVersion", "displayName", "age", "profile", "university", "universityRorId", "selfReportedDailyHours", "locale", "startedAt", "clientProjection"]);
    expect(body).toMatchObject({ displayName: "Ada", universityRorId: "https://ror.org/041kmwe10", startedAt: "2026-01-02T03:04:05.006Z", clientProjection: { hoursPerYear: 4380, yearsLost: 40, reclaimDaysPerYear: 73 } });
    // An identifier without a name is never sent.
    expect(submit.submissionBody({ ...answers, university: null }, "run-2", null).universityRorId).toBeNull();
  });
});

describe("submitAnswers", () => {
  it.each([
    [ok({ kind: "ok", record: { a: 1 } }), { kind: "accepted", record: { a: 1 } }],
    [ok({ kind: "offline" }), { kind: "offline" }],
    [ok({ kind: "ageBelowMinimum", minAge: 18 }), { kind: "ageRefused", minAge: 18 }],
    [ok({ kind: "error", message: "HTTP 500", permanent: false, retryAfterSeconds: 30 }), { kind: "error", message: "HTTP 500", permanent: false, retryAfterSeconds: 30 }],
    [ok({ kind: "strange" }), { kind: "error", message: "", permanent: false, retryAfterSeconds: null }],
    [fail("account_changed"), { kind: "error", message: "account_changed", permanent: false, retryAfterSeconds: null }],
  ])("maps %j", async (reply, outcome) => {
    const { submit, store } = await load({ onboarding_submit: reply });
    store.getState().bindOwner("u-1");
    expect(await submit.submitAnswers(store.getState().answers, "run", null, SCOPE)).toEqual(outcome);
  });

  it("refuses answers of another owner and an account that changed during the send", async () => {
    let generation = 4;
    const { submit, store, desktop } = await load({
      auth_status: () => ok({ authenticated: true, user_id: "u-1", email: "a", generation }),
      onboarding_submit: () => {
        generation = 5;
        return ok({ kind: "ok", record: {} });
      },
    });
    store.getState().bindOwner("u-2");
    expect(await submit.submitAnswers(store.getState().answers, "run", null)).toMatchObject({ kind: "error", message: "onboarding_owner_unknown" });
    expect(desktop.sent().map((c) => c.command)).not.toContain("onboarding_submit");
    store.getState().bindOwner("u-1");
    expect(await submit.submitAnswers(store.getState().answers, "run", null)).toMatchObject({ kind: "error", message: "account_changed" });
    expect(desktop.sent().find((c) => c.command === "onboarding_submit")?.args.expected).toEqual({ userId: "u-1", generation: 4 });
  });
});

describe("background sends", () => {
  it("retry on the service's schedule: 500 waits 60 s, 429 waits its retry-after, then 200 is submitted", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.UTC(2026, 5, 1));
    const replies = [
      ok({ kind: "error", message: "HTTP 500", permanent: false }),
      ok({ kind: "error", message: "HTTP 429", permanent: false, retryAfterSeconds: 120 }),
      ok({ kind: "ok", record: { stored: true } }),
    ];
    const { submit, store, desktop } = await load({ onboarding_submit: () => replies.shift()! });
    const sends = () => desktop.sent().filter((c) => c.command === "onboarding_submit").length;
    store.getState().bindOwner("u-1");
    store.getState().begin();
    store.getState().markPending();

    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(1);
    expect(store.getState().nextRetryAt).toBe(Date.now() + 60_000);

    vi.setSystemTime(Date.now() + 59_000);
    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(1);
    vi.setSystemTime(Date.now() + 1_000);
    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(2);
    expect(store.getState().nextRetryAt).toBe(Date.now() + 120_000);

    vi.setSystemTime(Date.now() + 60_000);
    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(2);
    vi.setSystemTime(Date.now() + 60_000);
    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(3);
    expect(store.getState()).toMatchObject({ submitted: true, pendingPush: false });
    await submit.flushOnboarding(SCOPE);
    expect(sends()).toBe(3);
  });

  it.each([
    [30, 60],
    [200_000, 86_400],
  ])("a retry-after of %i s waits %i s", async (given, waited) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const { submit, store } = await load({ onboarding_submit: ok({ kind: "error", message: "busy", permanent: false, retryAfterSeconds: given }) });
    store.getState().bindOwner("u-1");
    store.getState().begin();
    store.getState().markPending();
    await submit.flushOnboarding(SCOPE);
    expect(store.getState().nextRetryAt).toBe(Date.now() + waited * 1000);
  });

  it.each([
    ["a permanent refusal", ok({ kind: "error", message: "bad", permanent: true })],
    ["an age refusal", ok({ kind: "ageBelowMinimum", minAge: 16 })],
  ])("%s is never sent again", async (_name, reply) => {
    const { submit, store, desktop } = await load({ onboarding_submit: reply });
    store.getState().bindOwner("u-1");
    store.getState().begin();
    store.getState().markPending();
    await submit.flushOnboarding(SCOPE);
    await submit.flushOnboarding(SCOPE);
    expect(store.getState().retryBlocked).toBe(true);
    expect(desktop.sent().filter((c) => c.command === "onboarding_submit")).toHaveLength(1);
  });

  it("two calls for one scope during a send start one send; a run replaced meanwhile voids the outcome", async () => {
    let release!: (reply: ReturnType<typeof ok>) => void;
    const { submit, store, desktop } = await load({ onboarding_submit: () => new Promise((resolve) => (release = resolve)) });
    store.getState().bindOwner("u-1");
    store.getState().begin();
    store.getState().markPending();
    const first = submit.flushOnboarding(SCOPE);
    const second = submit.flushOnboarding(SCOPE);
    expect(second).toBe(first);
    await vi.waitFor(() => expect(desktop.sent().filter((c) => c.command === "onboarding_submit")).toHaveLength(1));
    store.getState().reset();
    store.getState().bindOwner("u-1");
    store.getState().begin();
    release(ok({ kind: "ok", record: {} }));
    await first;
    expect(store.getState().submitted).toBe(false);
  });
});
