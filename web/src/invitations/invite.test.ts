import { describe, expect, it } from "vitest";
import { texts } from "./texts";
import { enqueue, formatInviteRemaining, isExpired, joinErrorKind, remainingSeconds, secondsUntilEnd } from "./invite";

const t = (key: string) => (texts.en as Record<string, string>)[key] ?? key;

describe("focus invitation", () => {
  it.each([
    [59, "1 min"],
    [20, "1 min"],
    [89, "1 min"],
    [90, "2 min"],
    [3_540, "59 min"],
    [3_600, "1 h"],
    [5_400, "1 h 30"],
    [7_200, "2 h"],
  ])("%i s remaining reads %s", (seconds, shown) => {
    expect(formatInviteRemaining(seconds, t)).toBe(shown);
  });

  it("remaining time comes from endsAt when it parses, else from remainingSeconds", () => {
    const now = Date.parse("2026-03-01T10:00:00.000Z");
    expect(remainingSeconds({ id: "a", endsAt: "2026-03-01T10:30:00.000Z", remainingSeconds: 5 }, now)).toBe(1_800);
    expect(remainingSeconds({ id: "a", endsAt: "2026-03-01T10:00:29.600+00:00" }, now)).toBe(30);
    expect(remainingSeconds({ id: "a", endsAt: "not a date", remainingSeconds: 42 }, now)).toBe(42);
    expect(remainingSeconds({ id: "a" }, now)).toBe(0);
    expect(isExpired(29)).toBe(true);
    expect(isExpired(30)).toBe(false);
    expect(secondsUntilEnd({ id: "a", endsAt: "2026-03-01T10:00:20.900Z" }, now)).toBe(20);
    expect(secondsUntilEnd({ id: "a" }, now)).toBeNaN();
  });

  it("the same invitation opened twice is queued once, in opening order", () => {
    const first = { id: "i-1" };
    const second = { id: "i-2" };
    const queue = enqueue(enqueue(enqueue([], first), second), { id: "i-1", sessionName: "again" });
    expect(queue.map((invite) => invite.id)).toEqual(["i-1", "i-2"]);
    expect(queue[0]).toBe(first);
  });

  it.each([
    ["locked_in", "joinLocked"],
    ["Error: locked_in", "joinLocked"],
    ["no_targets", "joinEmpty"],
    ["invite_expired", "joinUnavailable"],
    ["This focus has ENDED on the other device.", "joinUnavailable"],
    ["This invitation is no longer pending: it was declined.", "joinUnavailable"],
    ["Invitation not found.", "joinUnavailable"],
    ["network error: connection refused", "joinFailed"],
    ["account_changed", "joinFailed"],
  ])("a join failing with %s shows %s", (error, kind) => {
    expect(joinErrorKind(new Error(error))).toBe(kind);
  });
});
