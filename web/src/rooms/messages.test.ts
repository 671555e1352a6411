import { describe, expect, it } from "vitest";
import { texts } from "./texts";
import { formatSharedClock, normalizeInviteCode } from "./clock";
import { friendFocusMessage, friendFocusMessageKey } from "./messages";

const FALLBACK =
  "Could not sync the study room. Check your connection and retry. Your local blocking timer is managed by the desktop app.";

// Every row of the table, in its order: an error text holding the fragment gives the sentence.
const ROWS: ReadonlyArray<readonly [string, string]> = [
  ["friend_focus_native_required", "Open the desktop app to use study rooms. Rooms cannot run in the browser preview."],
  ["friend_focus_timer_fixed", "The room has one shared timer. Its duration cannot be changed after it starts."],
  ["friend_focus_active", "Leave your current study room before starting another session."],
  ["friend_focus_pending_leave", "Your departure is still syncing. Reconnect and retry before joining another room."],
  ["friend_focus_account_mismatch", "Sign in again to load the study room for this account."],
  ["friend_focus_blocklist_required", "Choose a desktop blocklist with at least one app or website first."],
  ["friend_focus_not_started", "The room has not started yet. Keep the lobby open until the host starts."],
  ["friend_focus_expired", "The shared timer has ended. Refresh the room to finish this session."],
  ["friend_focus_invalid_timeline", "The room timer could not be verified. Refresh the room before starting."],
  ["no_targets", "Choose a desktop blocklist with at least one app or website first."],
  ["busy", "Finish your current focus session before entering a study room."],
  ["locked_in", "Hard Lock stays active until the shared timer ends."],
  ["room_full", "This room is full. Ask your friend to create another room."],
  ["room_expired", "This invitation has expired. Ask your friend for a new code."],
  ["room_not_found", "This room could not be found. Check the invite code."],
  ["not_all_ready", "Everyone in the room must be ready before it can start."],
  ["active_session", "Finish your current focus session before entering a study room."],
  ["unauthorized", "Sign in again to reconnect to your study room."],
  ["This room is full", "This room is full. Ask your friend to create another room."],
  ["Invitation not found or expired", "This invitation is invalid or expired. Check the code with your friend."],
  ["Everyone must be ready", "Everyone in the room must be ready before it can start."],
  ["Invite at least one friend", "Invite at least one friend before starting the room."],
  ["Only the host", "Only the host can start the shared timer."],
  ["Room not found", "This room is no longer available. Retry sync to update your room."],
  ["room mode changed", "The room mode changed. Preview the invitation again before joining."],
  ["Hard Lock room cannot be left", "Hard Lock stays active until the shared timer ends."],
  ["room has already started", "The shared timer has started. Refresh the room to continue."],
  ["room can no longer start", "This room can no longer start. Leave it and create a new one."],
  [
    "Website blocking is unavailable",
    "Website blocking is unavailable on this computer. Install or repair the Tallowen blocker service, or choose a blocklist containing only apps.",
  ],
  ["This blocklist was removed", "Your selected blocklist was removed. Choose another blocklist before getting ready."],
  ["Choose your private blocklist first", "Choose a desktop blocklist with at least one app or website first."],
  ["Your blocklists are still loading", "Your blocklists are still loading. Open Home, then return to the room."],
  ["Prepare this computer", "Choose your desktop blocklist and mark yourself ready before starting."],
  ["This computer was not prepared", "This computer was not prepared before the room started. Leave this room and join a new lobby."],
  ["This computer was not ready", "This computer was not ready before the room started. Leave this room and join a new lobby."],
  ["Leave or close your current room first", "Leave or close your current study room before creating or joining another one."],
  ["Sign in to focus with friends", "Sign in to create or join a study room."],
  ["Finish your current focus", "Finish your current focus session before entering a study room."],
  ["This invitation has expired", "This invitation has expired. Ask your friend for a new code."],
  ["Choose a blocklist with at least one", "Choose a desktop blocklist with at least one app or website first."],
  ["Choose Not ready", "Choose “Not ready yet” before changing your desktop blocklist."],
  ["Your departure is waiting to sync", "Your departure is still syncing. Reconnect and retry before joining another room."],
  ["Your account changed", "Your account changed. Reopen the study room for this account."],
  ["Saved room belongs to another account", "Sign in again to load the study room for this account."],
  ["Saved room could not be read", "Your saved study room could not be read. Contact support before starting another room."],
  ["Names must be 40 characters", "Use no more than 40 characters for your name and room name."],
  ["Choose a duration between", "Choose a whole number of minutes between 15 and 779."],
  ["Enter the 8-character", "Enter the 8-character invite code from your friend."],
  ["room returned an invalid clock", "The room timer could not be verified. Refresh the room before starting."],
  ["room response could not be read", "This room response is not supported. Update Tallowen and retry."],
  ["room is incompatible", "This room is not supported by this version. Update Tallowen and retry."],
  ["Invalid invitation response", "This invitation response is not supported. Update Tallowen and retry."],
];

describe("study-room messages", () => {
  it.each(ROWS)("a text holding %j reads as its sentence", (fragment, sentence) => {
    expect(friendFocusMessage(`request failed: ${fragment} (status 409)`)).toBe(sentence);
  });

  it("the backend's own sentences reach the row made for them", () => {
    expect(friendFocusMessage("Only the host can start after everyone is ready (2–4 people).")).toBe("Only the host can start the shared timer.");
    expect(friendFocusMessage("Your departure is waiting to sync: The server did not acknowledge this exact departure.")).toBe(
      "Your departure is still syncing. Reconnect and retry before joining another room.",
    );
    expect(friendFocusMessage("Website blocking is unavailable. Start the Tallowen blocker service before getting ready.")).toBe(ROWS[28]![1]);
    expect(friendFocusMessage("A Hard Lock room cannot be left before the shared timer ends.")).toBe("Hard Lock stays active until the shared timer ends.");
  });

  it("the first row found wins, whatever comes later in the text", () => {
    expect(friendFocusMessage("busy: This room is full")).toBe("Finish your current focus session before entering a study room.");
    expect(friendFocusMessage("This room is full; busy")).toBe("Finish your current focus session before entering a study room.");
  });

  it("keeps the sync sentence for failures of the connection alone", () => {
    for (const text of [
      "network error: connection refused",
      "network error: Device or resource busy",
      "error sending request for url (http://localhost/friend-focus/state): timed out",
      "error decoding response body: unexpected end of input",
      "Study-room event read timed out.",
      "HTTP 502",
    ]) {
      expect(friendFocusMessage(text), text).toBe(FALLBACK);
    }
  });

  it("matches case-sensitively and says something unexpected happened for anything else", () => {
    const unexpected = "Something went wrong with the study room on this computer. Retry sync; if it keeps failing, restart Tallowen.";
    expect(friendFocusMessage("BUSY")).toBe(unexpected);
    expect(friendFocusMessage("")).toBe(unexpected);
    expect(friendFocusMessage("HTTP 502 from the proxy")).toBe(unexpected);
  });

  it("reads the message of an Error and of an error-like object", () => {
    expect(friendFocusMessage(new Error("friend_focus_native_required"))).toBe(ROWS[0]![1]);
    expect(friendFocusMessage({ message: "room_full" })).toBe(ROWS[12]![1]);
  });
});

// The failure texts the engine, the account client, the session engine, the account service's study rooms and
// the store can leave as the room's error, read from their sources so that a new text without a row is caught.
const ROOM_SOURCES = import.meta.glob<string>(
  [
    "../../../src/rooms/*.{cpp,hpp}",
    "../../../src/cloud/room_request.hpp",
    "../../../src/cloud/request.cpp",
    "../../../src/session/session.{cpp,hpp}",
    "../../../src/bin/tallowen-account-service/study_rooms.cpp",
    "../../../src/store/database.cpp",
    "../../../src/store/kv.cpp",
  ],
  { query: "?raw", import: "default", eager: true },
);
const LITERAL = String.raw`"((?:[^"\\]|\\.)*)"`;
const FAILURE_PATTERNS = [
  new RegExp(String.raw`fail\(\s*(?:fmt::format\(\s*)?` + LITERAL, "g"),
  new RegExp(String.raw`std::string_view\s+k\w*(?:Text|Refusal)\s*=\s*` + LITERAL, "g"),
  new RegExp(String.raw`error_reply\(\s*\d+,\s*(?:fmt::format\(\s*)?` + LITERAL, "g"),
  new RegExp(String.raw`\.error\s*=\s*fmt::format\(\s*` + LITERAL, "g"),
  new RegExp(String.raw`return\s+"([a-z]+(?:_[a-z]+)+)";`, "g"),
];
// What SQLite itself says for the failures a read or a write of the room can meet.
const SQLITE_TEXTS = [
  "database is locked",
  "database table is locked",
  "disk I/O error",
  "database disk image is malformed",
  "database or disk is full",
  "unable to open database file",
  "attempt to write a readonly database",
  "file is not a database",
  "out of memory",
  "SQL logic error",
  "UNIQUE constraint failed: kv.key",
  "no such table: kv",
  "Invalid column type NULL at index: 0, name: value",
];
// The front end's own codes of the study room and of the bridge it reaches the engine through.
const CLIENT_TEXTS = ["friend_focus_account_mismatch", "friend_focus_native_required", "native_unavailable", "invalid reply from the desktop application"];

function engineFailureTexts(): string[] {
  const found = new Set<string>();
  for (const source of Object.values(ROOM_SOURCES)) {
    for (const pattern of FAILURE_PATTERNS)
      for (const match of source.matchAll(pattern)) {
        // A text ending in a placeholder wraps another failure: it reads as a failure of the store it wraps.
        const text = match[1]!.replace(/\{\}$/, "disk I/O error").replaceAll("{}", "x");
        if (/[A-Za-z]{2}/.test(text)) found.add(text);
      }
  }
  return [...found];
}

const CONNECTION = /^(network error:|error sending request|error decoding response body)|event read timed out/;

describe("every failure the study room can store", () => {
  const engine = engineFailureTexts();

  it("is read from the engine's sources", () => {
    expect(Object.keys(ROOM_SOURCES).length).toBeGreaterThanOrEqual(20);
    for (const anchor of [
      "Another focus started on this computer. Finish it before getting ready again.",
      "Tallowen is updating. Please try again in a moment.",
      "account_not_reconciled",
      "email_not_verified",
      "Room refresh interrupted.",
      "Invalid x.",
      "Saved departure has an invalid membership identity.",
      "local store not open",
      "nul byte found in a string",
    ]) {
      expect(engine).toContain(anchor);
    }
  });

  it.each([...engine, ...SQLITE_TEXTS, ...CLIENT_TEXTS])("%j has a sentence of its own in English and French", (text) => {
    const key = friendFocusMessageKey(text);
    if (CONNECTION.test(text)) {
      expect(key).toBe("rooms.e.fallback");
      return;
    }
    expect(key).not.toBe("rooms.e.fallback");
    expect(key).not.toBe("rooms.e.unexpected");
    expect(texts.en).toHaveProperty(key);
    expect(texts.fr).toHaveProperty(key);
    expect((texts.fr as Record<string, string>)[key]).not.toBe((texts.en as Record<string, string>)[key]);
  });

  it("reads a failure stored under a prefix as the failure", () => {
    expect(friendFocusMessage("store friend_focus.v1.u1: database is locked")).toBe(
      "Another program is holding Tallowen’s data on this computer. Close it, then retry sync.",
    );
    expect(friendFocusMessage("Your departure is waiting to sync: Room refresh interrupted.")).toBe(
      "Your departure is still syncing. Reconnect and retry before joining another room.",
    );
  });
});

describe("invite codes and the shared clock", () => {
  it.each([
    ["f7k-9m 2q8io", "F7K9M2Q8"],
    ["0O1Iabcdefgh", "ABCDEFGH"],
    ["  abcd2345wxyz  ", "ABCD2345"],
    ["ééé", ""],
  ])("%j is kept as %j", (typed, stored) => {
    expect(normalizeInviteCode(typed)).toBe(stored);
  });

  const END = "2026-03-10T12:00:00Z";
  const end = Date.parse(END);
  it.each([
    [end - 309_000, "05:09"],
    [end - (3_600_000 + 309_000), "1:05:09"],
    [end - 1, "00:01"],
    [end - 1_000, "00:01"],
    [end - 1_001, "00:02"],
    [end, "00:00"],
    [end + 60_000, "00:00"],
    [end - 13 * 3_600_000, "13:00:00"],
  ])("at %i the clock reads %s", (now, shown) => {
    expect(formatSharedClock(END, now)).toBe(shown);
  });

  it("an end that does not parse has no clock", () => {
    for (const endsAt of [null, undefined, "", "soon"]) expect(formatSharedClock(endsAt, end)).toBeNull();
  });
});
