import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Reply } from "../test/fakeDesktop";

let unmount: (() => void) | null = null;

async function mountStep(onAdvance = vi.fn()) {
  await loadBridge();
  const { VerifyEmailStep } = await import("./VerifyEmailStep");
  const { onboardingStore } = await import("../onboarding/store");
  await act(async () => {
    unmount = render(<VerifyEmailStep active onAdvance={onAdvance} />).unmount;
  });
  return { onAdvance, store: onboardingStore };
}

const box = (n: number) => screen.getByLabelText(`Digit ${n} of 6`) as HTMLInputElement;
const digits = () => [1, 2, 3, 4, 5, 6].map((n) => box(n).value).join("");

/** One key typed into box n as a browser reports it: the box's new value and the inserted character. */
function typeKey(n: number, key: string) {
  const field = box(n);
  fireEvent.input(field, { target: { value: field.value + key }, inputType: "insertText", data: key });
}

/** Keys typed one after another, each into the box that has the focus, starting with box n. */
function typeKeys(n: number, keys: string) {
  box(n).focus();
  for (const key of keys) {
    const focused = [1, 2, 3, 4, 5, 6].find((i) => document.activeElement === box(i)) ?? n;
    typeKey(focused, key);
  }
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
  vi.useRealTimers();
});

describe("verification step", () => {
  it("a pasted code fills the six boxes and is sent once; success clears the unverified mark", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 1 }), auth_verify_email: ok({}) });
    const { onAdvance, store } = await mountStep();
    store.getState().markUnverified("u-1");
    expect(await screen.findByText("We sent a 6-digit code to ada@example.org.")).toBeInTheDocument();
    await act(async () => {
      fireEvent.change(box(1), { target: { value: "123456" } });
      await settle();
    });
    expect(desktop.sent().filter((c) => c.command === "auth_verify_email")).toEqual([{ command: "auth_verify_email", args: { code: "123456" } }]);
    expect(onAdvance).toHaveBeenCalledTimes(1);
    expect(store.getState().unverifiedUserId).toBeNull();
  });

  it("ignores letters and Enter with five digits", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false }) });
    await mountStep();
    fireEvent.change(box(1), { target: { value: "a" } });
    expect(box(1).value).toBe("");
    fireEvent.change(box(1), { target: { value: "12345" } });
    fireEvent.keyDown(box(5), { key: "Enter" });
    await act(settle);
    expect(desktop.sent().map((c) => c.command)).not.toContain("auth_verify_email");
    expect(screen.getByText("We sent a 6-digit code to your inbox.")).toBeInTheDocument();
  });

  it("a wrong code empties the boxes for a fresh try; too many attempts does too and highlights the resend", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false }), auth_verify_email: fail("verification_code_invalid") });
    await mountStep();
    await act(async () => {
      fireEvent.change(box(1), { target: { value: "111111" } });
      await settle();
    });
    expect(screen.getByText("Incorrect or expired code")).toBeInTheDocument();
    expect(digits()).toBe("");
    expect(box(1)).toHaveFocus();
    desktop.setReply("auth_verify_email", fail("Error: too many attempts"));
    await act(async () => {
      fireEvent.change(box(1), { target: { value: "222222" } });
      await settle();
    });
    expect(screen.getByText("Too many attempts — request a new code")).toBeInTheDocument();
    expect(digits()).toBe("");
    expect(screen.getByRole("button", { name: /Send a new code/ })).toHaveStyle({ fontWeight: "700" });
  });

  it("after a wrong code, the right code typed key by key from the first box is sent as typed", async () => {
    const desktop = installDesktop({
      auth_status: ok({ authenticated: false }),
      auth_verify_email: (args) => (args.code === "482913" ? ok({}) : fail("Incorrect or expired code.")),
    });
    const { onAdvance } = await mountStep();
    await act(async () => {
      typeKeys(1, "482910");
      await settle();
    });
    expect(screen.getByText("Incorrect or expired code")).toBeInTheDocument();
    await act(async () => {
      typeKeys(1, "482913");
      await settle();
    });
    expect(desktop.sent().filter((c) => c.command === "auth_verify_email").map((c) => c.args.code)).toEqual(["482910", "482913"]);
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("a key typed over a digit replaces it; a letter typed over it keeps it", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false }) });
    await mountStep();
    fireEvent.change(box(1), { target: { value: "12345" } });
    typeKey(2, "7");
    expect(digits()).toBe("17345");
    expect(box(3)).toHaveFocus();
    typeKey(3, "x");
    expect(digits()).toBe("17345");
    await act(settle);
    expect(desktop.sent().map((c) => c.command)).not.toContain("auth_verify_email");
  });

  it("a whole code pasted into any box replaces the whole entry and is sent once", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false }), auth_verify_email: ok({}) });
    const { onAdvance } = await mountStep();
    fireEvent.change(box(1), { target: { value: "999" } });
    await act(async () => {
      fireEvent.paste(box(3), { clipboardData: { getData: () => " 123 456 " } });
      await settle();
    });
    expect(desktop.sent().filter((c) => c.command === "auth_verify_email")).toEqual([{ command: "auth_verify_email", args: { code: "123456" } }]);
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("a network failure says the code in the inbox is still valid", async () => {
    installDesktop({ auth_status: ok({ authenticated: false }), auth_verify_email: fail("network: could not connect") });
    await mountStep();
    await act(async () => {
      fireEvent.change(box(1), { target: { value: "222222" } });
      await settle();
    });
    expect(screen.getByText("Couldn't reach Tallowen. Try again.")).toBeInTheDocument();
    expect(screen.getByText("The code already in your inbox is still valid — no need to ask for another.")).toBeInTheDocument();
  });

  it("the resend counts down from 60 and a resend answered alreadyVerified ends the step", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false, toFake: ["setInterval", "setTimeout", "Date"] });
    installDesktop({ auth_status: ok({ authenticated: false }), auth_verify_email_request: ok({ alreadyVerified: true, email: "ada@example.org" }) });
    const { onAdvance } = await mountStep();
    expect(screen.getByRole("button", { name: "Send a new code in 60s" })).toBeDisabled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(59_500);
    });
    expect(screen.getByRole("button", { name: "Send a new code in 1s" })).toBeDisabled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Send a new code" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("with the account service on this computer, says where the code is from the first paint, in English and French", async () => {
    const status = deferred<Reply>();
    const desktop = installDesktop(
      {
        auth_status: () => status.promise,
        auth_verify_email: fail("network: could not connect"),
        auth_verify_email_request: ok({ alreadyVerified: false, email: "ada@example.org" }),
      },
      { localAccountService: true },
    );
    await loadBridge();
    const { VerifyEmailStep } = await import("./VerifyEmailStep");
    // The first commit, before any answer came: the local wording already, never the e-mail one.
    unmount = render(<VerifyEmailStep active onAdvance={vi.fn()} />).unmount;
    expect(screen.getByRole("heading", { name: "Enter your verification code" })).toBeInTheDocument();
    expect(screen.getByText("Your account is kept on this computer, so no e-mail is sent: your 6-digit code is waiting here.")).toBeInTheDocument();
    expect(screen.queryByText(/We sent a 6-digit code|Check your email|spam/)).toBeNull();
    await act(async () => {
      status.resolve(ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 1 }));
      await settle();
    });
    expect(screen.getByText("Your account is kept on this computer, so no e-mail is sent: your 6-digit code for ada@example.org is waiting here.")).toBeInTheDocument();
    expect(screen.getByText("tallowen-account-service --last-code").closest("p")).toHaveTextContent("To see it, run tallowen-account-service --last-code in a terminal.");
    await act(async () => {
      fireEvent.change(box(1), { target: { value: "222222" } });
      await settle();
    });
    expect(screen.getByText("The code you have is still valid — no need to ask for another.")).toBeInTheDocument();
    expect(desktop.sent().map((c) => c.command)).not.toContain("account_service_status");

    const { setLanguage } = await import("../i18n");
    await act(async () => setLanguage("fr"));
    expect(screen.getByRole("heading", { name: "Saisis ton code de vérification" })).toBeInTheDocument();
    expect(screen.getByText(/^Ton compte est gardé sur cet ordinateur, aucun e-mail n’est envoyé\u00a0: ton code à 6 chiffres pour ada@example\.org t’attend ici\.$/, { normalizer: (text) => text })).toBeInTheDocument();
    await act(async () => setLanguage("en"));
  });

  it("a build for a real service keeps the e-mail wording from the first paint", async () => {
    installDesktop({ auth_status: ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 1 }) }, { localAccountService: false });
    await loadBridge();
    const { VerifyEmailStep } = await import("./VerifyEmailStep");
    unmount = render(<VerifyEmailStep active onAdvance={vi.fn()} />).unmount;
    expect(screen.getByRole("heading", { name: "Check your email" })).toBeInTheDocument();
    expect(screen.getByText("We sent a 6-digit code to your inbox.")).toBeInTheDocument();
    expect(await screen.findByText("We sent a 6-digit code to ada@example.org.")).toBeInTheDocument();
    await act(settle);
    expect(screen.getByRole("heading", { name: "Check your email" })).toBeInTheDocument();
    expect(screen.getByText("Nothing yet? Check your spam folder.")).toBeInTheDocument();
  });
});
