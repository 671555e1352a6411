import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, installDesktop, loadBridge, ok, removeDesktop, settle, type Reply } from "../test/fakeDesktop";

const notice = (id: string, createdAtMs: number, extra: Record<string, unknown> = {}) => ({
  id,
  title: `Notice ${id}`,
  body: `Body ${id}`,
  severity: "info",
  createdAtMs,
  read: false,
  ...extra,
});

let unmount: (() => void) | null = null;

async function mountCentre(userId: string) {
  await loadBridge();
  const { NotificationCenter } = await import("./NotificationCenter");
  const { AuthContext } = await import("../auth");
  const view = (id: string) => (
    <AuthContext.Provider value={{ email: null, userId: id, signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined }}>
      <NotificationCenter />
    </AuthContext.Provider>
  );
  let rerender: (ui: React.ReactElement) => void = () => undefined;
  await act(async () => {
    const result = render(view(userId));
    unmount = result.unmount;
    rerender = result.rerender;
  });
  return { switchTo: (id: string) => act(async () => rerender(view(id))) };
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
});

describe("notification centre", () => {
  it("shows the three newest of five unread items, and opening marks them read for this owner", async () => {
    let items = [1, 2, 3, 4, 5].map((n) => notice(`n${n}`, n * 1000));
    const desktop = installDesktop({
      notification_inbox_list: () => ok(items),
      notification_inbox_read: () => {
        items = items.map((item) => ({ ...item, read: true }));
        return ok(null);
      },
    });
    await mountCentre("u-1");
    // The bell's name carries the count its badge shows.
    const bell = await screen.findByRole("button", { name: "3 unread notifications" });
    expect(bell.querySelector(".notification-badge")).toHaveTextContent("3");
    fireEvent.click(bell);
    const panel = await screen.findByRole("dialog", { name: "Notifications" });
    expect(within(panel).getAllByRole("listitem").map((li) => li.querySelector("strong")?.textContent)).toEqual(["Notice n5", "Notice n4", "Notice n3"]);
    await act(settle);
    expect(bell).toHaveAccessibleName("Notifications");
    expect(bell.querySelector(".notification-badge")).toBeNull();
    expect(desktop.sent().find((c) => c.command === "notification_inbox_read")?.args).toEqual({ owner: "u-1" });
  });

  it.each([
    ["en", 1, "1 unread notification"],
    ["en", 2, "2 unread notifications"],
    ["fr", 1, "1 notification non lue"],
    ["fr", 3, "3 notifications non lues"],
  ] as const)("in %s the bell with %i unread reads “%s”", async (language, count, name) => {
    installDesktop({ notification_inbox_list: ok([1, 2, 3].slice(0, count).map((n) => notice(`n${n}`, n))) });
    window.localStorage.setItem("orvane.lang.v1", language);
    await mountCentre("u-1");
    window.localStorage.removeItem("orvane.lang.v1");
    expect(await screen.findByRole("button", { name })).toHaveTextContent(String(count));
  });

  it("removes one item and clears all, each for the signed-in owner", async () => {
    let items = [notice("a", 2000), notice("b", 1000)];
    const desktop = installDesktop({
      notification_inbox_list: () => ok(items),
      notification_inbox_read: ok(null),
      notification_inbox_remove: (args) => {
        items = args.id === null ? [] : items.filter((item) => item.id !== args.id);
        return ok(null);
      },
    });
    await mountCentre("u-1");
    fireEvent.click(await screen.findByRole("button", { name: "2 unread notifications" }));
    fireEvent.click(await screen.findByRole("button", { name: "Delete notification: Notice a" }));
    await act(settle);
    expect(screen.queryByText("Notice a")).toBeNull();
    expect(screen.getByText("Notice b")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(await screen.findByText("No notifications yet.")).toBeInTheDocument();
    const removals = desktop.sent().filter((c) => c.command === "notification_inbox_remove").map((c) => c.args);
    expect(removals).toEqual([{ owner: "u-1", id: "a" }, { owner: "u-1", id: null }]);
  });

  it("switching accounts empties the bell at once and drops a late answer for the previous account", async () => {
    const late = deferred<Reply>();
    installDesktop({
      notification_inbox_list: (args) => (args.owner === "u-1" ? late.promise : ok([notice("mine", 1)])),
    });
    const centre = await mountCentre("u-1");
    await centre.switchTo("u-2");
    await act(async () => {
      late.resolve(ok([notice("theirs", 5)]));
      await settle();
    });
    fireEvent.click(await screen.findByRole("button", { name: "1 unread notification" }));
    expect(await screen.findByText("Notice mine")).toBeInTheDocument();
    expect(screen.queryByText("Notice theirs")).toBeNull();
  });

  it("an invitation 31 s from its end can be reviewed; one 29 s away reads expired", async () => {
    const now = Date.now();
    installDesktop({
      notification_inbox_list: ok([
        notice("open", 2, { invite: { endsAt: new Date(now + 31_000).toISOString() } }),
        notice("late", 1, { invite: { endsAt: new Date(now + 29_000).toISOString() } }),
      ]),
      notification_inbox_read: ok(null),
    });
    await mountCentre("u-1");
    fireEvent.click(await screen.findByRole("button", { name: "2 unread notifications" }));
    const entries = await screen.findAllByRole("listitem");
    expect(within(entries[0]!).getByRole("button", { name: "Review invitation" })).toBeInTheDocument();
    expect(within(entries[1]!).getByText("Invitation expired")).toBeInTheDocument();
  });

  it("a failing inbox command shows the error line and keeps the items", async () => {
    installDesktop({ notification_inbox_list: ok([notice("a", 1)]) });
    await mountCentre("u-1");
    fireEvent.click(await screen.findByRole("button", { name: "1 unread notification" }));
    expect(await screen.findByText("Could not update notifications. Close and reopen this panel to try again.")).toBeInTheDocument();
    expect(screen.getByText("Notice a")).toBeInTheDocument();
  });
});
