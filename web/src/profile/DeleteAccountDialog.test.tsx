import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Reply } from "../test/fakeDesktop";

const signedIn = ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 4 });

afterEach(() => removeDesktop());

async function openDialog(onCancel: () => void = () => undefined) {
  await loadBridge();
  const { DeleteAccountDialog } = await import("./DeleteAccountDialog");
  const view = render(<DeleteAccountDialog open onCancel={onCancel} />);
  return { view, DeleteAccountDialog, word: screen.getByLabelText("Type DELETE to confirm"), confirm: screen.getByTestId("delacct-confirm") };
}

describe("account deletion", () => {
  it("works only once DELETE is typed in capitals, spaces around allowed", async () => {
    installDesktop({ auth_status: signedIn });
    const { word, confirm } = await openDialog();
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveFocus();
    for (const [typed, enabled] of [["delete", false], ["DELET", false], ["  DELETE  ", true], ["DELETE!", false]] as const) {
      fireEvent.change(word, { target: { value: typed } });
      expect(confirm.hasAttribute("disabled"), typed).toBe(!enabled);
    }
  });

  it("in French the word to type is SUPPRIMER, and DELETE does not confirm", async () => {
    installDesktop({ auth_status: signedIn });
    const { setLanguage } = await import("../i18n");
    setLanguage("fr");
    try {
      await loadBridge();
      const { DeleteAccountDialog } = await import("./DeleteAccountDialog");
      render(<DeleteAccountDialog open onCancel={() => undefined} />);
      const word = screen.getByLabelText("Tape SUPPRIMER pour confirmer");
      const confirm = screen.getByTestId("delacct-confirm");
      for (const [typed, enabled] of [["DELETE", false], ["supprimer", false], [" SUPPRIMER ", true]] as const) {
        fireEvent.change(word, { target: { value: typed } });
        expect(confirm.hasAttribute("disabled"), typed).toBe(!enabled);
      }
    } finally {
      setLanguage("en");
    }
  });

  it("deletes the account, then wipes this computer's copy of it", async () => {
    const desktop = installDesktop({ auth_status: signedIn, account_delete: ok(null), auth_logout: ok(null) });
    const { word, confirm } = await openDialog();
    fireEvent.change(word, { target: { value: "DELETE" } });
    await act(async () => fireEvent.click(confirm));
    await settle();
    expect(screen.getByRole("status")).toHaveTextContent("Your account has been deleted.");
    expect(screen.queryByTestId("delacct-confirm")).toBeNull();
    const calls = desktop.sent().map((c) => c.command);
    expect(calls.indexOf("account_delete")).toBeLessThan(calls.indexOf("auth_logout"));
    expect(desktop.sent().find((c) => c.command === "auth_logout")!.args).toEqual({ expected: { userId: "u-1", generation: 4 }, wipe: true });
  });

  it("an already signed-out failure counts as done; another failure leaves the dialog ready again", async () => {
    const desktop = installDesktop({ auth_status: signedIn, account_delete: fail("unauthorized") });
    const { view, word, confirm, DeleteAccountDialog } = await openDialog();
    fireEvent.change(word, { target: { value: "DELETE" } });
    await act(async () => fireEvent.click(confirm));
    expect(screen.getByRole("status")).toHaveTextContent("Your account has been deleted.");
    expect(desktop.sent().some((c) => c.command === "auth_logout")).toBe(false);
    view.unmount();

    desktop.setReply("account_delete", fail("network error: refused"));
    const again = render(<DeleteAccountDialog open onCancel={() => undefined} />);
    fireEvent.change(screen.getByLabelText("Type DELETE to confirm"), { target: { value: "DELETE" } });
    await act(async () => fireEvent.click(screen.getByTestId("delacct-confirm")));
    expect(screen.getByRole("alert")).toHaveTextContent("The account could not be deleted");
    again.rerender(<DeleteAccountDialog open={false} onCancel={() => undefined} />);
    again.rerender(<DeleteAccountDialog open onCancel={() => undefined} />);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByLabelText("Type DELETE to confirm")).toHaveValue("");
  });

  it("Escape does nothing while the request runs and closes the dialog after", async () => {
    const answer = deferred<Reply>();
    installDesktop({ auth_status: signedIn, account_delete: () => answer.promise, auth_logout: ok(null) });
    let closed = 0;
    const { word, confirm } = await openDialog(() => {
      closed += 1;
    });
    fireEvent.change(word, { target: { value: "DELETE" } });
    fireEvent.click(confirm);
    await settle();
    expect(confirm).toHaveTextContent("Deleting…");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed).toBe(0);
    await act(async () => answer.resolve(ok(null)));
    await settle();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed).toBe(1);
  });

  const running = ok([{ id: 1, active: true, phase: "running" }]);

  it("while a focus session runs nothing is deleted and the dialog says why", async () => {
    const desktop = installDesktop({ auth_status: signedIn, get_sessions: ok([]), account_delete: ok(null), auth_logout: ok(null) });
    const { word, confirm } = await openDialog();
    await act(settle);
    desktop.setReply("get_sessions", running);
    fireEvent.change(word, { target: { value: "DELETE" } });
    await act(async () => fireEvent.click(confirm));
    await act(settle);
    expect(screen.getByTestId("delacct-refusal")).toHaveTextContent("You can't delete your account while a focus session is running");
    expect(screen.queryByRole("status")).toBeNull();
    expect(desktop.sent().map((c) => c.command)).not.toContain("account_delete");
  });

  it("a session running at opening is named at once", async () => {
    installDesktop({ auth_status: signedIn, get_sessions: running });
    await openDialog();
    await act(settle);
    expect(screen.getByTestId("delacct-refusal")).toHaveTextContent("end the session first");
  });

  it.each([
    ["A focus session is still active.", "A focus session started meanwhile"],
    ["database is locked", "It could not be removed (database is locked)"],
  ])("a wipe refused after the deletion (%s) says the data is still on this computer", async (refused, reason) => {
    installDesktop({ auth_status: signedIn, account_delete: ok(null), auth_logout: fail(refused) });
    const { word, confirm } = await openDialog();
    fireEvent.change(word, { target: { value: "DELETE" } });
    await act(async () => fireEvent.click(confirm));
    await act(settle);
    const status = screen.getByRole("status");
    expect(status).toHaveTextContent("Your account has been deleted, but its data is still on this computer.");
    expect(status).toHaveTextContent(reason);
  });

  it("lists what the service says will go, in the singular and the plural", async () => {
    installDesktop({ auth_status: signedIn, account_deletion_preview: ok({ blocklists: 3, sessions: 1, schedules: 0, devices: 2, email: "ada@example.org", future: "x" }) });
    await openDialog();
    await act(settle);
    const items = [...screen.getByTestId("delacct-preview").querySelectorAll("li")].map((item) => item.textContent);
    expect(items).toEqual(["3 blocklists", "1 saved focus session", "0 schedules", "2 devices", "The focus history and stats on this computer"]);
  });

  it("in French zero and one take the singular, as French counts", async () => {
    installDesktop({ auth_status: signedIn, account_deletion_preview: ok({ blocklists: 2, sessions: 1, schedules: 0, devices: 1 }) });
    const { setLanguage } = await import("../i18n");
    setLanguage("fr");
    try {
      await loadBridge();
      const { DeleteAccountDialog } = await import("./DeleteAccountDialog");
      render(<DeleteAccountDialog open onCancel={() => undefined} />);
      await act(settle);
      const items = [...screen.getByTestId("delacct-preview").querySelectorAll("li")].map((item) => item.textContent);
      expect(items.slice(0, 4)).toEqual(["2 listes de blocage", "1 session enregistrée", "0 planning", "1 appareil"]);
    } finally {
      setLanguage("en");
    }
  });

  it("a preview that fails or holds no counts lists nothing", async () => {
    const desktop = installDesktop({ auth_status: signedIn, account_deletion_preview: fail("unauthorized") });
    const { view, DeleteAccountDialog } = await openDialog();
    await act(settle);
    expect(screen.queryByTestId("delacct-preview")).toBeNull();
    view.unmount();
    desktop.setReply("account_deletion_preview", ok({ blocklists: "3", devices: -1 }));
    render(<DeleteAccountDialog open onCancel={() => undefined} />);
    await act(settle);
    expect(screen.queryByTestId("delacct-preview")).toBeNull();
  });
});
