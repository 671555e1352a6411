import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SignOutResult } from "../auth";
import { installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

afterEach(() => {
  removeDesktop();
});

async function mountProfile(signOut: () => Promise<SignOutResult>) {
  installDesktop({ get_sessions: ok([]) });
  await loadBridge();
  const { ProfileScreen } = await import("./ProfileScreen");
  const { AuthContext } = await import("../auth");
  await act(async () => {
    render(
      <AuthContext.Provider value={{ email: "ada@example.org", userId: "u-1", signOut, holdSignOut: () => () => undefined }}>
        <ProfileScreen />
      </AuthContext.Provider>,
    );
    await settle();
  });
}

describe("the profile screen's sign-out", () => {
  it("asks first; Cancel signs nobody out", async () => {
    const signOut = vi.fn(async () => ({ ok: true, reason: null }));
    await mountProfile(signOut);
    fireEvent.click(screen.getByRole("button", { name: "Log out & unpair this device" }));
    expect(screen.getByRole("alertdialog", { name: "Log out & unpair this device?" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(signOut).not.toHaveBeenCalled();
  });

  it("signs out once on confirmation, however often it is pressed", async () => {
    let finish: (result: SignOutResult) => void = () => undefined;
    const signOut = vi.fn(() => new Promise<SignOutResult>((resolve) => (finish = resolve)));
    await mountProfile(signOut);
    fireEvent.click(screen.getByRole("button", { name: "Log out & unpair this device" }));
    const confirm = screen.getByRole("button", { name: "Log out & unpair" });
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    expect(signOut).toHaveBeenCalledTimes(1);
    await act(async () => {
      finish({ ok: false, reason: "Account changed" });
      await settle();
    });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent("Your account changed while signing out. Try again.");
  });
});
