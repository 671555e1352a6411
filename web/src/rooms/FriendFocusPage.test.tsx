import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";
import type { RoomStateView } from "./api";
import { member, room, USER, view } from "./testRooms";

const BLOCKLISTS = { blocklists: [{ id: "bl_1", name: "Deep work", appIds: ["steam.exe"], sites: [] }, { id: "bl_2", name: "Empty", appIds: [], sites: [] }], sessions: [] };

async function renderRoom(state: Answer, replies: Record<string, Answer> = {}, path = "/study-room") {
  const desktop = installDesktop({ friend_focus_state: state, auth_profile: ok({ userId: USER, displayName: "Ada Lovelace" }), db_load: ok(BLOCKLISTS), ...replies });
  vi.resetModules();
  const { FriendFocusPage, FriendFocusProvider, FriendFocusBanner } = await import("./index");
  const { AuthContext } = await import("../auth");
  render(
    <AuthContext.Provider value={{ email: "a@b.c", userId: USER, signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined }}>
      <MemoryRouter initialEntries={[path]}>
        <FriendFocusProvider>
          {path === "/study-room" ? <FriendFocusPage /> : null}
          <FriendFocusBanner />
        </FriendFocusProvider>
      </MemoryRouter>
    </AuthContext.Provider>,
  );
  await act(settle);
  await act(settle);
  return desktop;
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const sent = (desktop: ReturnType<typeof installDesktop>, command: string) => desktop.sent().filter((c) => c.command === command).map((c) => c.args);

afterEach(() => {
  removeDesktop();
  vi.useRealTimers();
});

describe("the study room page without a room", () => {
  it.each([
    ["14", false],
    ["780", false],
    ["50.5", false],
    ["", false],
    ["779", true],
    ["15", true],
  ])("a duration of %j enables Create study room: %s", async (duration, enabled) => {
    await renderRoom(ok(view()));
    fireEvent.change(screen.getByTestId("sr-duration"), { target: { value: duration } });
    expect(button("Create study room")).toHaveProperty("disabled", !enabled);
  });

  it("creates with the trimmed names, leaving a blank room name out, and shows the lobby it returns", async () => {
    const created = view({ room: room() });
    const desktop = await renderRoom(ok(view()), { friend_focus_create: ok(created) });
    await waitFor(() => expect(screen.getByTestId("sr-display-name")).toHaveValue("Ada Lovelace"));
    fireEvent.change(screen.getByTestId("sr-room-name"), { target: { value: "   " } });
    fireEvent.change(screen.getByTestId("sr-display-name"), { target: { value: "  Ada  " } });
    fireEvent.click(screen.getByRole("checkbox"));
    expect(screen.getByText("Once the host starts, you cannot leave or stop blocking until the shared timer ends.")).toBeInTheDocument();
    await act(async () => fireEvent.click(button("Create study room")));
    expect(sent(desktop, "friend_focus_create")).toEqual([{ input: { durationMinutes: 50, hardLock: true, displayName: "Ada" } }]);
    expect(screen.getByTestId("sr-invite-code")).toHaveTextContent("F7K9M2Q8");
    expect(screen.getByText("Lobby")).toBeInTheDocument();
  });

  it("normalises the typed code, previews it, and joins only once the room's terms are accepted", async () => {
    const invitation = { code: "F7K9M2Q8", name: null, durationMinutes: 90, hardLock: true, memberCount: 4, capacity: 4 };
    const desktop = await renderRoom(ok(view()), { friend_focus_preview: ok(invitation), friend_focus_join: ok(view({ room: room() })) });
    fireEvent.click(button("Join with a code"));
    fireEvent.change(screen.getByTestId("sr-code"), { target: { value: "f7k-9m 2q8io" } });
    expect(screen.getByTestId("sr-code")).toHaveValue("F7K9M2Q8");
    await act(async () => fireEvent.click(button("Preview room")));
    expect(sent(desktop, "friend_focus_preview")).toEqual([{ code: "F7K9M2Q8" }]);
    expect(screen.getByText("90 minutes · Hard Lock · 4/4 people")).toBeInTheDocument();
    expect(screen.getByText("This room appears full. If you already joined it, you can try to reconnect.")).toBeInTheDocument();
    expect(button("Join study room")).toBeDisabled();
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept Hard Lock/ }));
    await act(async () => fireEvent.click(button("Join study room")));
    expect(sent(desktop, "friend_focus_join")).toEqual([{ input: { code: "F7K9M2Q8", displayName: "Ada Lovelace", acceptedHardLock: true } }]);
  });

  it("after joining and leaving, the form starts afresh: no Join for the room that was left", async () => {
    const invitation = { code: "F7K9M2Q8", name: null, durationMinutes: 50, hardLock: false, memberCount: 1, capacity: 4 };
    const desktop = await renderRoom(ok(view()), {
      friend_focus_preview: ok(invitation),
      friend_focus_join: ok(view({ room: room() })),
      friend_focus_leave: ok(view()),
    });
    fireEvent.click(button("Join with a code"));
    fireEvent.change(screen.getByTestId("sr-code"), { target: { value: "F7K9M2Q8" } });
    await act(async () => fireEvent.click(button("Preview room")));
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept/ }));
    await act(async () => fireEvent.click(button("Join study room")));
    expect(screen.getByTestId("sr-invite-code")).toHaveTextContent("F7K9M2Q8");
    await act(async () => fireEvent.click(button("Leave room")));
    await act(settle);
    expect(sent(desktop, "friend_focus_leave")).toHaveLength(1);
    expect(screen.getByTestId("sr-code")).toHaveValue("");
    expect(screen.queryByRole("button", { name: "Join study room" })).toBeNull();
    expect(button("Preview room")).toBeDisabled();
  });

  it("a join refused because the room started meanwhile drops the preview, so no Join is offered again", async () => {
    const invitation = { code: "F7K9M2Q8", name: null, durationMinutes: 50, hardLock: false, memberCount: 1, capacity: 4 };
    await renderRoom(ok(view()), { friend_focus_preview: ok(invitation), friend_focus_join: fail("room has already started") });
    fireEvent.click(button("Join with a code"));
    fireEvent.change(screen.getByTestId("sr-code"), { target: { value: "F7K9M2Q8" } });
    await act(async () => fireEvent.click(button("Preview room")));
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept/ }));
    await act(async () => fireEvent.click(button("Join study room")));
    await act(settle);
    expect(screen.getByRole("alert")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Join study room" })).toBeNull();
    expect(button("Preview room")).toBeEnabled();
  });

  it("a preview failure shows its sentence, and editing the code clears it", async () => {
    await renderRoom(ok(view()), { friend_focus_preview: fail("Invitation not found or expired") });
    fireEvent.click(button("Join with a code"));
    fireEvent.change(screen.getByTestId("sr-code"), { target: { value: "ABCDEFGH" } });
    await act(async () => fireEvent.click(button("Preview room")));
    expect(screen.getByRole("alert")).toHaveTextContent("This invitation is invalid or expired. Check the code with your friend.");
    fireEvent.change(screen.getByTestId("sr-code"), { target: { value: "ABCDEFG" } });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Preview room")).toBeDisabled();
  });
});

describe("the study room page with a room", () => {
  const lobby = (members: ReturnType<typeof member>[], me: { isHost: boolean; ready: boolean }, fields: Partial<RoomStateView> = {}) =>
    view({ room: room({ members, me }), blocklistId: "bl_1", ...fields });

  it.each([
    ["one member", [member("m1", "Ada", true, { role: "host", isMe: true })]],
    ["a member not ready", [member("m1", "Ada", true, { role: "host", isMe: true }), member("m2", "Bo", false)]],
  ])("with %s Start together stays disabled", async (_case, members) => {
    await renderRoom(ok(lobby(members, { isHost: true, ready: true })));
    expect(button("Start together")).toBeDisabled();
  });

  it.each([
    [[member("m1", "Ada", true, { role: "host", isMe: true })], "50 minutes · Flexible · 1 person"],
    [[member("m1", "Ada", true, { role: "host", isMe: true }), member("m2", "Bo", false)], "50 minutes · Flexible · 2 people"],
  ])("the room card counts its people: %#", async (members, line) => {
    await renderRoom(ok(lobby(members, { isHost: true, ready: true })));
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  it("the ready host of a full ready lobby starts; a member never sees the start button", async () => {
    const members = [member("m1", "Ada", true, { role: "host", isMe: true }), member("m2", "bo", true)];
    const desktop = await renderRoom(ok(lobby(members, { isHost: true, ready: true })), { friend_focus_start: ok(lobby(members, { isHost: true, ready: true })) });
    expect(screen.getByTestId("sr-blocklist")).toHaveValue("bl_1");
    expect(screen.getByTestId("sr-blocklist")).toBeDisabled();
    expect([...screen.getByTestId("sr-blocklist").querySelectorAll("option")].map((o) => o.textContent)).toEqual(["Choose a blocklist", "Deep work"]);
    expect(screen.getByText("B")).toBeInTheDocument();
    await act(async () => fireEvent.click(button("Start together")));
    expect(sent(desktop, "friend_focus_start")).toEqual([{}]);

    cleanup();
    removeDesktop();
    const guest = [member("m1", "Ada", true, { role: "host" }), member("m2", "Bo", false, { isMe: true })];
    await renderRoom(ok(lobby(guest, { isHost: false, ready: false }, { blocklistId: null })));
    expect(screen.queryByRole("button", { name: "Start together" })).toBeNull();
    expect(screen.getByText("The host starts the shared timer when everyone is ready.")).toBeInTheDocument();
    expect(button("I’m ready")).toBeDisabled();
  });

  it("choosing a blocklist and getting ready go through the commands", async () => {
    const members = [member("m1", "Ada", false, { role: "host", isMe: true })];
    const desktop = await renderRoom(ok(lobby(members, { isHost: true, ready: false }, { blocklistId: null })), {
      friend_focus_select_blocklist: ok(lobby(members, { isHost: true, ready: false })),
      friend_focus_ready: ok(lobby([member("m1", "Ada", true, { role: "host", isMe: true })], { isHost: true, ready: true })),
    });
    expect(button("I’m ready")).toBeDisabled();
    await act(async () => fireEvent.change(screen.getByTestId("sr-blocklist"), { target: { value: "bl_1" } }));
    expect(sent(desktop, "friend_focus_select_blocklist")).toEqual([{ blocklistId: "bl_1" }]);
    await act(async () => fireEvent.click(button("I’m ready")));
    expect(sent(desktop, "friend_focus_ready")).toEqual([{ ready: true }]);
    expect(button("Not ready yet")).toBeEnabled();
  });

  it("while Hard Lock holds no leave is offered; once the end passes the timer reads 00:00 and Leave room returns", async () => {
    // The clock and the page's ticks move only when the test moves them: however long loading the page takes, the
    // end is still 3 s away when it shows.
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    const endsAt = new Date(Date.now() + 3_000).toISOString();
    const active = view({
      room: room({ status: "active", hardLock: true, endsAt, startsAt: new Date().toISOString(), members: [member("m1", "Ada", true, { isMe: true, role: "host" })] }),
      blocklistId: "bl_1",
      localSessionId: 1_700_000_000_000,
    });
    await renderRoom(ok(active));
    expect(screen.getByText("Hard Lock stays on until the shared timer ends.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Leave room" })).toBeNull();
    expect(screen.getByText("Desktop focus session running")).toBeInTheDocument();
    expect(screen.getByText("Joined")).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(screen.getByTestId("sr-clock")).toHaveTextContent("00:00");
    expect(screen.getByText("Waiting for session completion to sync.")).toBeInTheDocument();
    expect(button("Leave room")).toBeEnabled();
  });

  it("an end that does not parse shows Syncing timer and keeps the lock", async () => {
    await renderRoom(ok(view({ room: room({ status: "active", hardLock: true, endsAt: "soon" }) })));
    expect(screen.getByTestId("sr-clock")).toHaveTextContent("Syncing timer");
    expect(screen.queryByRole("button", { name: "Leave room" })).toBeNull();
    expect(screen.getByText("Desktop session has not started")).toBeInTheDocument();
  });

  it("an expired lobby says so and refuses getting ready; an ended room offers Close room", async () => {
    await renderRoom(ok(view({ room: room({ expiresAt: new Date(Date.now() - 1_000).toISOString() }), blocklistId: "bl_1" })));
    expect(screen.getByText("This lobby has expired. Leave it and create a new room.")).toBeInTheDocument();
    expect(button("I’m ready")).toBeDisabled();

    cleanup();
    removeDesktop();
    const desktop = await renderRoom(ok(view({ room: room({ status: "ended" }) })), { friend_focus_leave: ok(view()) });
    expect(screen.getByText("This study room has ended. Close it to create or join another room.")).toBeInTheDocument();
    await act(async () => fireEvent.click(button("Close room")));
    expect(sent(desktop, "friend_focus_leave")).toEqual([{}]);
  });

  it("a pending departure locks the page and offers to retry it", async () => {
    const desktop = await renderRoom(ok(view({ pendingLeave: true })), { friend_focus_refresh: ok(view()) });
    expect(screen.getByText(/Your departure is waiting to sync/)).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Enter a study room" })).toBeNull();
    await act(async () => fireEvent.click(button("Retry departure")));
    expect(sent(desktop, "friend_focus_refresh")).toEqual([{}]);
  });
});

describe("blocklists that cannot be read", () => {
  const lobby = (ready: boolean) =>
    view({ room: room({ members: [member("m1", "Ada", ready, { role: "host", isMe: true }), member("m2", "Bo", true)], me: { isHost: true, ready } }), blocklistId: ready ? "bl_1" : null });
  const savedOrPushed = (desktop: ReturnType<typeof installDesktop>) => desktop.sent().filter((c) => c.command.startsWith("db_save_") || c.command === "sync_push");

  it.each([
    ["en", "database disk image is malformed", "Your blocklists couldn’t be read from this computer.", "Try again", "Choose a blocklist"],
    ["fr", "database is locked", "Impossible de lire tes listes de blocage sur cet ordinateur.", "Réessayer", "Choisis une liste de blocage"],
  ])("in %s, a failed read (%s) is said so instead of no usable blocklists, and Try again lists them", async (language, error, said, retry, choose) => {
    window.localStorage.setItem("orvane.lang.v1", language);
    const desktop = await renderRoom(ok(lobby(false)), { db_load: fail(error) });
    expect(screen.getByRole("alert")).toHaveTextContent(said);
    expect(document.querySelector(".sr-setup a[href='/']")).toBeNull();
    expect(screen.getByTestId("sr-blocklist")).toBeDisabled();
    expect(savedOrPushed(desktop)).toEqual([]);

    desktop.setReply("db_load", ok(BLOCKLISTS));
    await act(async () => fireEvent.click(button(retry)));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByTestId("sr-blocklist")).toBeEnabled();
    expect([...screen.getByTestId("sr-blocklist").querySelectorAll("option")].map((o) => o.textContent)).toEqual([choose, "Deep work"]);
    expect(savedOrPushed(desktop)).toEqual([]);
  });

  it("a read that fails later keeps the chosen blocklist, so the ready host can still start", async () => {
    const desktop = await renderRoom(ok(lobby(true)));
    desktop.setReply("db_load", fail("database disk image is malformed"));
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent("Your blocklists couldn’t be read from this computer.");
    expect(screen.getByTestId("sr-blocklist")).toHaveValue("bl_1");
    expect(button("Start together")).toBeEnabled();
    expect(savedOrPushed(desktop)).toEqual([]);
  });
});

describe("the study room banner", () => {
  it("reads Study room lobby · Needs attention on Home when the lobby's last load failed", async () => {
    let calls = 0;
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await renderRoom(() => (++calls === 1 ? ok(view({ room: room() })) : fail("network error")), {}, "/");
    expect(screen.getByTestId("sr-resume")).toHaveTextContent("◉Study room lobbyOpen room →");
    // A landmark of its own, so that a screen reader's tour of the window finds it.
    expect(screen.getByRole("complementary", { name: "Study room" })).toContainElement(screen.getByTestId("sr-resume"));
    await act(() => vi.advanceTimersByTimeAsync(2_100));
    expect(screen.getByTestId("sr-resume")).toHaveTextContent("Study room lobby · Needs attention");
    expect(screen.getByTestId("sr-resume")).toHaveAttribute("href", "/study-room");
  });

  it("is hidden without a room and on the room page itself", async () => {
    await renderRoom(ok(view()), {}, "/");
    expect(screen.queryByTestId("sr-resume")).toBeNull();
    cleanup();
    removeDesktop();
    await renderRoom(ok(view({ room: room({ status: "active", endsAt: new Date(Date.now() + 60_000).toISOString() }) })));
    expect(screen.queryByTestId("sr-resume")).toBeNull();
  });
});
