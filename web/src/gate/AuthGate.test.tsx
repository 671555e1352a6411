import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Answer, type Reply } from "../test/fakeDesktop";

const signedIn = (generation = 1) => ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation });
const signedOutStatus = ok({ authenticated: false, user_id: null, email: null, generation: 2 });

function account(overrides: Record<string, Answer> = {}) {
  return installDesktop({
    auth_status: signedIn(),
    sync_pull: ok({ blocklists: [], sessions: [], schedules: [], revision: 0 }),
    apply_account_snapshot: ok(false),
    // Stored presets: the home screen adopts them as they are and pushes nothing of its own.
    db_load: ok({ blocklists: [], sessions: [{ title: "Stored", category: "Work" }] }),
    db_load_schedules: ok({ schedules: [], active: true }),
    sync_base: ok({ blocklists: [], sessions: [], schedules: [], revision: 0 }),
    sync_adopt: ok(null),
    sync_push: ok({ revision: 1 }),
    register_device_cmd: ok(null),
    get_sessions: ok([]),
    notification_inbox_list: ok([]),
    db_get_settings: ok({ sound: "bell" }),
    ...overrides,
  });
}

let unmount: (() => void) | null = null;

// The screens the page imports only once it shows them, and in the background after its first screen. A test
// loads their code first, into the fresh copy of the modules the page then uses: its waits cover the page's own
// work, not the first compile of that code, which a busy machine stretches for seconds.
async function loadLazyScreens(): Promise<void> {
  await Promise.all([
    import("../SignedInApp"),
    import("../shell/AppShell"),
    import("../home/HomeScreen"),
    import("../screens/ProfileScreen"),
    import("../devices/DevicesScreen"),
    import("../insights/InsightsPage"),
    import("../rooms/FriendFocusPage"),
    import("../schedules/SchedulesScreen"),
    import("../auth/SignInScreen"),
  ]);
}

async function startApp() {
  await loadBridge();
  await loadLazyScreens();
  const { App } = await import("../App");
  const store = await import("../onboarding/store");
  await act(async () => {
    unmount = render(<App />).unmount;
  });
  return store;
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
  window.location.hash = "";
});

describe("gate", () => {
  it("reaches the signed-in layout after reconciling and pushes the local data once", async () => {
    const desktop = account();
    await startApp();
    expect(await screen.findByRole("button", { name: "Notifications" })).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "Home" })).toBeInTheDocument();
    expect(screen.getByTestId("sidebar-email")).toHaveTextContent("ada@example.org");
    await settle();
    // The page also tells the backend its language once it has started, asks for the desktop's language and for
    // the window problems beside the sign-in, in no fixed order with it; the gate's own sequence is the rest.
    const commands = desktop
      .sent()
      .map((c) => c.command)
      .filter((c) => c !== "set_interface_language" && c !== "storage_notices" && c !== "desktop_language");
    expect(commands.slice(0, 3)).toEqual(["auth_status", "sync_pull", "apply_account_snapshot"]);
    expect(desktop.sent().filter((c) => c.command === "set_interface_language").map((c) => c.args)).toEqual([{ language: "en" }]);
    expect(commands.filter((c) => c === "sync_push")).toHaveLength(1);
    expect(desktop.sent().find((c) => c.command === "sync_pull")?.args).toEqual({ expected: { userId: "u-1", generation: 1 } });
  });

  it("shows the load error with Retry when the snapshot cannot be applied, and Retry loads again", async () => {
    const desktop = account({ sync_pull: fail("HTTP 500"), apply_account_snapshot: fail("account_snapshot_unavailable") });
    await startApp();
    expect(await screen.findByText("Your account data could not be loaded.")).toBeInTheDocument();
    desktop.setReply("sync_pull", ok({ blocklists: [{ id: "b" }], sessions: [], schedules: [], revision: 2 }));
    desktop.setReply("apply_account_snapshot", ok(false));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("button", { name: "Notifications" })).toBeInTheDocument();
  });

  it("a reconciliation that resumes after a sign-out changes nothing and arms no push", async () => {
    const pull = deferred<Reply>();
    const desktop = account({ sync_pull: () => pull.promise });
    await startApp();
    await settle();
    // The backend signs the account out while the pull is in flight.
    desktop.setReply("auth_status", signedOutStatus);
    await act(async () => {
      desktop.emit("cloud-signed-out", "token revoked");
      await settle();
    });
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    await act(async () => {
      pull.resolve(ok({ blocklists: [], sessions: [], schedules: [], revision: 0 }));
      await settle();
    });
    expect(screen.getByRole("button", { name: "Sign in" })).toBeInTheDocument();
    const commands = desktop.sent().map((c) => c.command);
    expect(commands).not.toContain("apply_account_snapshot");
    expect(commands).not.toContain("sync_push");
  });

  it("cloud-signed-out while a session runs keeps the main screens and shows the banner", async () => {
    const desktop = account({ get_sessions: ok([{ id: 1, active: true, phase: "focus" }]) });
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    desktop.setReply("auth_status", signedOutStatus);
    await act(async () => {
      desktop.emit("cloud-signed-out", "expired");
      await settle();
    });
    expect(await screen.findByText("You can't sign out while a focus session is running — end the session first.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Notifications" })).toBeInTheDocument();
  });

  it("a deletion keeps its dialog up to say the account is gone, though the backend signed it out; closing it shows sign-in", async () => {
    const desktop = account({ account_deletion_preview: ok({ schedules: 0, devices: 1 }), auth_logout: ok(null) });
    // The backend deletes the account, then signs this computer out and says so.
    desktop.setReply("account_delete", () => {
      desktop.setReply("auth_status", signedOutStatus);
      desktop.emit("cloud-signed-out", "account deleted by user");
      return ok(null);
    });
    window.location.hash = "#/profile";
    await startApp();
    fireEvent.click(await screen.findByTestId("delete-account"));
    fireEvent.change(screen.getByLabelText("Type DELETE to confirm"), { target: { value: "DELETE" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("delacct-confirm"));
      await settle();
    });
    await act(settle);
    expect(await screen.findByTestId("delacct-done")).toHaveTextContent("Your account has been deleted.");
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Continue to sign-in" }));
      await settle();
    });
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(screen.queryByText("This account was deleted from another device.")).toBeNull();
  });

  it("an account deleted from another device says so on the sign-in screen, until someone signs in", async () => {
    const desktop = account();
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    desktop.setReply("auth_status", signedOutStatus);
    await act(async () => {
      desktop.emit("cloud-signed-out", "account deleted");
      await settle();
    });
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("This account was deleted from another device.");
  });

  it("an account deleted from another device during a session says so in the banner and keeps the session's screens", async () => {
    const desktop = account({ get_sessions: ok([{ id: 1, active: true, phase: "focus" }]) });
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    desktop.setReply("auth_status", signedOutStatus);
    await act(async () => {
      desktop.emit("cloud-signed-out", "account deleted");
      await settle();
    });
    expect(await screen.findByText("This account was deleted from another device.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Notifications" })).toBeInTheDocument();
  });

  it("showing the window pulls the account's copy; another device's list comes in, is said once and shown", async () => {
    const desktop = account({ db_load: ok({ blocklists: [], sessions: [{ title: "Stored", category: "Work" }] }) });
    desktop.setReply("sync_base", ok({ blocklists: [], sessions: [{ title: "Stored", category: "Work" }], schedules: [], revision: 1 }));
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    await act(settle);
    const reading = { id: "bl_reading", name: "Reading", sites: ["news.example.com"], appIds: [], apps: [], color: "blue" };
    const theirs = { blocklists: [reading], sessions: [{ title: "Stored", category: "Work" }], schedules: [], revision: 2 };
    desktop.setReply("sync_pull", ok(theirs));
    desktop.setReply("sync_adopt", (args) => {
      desktop.setReply("db_load", ok({ blocklists: (args.merged as { blocklists: unknown[] }).blocklists, sessions: theirs.sessions }));
      desktop.setReply("sync_base", ok(theirs));
      return ok(null);
    });
    const pullsBefore = desktop.sent().filter((c) => c.command === "sync_pull").length;
    // Shown within a few seconds of the last pull: no new pull.
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await settle();
    });
    expect(desktop.sent().filter((c) => c.command === "sync_pull")).toHaveLength(pullsBefore);
    const now = Date.now();
    const clock = vi.spyOn(Date, "now").mockReturnValue(now + 10_000);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await settle();
      await settle();
    });
    clock.mockRestore();
    expect(desktop.sent().filter((c) => c.command === "sync_pull")).toHaveLength(pullsBefore + 1);
    expect(await screen.findByRole("status")).toHaveTextContent("Updated with changes from another device.");
    expect(await screen.findByText("Reading")).toBeInTheDocument();
    expect(desktop.sent().filter((c) => c.command === "sync_push").map((c) => c.args.blocklists)).not.toContainEqual([]);
  });

  it("cloud-signed-out is ignored while the backend still reports the account signed in", async () => {
    const desktop = account();
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    await act(async () => {
      desktop.emit("cloud-signed-out", "stale");
      await settle();
    });
    expect(screen.getByRole("button", { name: "Notifications" })).toBeInTheDocument();
  });

  it("email-not-verified for this account and generation opens the verification step; an older one is ignored", async () => {
    const desktop = account();
    const store = await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    await act(async () => {
      desktop.emit("email-not-verified", { userId: "u-1", generation: 0 });
      await settle();
    });
    expect(screen.getByRole("button", { name: "Notifications" })).toBeInTheDocument();
    await act(async () => {
      desktop.emit("email-not-verified", { userId: "u-1", generation: 1 });
      await settle();
    });
    expect(await screen.findByText("Check your email")).toBeInTheDocument();
    expect(store.onboardingStore.getState().unverifiedUserId).toBe("u-1");
  });

  it("a signed-out start shows the sign-in screen once onboarding was submitted, else the onboarding greeting", async () => {
    account({ auth_status: signedOutStatus });
    window.localStorage.setItem("orvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
    await startApp();
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    unmount?.();
    window.localStorage.clear();
    await startApp();
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
  });

  it.each([
    { status: "signed in", reply: signedIn(), asked: 1 },
    { status: "signed out", reply: signedOutStatus, asked: 0 },
  ])("the signed-in part is asked for when the account status says $status", async ({ reply, asked }) => {
    account({ auth_status: reply });
    await loadBridge();
    const { AuthGate } = await import("./AuthGate");
    let preloads = 0;
    await act(async () => {
      unmount = render(<AuthGate onSignedIn={() => (preloads += 1)}><p>signed-in part</p></AuthGate>).unmount;
    });
    await settle();
    expect(preloads).toBe(asked);
    if (asked) expect(await screen.findByText("signed-in part")).toBeInTheDocument();
    else expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
  });

  it("an unmatched route shows Home", async () => {
    account();
    window.location.hash = "#/nowhere";
    await startApp();
    await screen.findByRole("button", { name: "Notifications" });
    expect(window.location.hash).toBe("#/");
  });

  it("signing out from the profile asks, then unpairs, wipes, and shows the sign-in screen even when unpairing fails", async () => {
    const desktop = account({ unpair_device: fail("offline"), auth_logout: ok(null) });
    window.location.hash = "#/profile";
    await startApp();
    fireEvent.click(await screen.findByRole("button", { name: "Log out & unpair this device" }));
    expect(desktop.sent().map((c) => c.command)).not.toContain("auth_logout");
    fireEvent.click(await screen.findByRole("button", { name: "Log out & unpair" }));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(desktop.sent().find((c) => c.command === "auth_logout")?.args).toEqual({ expected: { userId: "u-1", generation: 1 }, wipe: true });
  });

  it("a running session collapses the sidebar and its end opens it again", async () => {
    const desktop = account({ get_sessions: ok([{ id: 1, active: true, phase: "focus" }]) });
    await startApp();
    const toggle = await screen.findByRole("button", { name: "Toggle sidebar" });
    await act(settle);
    expect(toggle).toHaveAttribute("aria-pressed", "true");
    expect(within(screen.getByRole("navigation")).queryByText("Devices")).toBeNull();
    fireEvent.click(toggle);
    expect(within(screen.getByRole("navigation")).getByText("Devices")).toBeInTheDocument();
    fireEvent.click(toggle);
    desktop.setReply("get_sessions", ok([{ id: 1, active: false, phase: "completed" }]));
    await act(async () => {
      desktop.emit("session-event", { kind: "completed" });
      await settle();
    });
    expect(toggle).toHaveAttribute("aria-pressed", "false");
    expect(within(screen.getByRole("navigation")).getByText("Devices")).toBeInTheDocument();
  });
});
