import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fail, installDesktop, ok, removeDesktop, settle, type Answer, type Reply } from "../test/fakeDesktop";
import type { FriendFocusValue } from "./FriendFocusProvider";
import { room, USER, view } from "./testRooms";

let latest: FriendFocusValue | null = null;

async function mountProvider(replies: Record<string, Answer>, userId: string | null = USER) {
  const desktop = installDesktop(replies);
  vi.resetModules();
  const { FriendFocusProvider, useFriendFocus } = await import("./FriendFocusProvider");
  const { AuthContext } = await import("../auth");
  function Probe() {
    latest = useFriendFocus();
    return <span data-testid="error">{latest.error ?? ""}</span>;
  }
  const result = render(
    <AuthContext.Provider value={{ email: null, userId, signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined }}>
      <FriendFocusProvider>
        <Probe />
      </FriendFocusProvider>
    </AuthContext.Provider>,
  );
  return { desktop, result, value: () => latest! };
}

const stateCalls = (desktop: ReturnType<typeof installDesktop>) => desktop.sent().filter((sent) => sent.command === "friend_focus_state").length;

afterEach(() => {
  removeDesktop();
  vi.useRealTimers();
  latest = null;
});

describe("the study-room provider", () => {
  it("starts loading, accepts the account's view and then polls every 2 s until unmounted", async () => {
    vi.useFakeTimers();
    const { desktop, result, value } = await mountProvider({ friend_focus_state: ok(view({ room: room() })) });
    expect(value().loading).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(value()).toMatchObject({ loading: false, busy: false, available: true, error: null });
    expect(value().state?.room?.inviteCode).toBe("F7K9M2Q8");
    expect(stateCalls(desktop)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(stateCalls(desktop)).toBe(3);
    result.unmount();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(stateCalls(desktop)).toBe(3);
  });

  it("a view of another account clears the state and asks to sign in again", async () => {
    let reply: Reply = ok(view({ room: room() }));
    const { desktop, value } = await mountProvider({ friend_focus_state: () => reply });
    await act(settle);
    expect(value().state?.room).not.toBeNull();
    reply = ok(view({ room: room(), accountId: "someone-else" }));
    desktop.setReply("friend_focus_state", () => reply);
    await act(async () => {
      await value().perform(async () => view({ room: room(), accountId: "someone-else" }));
    });
    expect(value().state).toBeNull();
    expect(value().error).toBe("Sign in again to load the study room for this account.");
  });

  it("a failed load shows its sentence until a load succeeds; an engine error in the view shows as well", async () => {
    vi.useFakeTimers();
    const { desktop, value } = await mountProvider({ friend_focus_state: fail("network error: connection refused") });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(value().error).toMatch(/^Could not sync the study room/);
    desktop.setReply("friend_focus_state", ok(view({ room: room(), error: "This PC was not ready when the room started." })));
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(value().error).toBe("This computer was not ready before the room started. Leave this room and join a new lobby.");
    desktop.setReply("friend_focus_state", ok(view({ room: room() })));
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(value().error).toBeNull();
  });

  it("runs one action at a time, drops a load that started before it, and the action's error wins", async () => {
    const load = deferred<Reply>();
    const { desktop, value } = await mountProvider({ friend_focus_state: () => load.promise });
    const action = deferred<Reply>();
    desktop.setReply("friend_focus_ready", () => action.promise);
    const { friendFocusApi } = await import("./api");

    let first!: Promise<boolean>;
    act(() => {
      first = value().perform(() => friendFocusApi.ready(true));
    });
    expect(value().busy).toBe(true);
    let second = true;
    await act(async () => {
      second = await value().perform(() => friendFocusApi.ready(false));
    });
    expect(second).toBe(false);
    expect(desktop.sent().filter((sent) => sent.command === "friend_focus_ready")).toEqual([{ command: "friend_focus_ready", args: { ready: true } }]);

    // The load that was in flight when the action began answers late with an older view: it is dropped.
    load.resolve(ok(view({ room: room({ name: "stale" }) })));
    action.resolve(ok(view({ room: room({ me: { isHost: true, ready: true } }) })));
    await act(async () => {
      expect(await first).toBe(true);
    });
    expect(value().state?.room?.name).toBe("Evening study");
    expect(value().state?.room?.me.ready).toBe(true);
    expect(value()).toMatchObject({ busy: false, loading: false });

    desktop.setReply("friend_focus_start", fail("Only the host can start after everyone is ready (2–4 people)."));
    await act(async () => {
      expect(await value().perform(() => friendFocusApi.start())).toBe(false);
    });
    expect(screen.getByTestId("error")).toHaveTextContent("Only the host can start the shared timer.");
    expect(value().state?.room?.me.ready).toBe(true);
  });

  it("does nothing without a signed-in user, and outside the provider the hook fails", async () => {
    const { desktop, value } = await mountProvider({ friend_focus_state: ok(view()) }, null);
    await act(settle);
    expect(value().loading).toBe(false);
    expect(await value().perform(async () => view())).toBe(false);
    expect(stateCalls(desktop)).toBe(0);

    const { useFriendFocus } = await import("./FriendFocusProvider");
    function Bare() {
      useFriendFocus();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Bare />)).toThrow("FriendFocusProvider is missing");
  });

  it("outside the desktop application nothing loads and every command fails with the native code", async () => {
    removeDesktop();
    vi.resetModules();
    const { friendFocusApi } = await import("./api");
    await expect(friendFocusApi.state()).rejects.toThrow("friend_focus_native_required");
    const { FriendFocusProvider, useFriendFocus } = await import("./FriendFocusProvider");
    const { AuthContext } = await import("../auth");
    function Probe() {
      latest = useFriendFocus();
      return null;
    }
    render(
      <AuthContext.Provider value={{ email: null, userId: USER, signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined }}>
        <FriendFocusProvider>
          <Probe />
        </FriendFocusProvider>
      </AuthContext.Provider>,
    );
    expect(latest).toMatchObject({ available: false, loading: false, state: null });
    expect(await latest!.perform(() => friendFocusApi.refresh())).toBe(false);
  });
});
