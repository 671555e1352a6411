import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Reply } from "../test/fakeDesktop";
import resetRefusal from "./passwordResetRefusal.json";

const SENT = "If an account exists for this address, a reset link is on its way. Check your spam folder.";
const OPEN_WEB = "Open the link on orvane.example to choose a new password.";
const UNAVAILABLE = "The account service on this computer can't reset passwords, so no link was sent.";
const INSTEAD = "Try another password you may have used, or create a new account with a different email address.";
const UNREACHABLE = "Couldn't reach Tallowen — check your connection and try again.";

let unmount: (() => void) | null = null;

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
  window.localStorage.clear();
});

// Opens the panel from the sign-in e-mail `typed` and answers the panel's e-mail input.
async function openPanel(typed: string) {
  await loadBridge();
  const { PasswordResetPanel } = await import("./PasswordResetPanel");
  await act(async () => {
    unmount = render(<PasswordResetPanel signInEmail={typed} />).unmount;
  });
  fireEvent.click(screen.getByRole("button", { name: /Forgot your password|Mot de passe oublié/ }));
  return screen.getByRole("textbox");
}

async function send() {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: /Send the link|Envoyer le lien/ }));
    await settle();
  });
}

describe("password reset panel", () => {
  // What the user reads after a send, by the command's answer: a request the service took or a refusal it may
  // not reveal reads as sent; a service that cannot reset passwords says so; an unreachable one asks to retry.
  it.each<[string, Reply, string[], string[]]>([
    ["sent", ok(null), [SENT, OPEN_WEB], [UNAVAILABLE]],
    ["unavailable on this service", fail(resetRefusal.error), [UNAVAILABLE, INSTEAD], [SENT, OPEN_WEB]],
    ["unavailable, as an Error's text", fail(`Error: ${resetRefusal.error}`), [UNAVAILABLE, INSTEAD], [SENT]],
    ["unreachable", fail("network error: Connection refused"), [UNREACHABLE], [SENT, UNAVAILABLE]],
    ["no such account, hidden", fail("No account with this address"), [SENT, OPEN_WEB], [UNAVAILABLE]],
    ["throttled, hidden", fail("Too many requests."), [SENT, OPEN_WEB], [UNAVAILABLE]],
  ])("%s", async (_, reply, shown, absent) => {
    const desktop = installDesktop({ auth_password_reset_request: reply });
    const input = await openPanel(" ada@example.org ");
    expect(input).toHaveValue("ada@example.org");
    expect(input).toHaveAccessibleName("Email");
    await send();
    expect(desktop.sent()).toEqual([{ command: "auth_password_reset_request", args: { email: "ada@example.org" } }]);
    for (const text of shown) expect(screen.getByText(text)).toBeInTheDocument();
    for (const text of absent) expect(screen.queryByText(text)).toBeNull();
    // Only an unreachable service leaves the form up for another try.
    expect(screen.queryByRole("textbox") !== null).toBe(shown.includes(UNREACHABLE));
  });

  it("refuses a malformed address before sending, and a finished send is not repeated", async () => {
    const desktop = installDesktop({ auth_password_reset_request: fail(resetRefusal.error) });
    const input = await openPanel("ada@example");
    await send();
    expect(screen.getByRole("alert")).toHaveTextContent("Enter a valid email address.");
    expect(input).toHaveAttribute("aria-invalid", "true");
    expect(desktop.sent()).toEqual([]);
    fireEvent.change(input, { target: { value: "ada@example.org" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(settle);
    expect(desktop.sent()).toHaveLength(1);
    expect(screen.getByRole("status")).toHaveTextContent(UNAVAILABLE);
  });

  it("says in French that this service cannot reset passwords", async () => {
    window.localStorage.setItem("orvane.lang.v1", "fr");
    installDesktop({ auth_password_reset_request: fail(resetRefusal.error) });
    const input = await openPanel("ada@example.org");
    expect(input).toHaveAccessibleName("E-mail");
    await send();
    expect(screen.getByRole("status").textContent).toContain(
      "Le service de comptes de cet ordinateur ne peut pas réinitialiser les mots de passe\u00a0: aucun lien n’a été envoyé.",
    );
    expect(screen.queryByText(/spams/)).toBeNull();
  });

  // On the account service kept on this computer the panel says at first what will happen: no link, and what to
  // do instead; nothing is sent and no send is offered.
  it.each([
    ["en", "Your account is kept on this computer, and its account service can't reset passwords, so no reset link can be sent.", INSTEAD, "Back to sign in"],
    [
      "fr",
      "Ton compte est gardé sur cet ordinateur et son service de comptes ne peut pas réinitialiser les mots de passe\u00a0: aucun lien ne peut être envoyé.",
      "Essaie un autre mot de passe que tu as pu utiliser, ou crée un nouveau compte avec une autre adresse e-mail.",
      "Retour à la connexion",
    ],
  ])("on the local account service in %s, says before any send that no link can be sent", async (lang, local, instead, back) => {
    window.localStorage.setItem("orvane.lang.v1", lang);
    const desktop = installDesktop({ auth_password_reset_request: ok(null) }, { localAccountService: true });
    await loadBridge();
    const { PasswordResetPanel } = await import("./PasswordResetPanel");
    await act(async () => {
      unmount = render(<PasswordResetPanel signInEmail="ada@example.org" />).unmount;
    });
    fireEvent.click(screen.getByRole("button", { name: /Forgot your password|Mot de passe oublié/ }));
    const said = [...document.querySelectorAll("[data-reset-local] p")].map((paragraph) => paragraph.textContent);
    expect(said).toEqual([local, instead]);
    expect(screen.queryByText(/email a link|enverra un lien/)).toBeNull();
    expect(screen.queryByRole("button", { name: /Send the link|Envoyer le lien/ })).toBeNull();
    expect(screen.queryByRole("textbox")).toBeNull();
    const backButton = screen.getByRole("button", { name: back });
    expect(backButton).toHaveFocus();
    fireEvent.click(backButton);
    expect(screen.getByRole("button", { name: /Forgot your password|Mot de passe oublié/ })).toBeInTheDocument();
    expect(desktop.sent()).toEqual([]);
  });
});
