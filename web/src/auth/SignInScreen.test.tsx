import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type SentCommand } from "../test/fakeDesktop";

// The commands of the form itself (the account service's state is asked for on every mount).
const formCommands = (sent: SentCommand[]) => sent.filter((c) => c.command !== "account_service_status");

let unmount: (() => void) | null = null;

async function mountSignIn(onAuthed = vi.fn()) {
  await loadBridge();
  const { SignInScreen } = await import("./SignInScreen");
  const { onboardingStore } = await import("../onboarding/store");
  await act(async () => {
    unmount = render(<SignInScreen onAuthed={onAuthed} onCreateAccount={() => undefined} />).unmount;
  });
  return { onAuthed, store: onboardingStore };
}

function typeCredentials(email: string, password: string) {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
});

describe("sign-in screen", () => {
  it("asks for both fields, sends a password of spaces as typed, and shows the service's refusal", async () => {
    const desktop = installDesktop({ auth_login: fail("Invalid email or password.") });
    const { onAuthed } = await mountSignIn();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter your email and password.");
    typeCredentials("  ada@example.org ", "   ");
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
      await settle();
    });
    expect(formCommands(desktop.sent())).toEqual([{ command: "auth_login", args: { email: "ada@example.org", password: "   " } }]);
    expect(screen.getByRole("alert")).toHaveTextContent("Incorrect email or password.");
    expect(onAuthed).not.toHaveBeenCalled();
  });

  it("an unverified account is marked for the verification step; a verified one clears the mark", async () => {
    const desktop = installDesktop({ auth_login: ok({ id: "u-9", email: "ada@example.org", emailVerified: false }) });
    const { onAuthed, store } = await mountSignIn();
    typeCredentials("ada@example.org", "secret-password");
    await act(async () => {
      fireEvent.keyDown(screen.getByLabelText("Password"), { key: "Enter" });
      await settle();
    });
    expect(store.getState().unverifiedUserId).toBe("u-9");
    expect(onAuthed).toHaveBeenCalledWith("ada@example.org", "u-9");
    desktop.setReply("auth_login", ok({ id: "u-9", email: "ada@example.org" }));
    unmount?.();
    const second = await mountSignIn();
    second.store.getState().markUnverified("u-9");
    typeCredentials("ada@example.org", "secret-password");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
      await settle();
    });
    expect(second.store.getState().unverifiedUserId).toBeNull();
  });

  it("the language pill switches every text to French at once and keeps the choice", async () => {
    installDesktop({});
    await mountSignIn();
    fireEvent.click(screen.getByRole("button", { name: "FR" }));
    expect(screen.getByRole("button", { name: "Se connecter" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Mot de passe oublié/ }).textContent).toBe("Mot de passe oublié\u00a0?");
    expect(screen.getByRole("button", { name: "Afficher le mot de passe" })).toBeInTheDocument();
    expect(window.localStorage.getItem("orvane.lang.v1")).toBe("fr");
  });

  it("the reset panel refuses a malformed address and hides every failure but an unreachable service", async () => {
    const desktop = installDesktop({ auth_password_reset_request: fail("No account with this address") });
    await mountSignIn();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "ada@example" } });
    fireEvent.click(screen.getByRole("button", { name: "Forgot your password?" }));
    fireEvent.click(screen.getByRole("button", { name: "Send the link" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter a valid email address.");
    fireEvent.change(screen.getAllByDisplayValue("ada@example").at(-1)!, { target: { value: "ada@example.org" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Send the link" }));
      await settle();
    });
    expect(screen.getByText("If an account exists for this address, a reset link is on its way. Check your spam folder.")).toBeInTheDocument();
    expect(formCommands(desktop.sent())).toEqual([{ command: "auth_password_reset_request", args: { email: "ada@example.org" } }]);
  });
});
