import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type SentCommand } from "../test/fakeDesktop";

// The commands of the form itself (the account service's state is asked for on every mount).
const formCommands = (sent: SentCommand[]) => sent.filter((c) => c.command !== "account_service_status");

let unmount: (() => void) | null = null;

async function mountStep() {
  await loadBridge();
  const { AccountStep } = await import("./AccountStep");
  const { onboardingStore } = await import("../onboarding/store");
  const onAdvance = vi.fn();
  await act(async () => {
    unmount = render(<AccountStep active onAdvance={onAdvance} />).unmount;
  });
  return { onAdvance, store: onboardingStore };
}

async function submit(email: string, password: string) {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Create my account" }));
    await settle();
  });
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
});

describe("account step", () => {
  it("checks the address and the length before calling, and accepts eight spaces", async () => {
    const desktop = installDesktop({ auth_register: ok({ id: "u-7", email: "ada@example.org", emailVerified: false }) });
    const { onAdvance, store } = await mountStep();
    store.getState().patch({ displayName: "Ada" });
    await submit("ada@example", "long enough");
    expect(screen.getByRole("alert")).toHaveTextContent("Enter a valid email address.");
    await submit("ada@example.org", "short");
    expect(screen.getByRole("alert")).toHaveTextContent("Password must be at least 8 characters.");
    expect(formCommands(desktop.sent())).toEqual([]);
    await submit(" ada@example.org ", "        ");
    expect(formCommands(desktop.sent())).toEqual([{ command: "auth_register", args: { email: "ada@example.org", password: "        " } }]);
    expect(onAdvance).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ ownerUserId: "u-7", unverifiedUserId: "u-7", answers: { displayName: "Ada" } });
  });

  it("keeps what was typed and explains a refusal", async () => {
    installDesktop({ auth_register: fail("Error: An account with this email already exists.") });
    const { onAdvance } = await mountStep();
    await submit("ada@example.org", "long enough");
    expect(screen.getByRole("alert")).toHaveTextContent("An account with this email already exists. Try signing in.");
    expect(screen.getByLabelText("Email")).toHaveValue("ada@example.org");
    expect(onAdvance).not.toHaveBeenCalled();
  });

  it("takes the focus once it has appeared, unless the user already chose a field", async () => {
    vi.useFakeTimers();
    try {
      installDesktop({});
      await mountStep();
      act(() => vi.advanceTimersByTime(500));
      expect(document.activeElement).toBe(screen.getByLabelText("Email"));
      unmount?.();
      await mountStep();
      screen.getByLabelText("Password").focus();
      act(() => vi.advanceTimersByTime(500));
      expect(document.activeElement).toBe(screen.getByLabelText("Password"));
    } finally {
      vi.useRealTimers();
    }
  });
});
