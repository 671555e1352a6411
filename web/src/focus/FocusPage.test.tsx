import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SessionView } from "../bridge";
import { fail, installDesktop, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";
import { sortRead } from "./FocusPager";

const session = (over: Record<string, unknown> = {}): SessionView => ({
  id: 7,
  active: true,
  kind: "manual",
  name: "Writing",
  phase: "running",
  total_seconds: 1800,
  remain_seconds: 1200,
  elapsed_seconds: 600,
  break_remain_seconds: 0,
  hard_lock: false,
  breaks_on: false,
  break_len_seconds: 300,
  break_every_seconds: 3600,
  executables: ["slack.exe"],
  sites: ["a.com", "b.com", "c.com"],
  ...over,
});

async function renderPage(snap: SessionView, replies: Record<string, Answer> = {}) {
  const desktop = installDesktop({ site_blocking_available: ok(true), ...replies });
  vi.resetModules();
  const { FocusPage } = await import("./FocusPage");
  const { FocusSounds } = await import("../sounds");
  const onStopped = vi.fn();
  render(
    <FocusSounds>
      <FocusPage snap={snap} active onStopped={onStopped} />
    </FocusSounds>,
  );
  await act(settle);
  return { desktop, onStopped };
}

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

describe("the focus page", () => {
  it.each([
    ["en", "ends at 16:16"],
    ["fr", "fin à 16\u00a0h\u00a016"],
  ])("in %s says when the session ends as the language writes a time", async (language, said) => {
    window.localStorage.setItem("orvane.lang.v1", language);
    try {
      const end = new Date();
      end.setHours(16, 16, 0, 0);
      await renderPage(session({ kind: "friend_focus", friend_focus_ends_at_ms: end.getTime() }));
      expect(screen.getByTestId("ends-at").textContent).toBe(said);
    } finally {
      window.localStorage.clear();
    }
  });

  it.each([
    // A second of an hour-long session moves the arc a quarter of a pixel: one step, no frames in between.
    [(2 * Math.PI * 146) / 3600, "stroke-dashoffset 1s steps(1, jump-start)"],
    // A second of a one-minute session: fourteen pixels, one frame each.
    [(2 * Math.PI * 146) / 60, "stroke-dashoffset 1s steps(14, jump-start)"],
    // Fifteen minutes added to a twenty-minute session, backwards: at most sixty frames.
    [(-2 * Math.PI * 146 * 15) / 35, "stroke-dashoffset 1s steps(60, jump-start)"],
  ])("the ring moves %f units over a second as %s", async (move, transition) => {
    const { arcTransition } = await import("./FocusPage");
    expect(arcTransition(move)).toBe(transition);
  });

  it("a hard-locked session has no end button; Escape shows the notice, which hides after 5.2 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await renderPage(session({ hard_lock: true }));
    expect(screen.queryByRole("button", { name: "End session" })).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("alertdialog")).toHaveTextContent("Hard lock-in is on");
    act(() => void vi.advanceTimersByTime(5_100));
    expect(screen.queryByRole("alertdialog")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("a study-room session offers no added time, no end and no breaks, and ignores Escape", async () => {
    await renderPage(session({ kind: "friend_focus", breaks_on: true, friend_focus_ends_at_ms: Date.now() + 60_000 }));
    expect(screen.queryByRole("button", { name: "Add time" })).toBeNull();
    expect(screen.queryByRole("button", { name: "End session" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Take a break" })).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("ending asks first, and a refusal for the hard lock shows the notice instead", async () => {
    const { desktop, onStopped } = await renderPage(session({ hard_lock: false }), { stop_session: fail("locked_in") });
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    expect(screen.getByRole("dialog", { name: "End focus early?" })).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button", { name: "End session" }).at(-1)!);
    await act(settle);
    expect(desktop.sent().find((sent) => sent.command === "stop_session")?.args).toEqual({ id: 7 });
    expect(onStopped).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a stopped session is handed back to the pager", async () => {
    const { onStopped } = await renderPage(session(), { stop_session: ok(null) });
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    fireEvent.click(screen.getAllByRole("button", { name: "End session" }).at(-1)!);
    await act(settle);
    expect(onStopped).toHaveBeenCalledWith(7);
  });

  it("warns with the plural when three sites cannot be blocked", async () => {
    await renderPage(session(), { site_blocking_available: ok(false) });
    expect(screen.getByRole("status").textContent).toMatch(/^3 sites won’t be blocked/);
  });

  it("checks the blocker service again while shown: the warning goes once it runs, and the completion tells of the gap", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let running = false;
    const { desktop } = await renderPage(session({ remain_seconds: 10, elapsed_seconds: 1790 }), {
      site_blocking_available: () => ok(running),
      db_stats: ok({ day_streak: 1 }),
      device_list: ok({ devices: [], this_device_id: "me" }),
    });
    const warning = () => screen.queryByText(/sites won’t be blocked/);
    expect(warning()).toBeInTheDocument();
    running = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(4_000)));
    expect(warning()).toBeNull();
    const checks = desktop.sent().filter((c) => c.command === "site_blocking_available").length;
    expect(checks).toBe(2);
    await act(async () => void (await vi.advanceTimersByTimeAsync(6_000)));
    await act(settle);
    expect(screen.getByTestId("completed-total")).toBeInTheDocument();
    expect(screen.getByText("Session done. Some websites weren’t blocked for part of it: the blocker service wasn’t running.")).toBeInTheDocument();
    expect(screen.queryByText("Nice. You stayed locked in the whole time.")).toBeNull();
    // Completed, the page asks no more.
    await act(async () => void (await vi.advanceTimersByTimeAsync(8_000)));
    expect(desktop.sent().filter((c) => c.command === "site_blocking_available").length).toBe(checks + 1);
  });

  it("gives the commands that start the blocker service, each kept whole", async () => {
    await renderPage(session(), { site_blocking_available: ok(false) });
    const warning = screen.getByRole("status");
    expect(warning.textContent).toBe(
      "3 sites won’t be blocked: the blocker service is not running. Start it with sudo systemctl start tallowen-blocker, or where systemd does not run, sudo setsid -f tallowen-blocker-service.",
    );
    const commands = [...warning.querySelectorAll("code")];
    expect(commands.map((code) => code.textContent)).toEqual(["sudo systemctl start tallowen-blocker", "sudo setsid -f tallowen-blocker-service"]);
    for (const code of commands) expect(code.style.whiteSpace).toBe("nowrap");
  });

  it("names both commands in French too", async () => {
    const { texts } = await import("./texts");
    expect(texts.fr["focus.start_blocker"]).toContain("{systemd}");
    expect(texts.fr["focus.start_blocker"]).toContain("{manual}");
  });

  it("adds time at once and sends the minutes", async () => {
    const { desktop } = await renderPage(session(), { add_session_time: ok(session({ total_seconds: 2700, remain_seconds: 2100 })) });
    fireEvent.click(screen.getByRole("button", { name: "Add time" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "+ 15 min" }));
    expect(screen.getByTestId("remaining")).toHaveTextContent("0:35:00");
    await act(settle);
    expect(desktop.sent().find((sent) => sent.command === "add_session_time")?.args).toEqual({ id: 7, minutes: 15 });
  });

  it("Escape closes the add-time menu and then the end dialog, one at a time, and opens nothing else", async () => {
    await renderPage(session());
    fireEvent.click(screen.getByRole("button", { name: "Add time" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "End focus early?" })).toBeInTheDocument();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([false, true])("Escape meant for a popover over the page closes it and leaves the session alone (hard lock %s)", async (hardLock) => {
    await renderPage(session({ hard_lock: hardLock }));
    const { DialogFrame } = await import("../dialog");
    const closePopover = vi.fn();
    render(
      <DialogFrame anchored layer={50} onClose={closePopover} label="Notifications" panelStyle={{}}>
        <button type="button">Clear</button>
      </DialogFrame>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(closePopover).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog", { name: "End focus early?" })).toBeNull();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    // total, remaining, breaks every, the line under the controls
    [180, 170, 3600, null],
    [7200, 6600, 3600, "Next break in 60:00"],
    [3600, 3000, 1800, "Next break in 30:00"],
    [3600, 3000, 3600, null],
  ])("a %i s session with %i s left and breaks every %i s reads %j", async (total, remain, every, line) => {
    await renderPage(session({ breaks_on: true, total_seconds: total, remain_seconds: remain, elapsed_seconds: total - remain, break_every_seconds: every }));
    expect(screen.queryByTestId("next-break")?.textContent ?? null).toBe(line);
    expect(screen.getByRole("button", { name: "Take a break" })).toBeInTheDocument();
  });

  it("carries the focus-sound card and the feature-request pill, which opens the board", async () => {
    await renderPage(session(), { feedback_list: ok({ requests: [] }) });
    expect(screen.getByTestId("focus-sound")).toHaveTextContent("Focus SoundChoose a sound");
    fireEvent.click(screen.getByTitle("Suggest a feature"));
    await act(settle);
    expect(screen.getByRole("dialog")).toHaveTextContent("No ideas yet");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a manual session whose clock reaches 0 shows the completion at once, its own targets counted", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await renderPage(session({ remain_seconds: 1, elapsed_seconds: 1799 }), { db_stats: ok({ day_streak: 4 }), device_list: ok({ devices: [], this_device_id: "me" }) });
    expect(screen.queryByTestId("completed-total")).toBeNull();
    act(() => void vi.advanceTimersByTime(1_000));
    await act(settle);
    expect(screen.getByTestId("completed-total")).toHaveTextContent("30m");
    expect(screen.getByText("Blocked").previousSibling).toHaveTextContent("4");
    expect(screen.getByText("Nice. You stayed locked in the whole time.")).toBeInTheDocument();
  });
});

describe("the completion screen", () => {
  it("is headed by the time and the session's name, and its streak counts the session once the engine recorded it", async () => {
    let recorded = false;
    installDesktop({ db_stats: () => ok({ day_streak: recorded ? 1 : 0 }), device_list: ok({ devices: [], this_device_id: "me" }) });
    vi.resetModules();
    const { CompletionView } = await import("./CompletionView");
    // The page's own clock has finished; the engine still reports the session running, not yet recorded.
    const view = render(<CompletionView snap={session()} name="Writing" totalSec={1800} onBackHome={() => undefined} />);
    await act(settle);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("30m focused on Writing");
    const streak = () => document.querySelector("[data-figure='streak']");
    expect(streak()).toHaveTextContent("0");
    recorded = true;
    view.rerender(<CompletionView snap={session({ phase: "completed", remain_seconds: 0 })} name="Writing" totalSec={1800} onBackHome={() => undefined} />);
    await act(settle);
    expect(streak()).toHaveTextContent("1");
  });
});

describe("the pager's read", () => {
  it("dismisses a session already finished when first seen, and shows one seen running until it is stopped", () => {
    const seen = new Set<number>();
    const first = sortRead([session({ id: 1 }), session({ id: 2, phase: "completed" })], seen);
    expect(first.shown.map((s) => s.id)).toEqual([1]);
    expect(first.dismiss).toEqual([2]);
    const second = sortRead([session({ id: 1, phase: "completed" })], seen);
    expect(second).toEqual({ shown: [session({ id: 1, phase: "completed" })], dismiss: [] });
  });
});

describe("the pager", () => {
  it("shows a pill and a page per running session, dismisses one finished unseen, and reports to its host", async () => {
    // The engine as the pager sees it: a stopped session leaves the list.
    let sessions = [session({ id: 1, name: "One" }), session({ id: 2, name: "", kind: "scheduled" }), session({ id: 3, phase: "completed" })];
    const desktop = installDesktop({
      get_sessions: () => ok(sessions),
      stop_session: (args) => {
        sessions = sessions.filter((each) => each.id !== args.id);
        return ok(null);
      },
      site_blocking_available: ok(true),
    });
    vi.resetModules();
    const { FocusPager } = await import("./FocusPager");
    const { FocusSounds } = await import("../sounds");
    const onActiveChange = vi.fn();
    render(
      <FocusSounds>
        <FocusPager refreshSignal={0} onActiveChange={onActiveChange} />
      </FocusSounds>,
    );
    await act(settle);
    expect(screen.getByRole("button", { name: "Previous session" })).toBeDisabled();
    expect(screen.getByTitle("Start Focus · One")).toBeInTheDocument();
    expect(screen.getByTitle("Scheduled")).toBeInTheDocument();
    expect(document.querySelectorAll("[data-focus-page]")).toHaveLength(2);
    expect(desktop.sent().filter((sent) => sent.command === "stop_session").map((sent) => sent.args)).toEqual([{ id: 3 }]);
    expect(onActiveChange.mock.calls).toEqual([[true]]);

    sessions = [];
    await act(async () => {
      desktop.emit("session-event", { kind: "stopped" });
      await settle();
    });
    expect(document.querySelectorAll("[data-focus-page]")).toHaveLength(0);
    expect(onActiveChange.mock.calls).toEqual([[true], [false]]);
  });
});
