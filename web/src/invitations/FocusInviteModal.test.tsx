import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";

const USER = { authenticated: true, user_id: "u-1", email: "a@example.com", generation: 3 };
const BLOCKLISTS = [
  { id: "bl_empty001", name: "Empty", count: "0 apps", appIds: [], sites: [] },
  { id: "bl_work0001", name: "Work", count: "1 site", appIds: ["slack.exe"], sites: ["news.example"] },
];

let unmount: (() => void) | null = null;

async function mountModal(replies: Record<string, Answer>) {
  const desktop = installDesktop({ auth_status: ok(USER), db_load: ok({ blocklists: BLOCKLISTS, sessions: [] }), ...replies });
  await loadBridge();
  const { FocusInviteModal } = await import("./FocusInviteModal");
  await act(async () => {
    unmount = render(<FocusInviteModal />).unmount;
  });
  return desktop;
}

const inFuture = (seconds: number) => new Date(Date.now() + seconds * 1000).toISOString();

async function open(invite: Record<string, unknown>) {
  await act(async () => {
    window.dispatchEvent(new CustomEvent("ov:open-focus-invite", { detail: invite }));
    await settle();
  });
  await act(settle);
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
  vi.useRealTimers();
});

// The first test pays for loading the page modules, which takes seconds on a busy machine.
describe("focus invitation modal", { timeout: 20_000 }, () => {
  it("names the device and focus, selects the first usable blocklist and joins until the same end", async () => {
    const endsAt = inFuture(1_800);
    const desktop = await mountModal({
      focus_invite_accept: ok({ id: "fi-1", endsAt, sessionName: "Deep work", hardLock: true }),
      start_session: ok({ id: 1, active: true, phase: "running" }),
      notification_inbox_remove: ok(null),
    });
    await open({ id: "fi-1", endsAt, fromDeviceName: "Laptop", sessionName: "Deep work", hardLock: true });
    expect(screen.getByRole("dialog", { name: "Join focus session" })).toBeInTheDocument();
    expect(screen.getByRole("heading")).toHaveTextContent("Laptop started Deep work");
    expect(screen.getByText(/30 min left · hard lock\. Pick what this computer should block/)).toBeInTheDocument();
    expect((screen.getByRole("radio", { name: /Work/ }) as HTMLInputElement).checked).toBe(true);

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Join focus" }));
      await settle();
    });
    await act(settle);
    const sent = desktop.sent();
    expect(sent.find((c) => c.command === "focus_invite_accept")?.args).toEqual({ id: "fi-1", expected: { userId: "u-1", generation: 3 } });
    const start = sent.find((c) => c.command === "start_session")?.args as { input: Record<string, unknown> };
    expect(start.input).toMatchObject({ name: "Deep work", executables: ["slack.exe"], sites: ["news.example"], hard_lock: true, breaks_on: false });
    // Whole seconds to the accepted end, counted when the session was started.
    const total = start.input.total_seconds as number;
    expect(total).toBeLessThan(1_800);
    expect(total).toBeGreaterThanOrEqual(Math.floor((Date.parse(endsAt) - Date.now()) / 1000));
    expect(sent.find((c) => c.command === "notification_inbox_remove")?.args).toEqual({ owner: "u-1", id: "focus-invite:fi-1" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("an accept that leaves under 30 s starts nothing and says the invitation is gone", async () => {
    const desktop = await mountModal({ focus_invite_accept: ok({ id: "fi-2", endsAt: inFuture(20) }), start_session: ok(null) });
    await open({ id: "fi-2", endsAt: inFuture(600) });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Join focus" }));
      await settle();
    });
    await act(settle);
    expect(desktop.sent().some((c) => c.command === "start_session")).toBe(false);
    expect(screen.getByRole("alert")).toHaveTextContent("This invitation is no longer available.");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("a hard-locked computer keeps the invitation open with the lock text", async () => {
    await mountModal({ focus_invite_accept: ok({ id: "fi-3", endsAt: inFuture(600) }), start_session: fail("locked_in") });
    await open({ id: "fi-3", endsAt: inFuture(600) });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Join focus" }));
      await settle();
    });
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent("This computer is already in a hard lock");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("an expired invitation disables Join; decline removes the notice and shows the next queued one", async () => {
    const desktop = await mountModal({ focus_invite_decline: ok(null), notification_inbox_remove: ok(null) });
    await open({ id: "fi-4", endsAt: inFuture(29), fromDeviceName: "Phone" });
    await open({ id: "fi-5", endsAt: inFuture(900), fromDeviceName: "Tablet" });
    await open({ id: "fi-4", endsAt: inFuture(29) });
    expect(screen.getByText("This focus has already finished on the other device.")).toBeInTheDocument();
    const join = screen.getByRole("button", { name: "Join focus" });
    expect(join).toBeDisabled();
    expect(join).toHaveAttribute("title", "This focus has already finished");

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Decline" }));
      await settle();
    });
    await act(settle);
    expect(desktop.sent().find((c) => c.command === "focus_invite_decline")?.args).toEqual({ id: "fi-4" });
    expect(desktop.sent().find((c) => c.command === "notification_inbox_remove")?.args).toEqual({ owner: "u-1", id: "focus-invite:fi-4" });
    expect(screen.getByRole("heading")).toHaveTextContent("Tablet started a focus");
    fireEvent.keyDown(window, { key: "Escape" });
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(desktop.sent().filter((c) => c.command === "focus_invite_decline")).toHaveLength(1);
  });

  it("a failed decline keeps the invitation with the connection text", async () => {
    await mountModal({ focus_invite_decline: fail("network error: refused") });
    await open({ id: "fi-6", endsAt: inFuture(900) });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Decline" }));
      await settle();
    });
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent("Could not dismiss this invitation.");
  });

  it("without local blocklists it asks for one and Join stays disabled", async () => {
    await mountModal({ db_load: ok({ blocklists: [], sessions: [] }) });
    await open({ id: "fi-7", endsAt: inFuture(900) });
    expect(screen.getByText("No blocklist on this computer yet. Create one first, then join.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Join focus" })).toBeDisabled();
  });
});
