import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop } from "../test/fakeDesktop";

// Reduced motion: texts show at once and every transition is a 120 ms fade, so a test walks the steps quickly.
function preferReducedMotion() {
  window.matchMedia = ((query: string) => ({
    matches: query.includes("reduce"),
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}

async function mountFlow() {
  await loadBridge();
  const { OnboardingFlow } = await import("./OnboardingFlow");
  const { onboardingStore } = await import("./store");
  const onDone = vi.fn();
  const onExit = vi.fn();
  const view = render(<OnboardingFlow onDone={onDone} onExit={onExit} />);
  return { view, store: onboardingStore, onDone, onExit, OnboardingFlow };
}

const pass = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const step = () => document.querySelector("[data-screen='onboarding']")?.getAttribute("data-flow-step");
const press = (key: string) => act(() => fireEvent.keyDown(window, { key }));
const progress = () => Number(screen.getByRole("progressbar").getAttribute("aria-valuenow"));

async function throughName(name: string) {
  fireEvent.click(screen.getByRole("button", { name: /Click to continue/ }));
  pass(200);
  fireEvent.change(screen.getByLabelText("Your name"), { target: { value: name } });
  fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  pass(200);
}

// The first import of the flow's modules is slow on a busy machine; it happens once, outside the tests' time.
beforeAll(async () => {
  await import("./OnboardingFlow");
}, 120_000);

beforeEach(() => {
  preferReducedMotion();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

describe("onboarding flow", () => {
  it.each(["15", "07"])("an age of %s shows the refusal at once and wipes the answers; a retry starts a new run", async (age) => {
    const { store } = await mountFlow();
    const firstRun = store.getState().submissionId;
    expect(firstRun).not.toBeNull();
    await throughName("  Ada Lovelace ");
    expect(store.getState().answers.displayName).toBe("Ada Lovelace");
    expect(step()).toBe("age");
    press(age[0]!);
    press(age[1]!);
    press("9"); // a third digit is ignored
    press("Enter");
    expect(screen.getByText("Tallowen is for 16 and over")).toBeInTheDocument();
    expect(store.getState().answers.displayName).toBe("");
    expect(store.getState().submissionId).toBeNull();
    // Nobody ever signed in: no "Sign out", a way back to the sign-in screen instead.
    await act(async () => undefined);
    expect(screen.getByRole("button", { name: "Back to sign-in" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "I mistyped my age" }));
    expect(step()).toBe("intro");
    expect(store.getState().submissionId).not.toBeNull();
    expect(store.getState().submissionId).not.toBe(firstRun);
  });

  it("a refusal shown to a signed-in user offers to sign out", async () => {
    installDesktop({ auth_status: ok({ authenticated: true, user_id: "u-1", email: "ada@example.org", generation: 1 }), auth_logout: ok(null) });
    const { onExit } = await mountFlow();
    await throughName("Ada");
    press("1");
    press("2");
    press("Enter");
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(onExit).toHaveBeenCalledTimes(1);
  });

  it("refuses a blank name and fewer than two digits", async () => {
    await mountFlow();
    fireEvent.click(screen.getByRole("button", { name: /Click to continue/ }));
    pass(200);
    fireEvent.change(screen.getByLabelText("Your name"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter your name to continue.");
    expect(step()).toBe("name");
    fireEvent.change(screen.getByLabelText("Your name"), { target: { value: "Ada" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    pass(200);
    press("Backspace");
    press("2");
    press("Enter");
    expect(screen.getByRole("alert")).toHaveTextContent("Enter your age to continue.");
    expect(step()).toBe("age");
  });

  it("a student gets the institution step and 9 progress steps, the pick kept", async () => {
    const { store } = await mountFlow();
    store.getState().patch({ university: "Imperial College London", universityRorId: "https://ror.org/041kmwe10" });
    await throughName("Ada");
    press("2");
    press("0");
    press("Enter");
    pass(200);
    expect(step()).toBe("profile");
    expect(progress()).toBe(Math.round((3 / 8) * 100));
    fireEvent.click(screen.getByRole("radio", { name: "Undergraduate or preparatory studies" }));
    pass(430);
    pass(200);
    expect(step()).toBe("university");
    expect(progress()).toBe(Math.round((4 / 9) * 100));
    expect(store.getState().answers.university).toBe("Imperial College London");
  });

  it("choosing working skips the institution step and clears the stored institution", async () => {
    const { store } = await mountFlow();
    store.getState().patch({ university: "Somewhere", universityRorId: "https://ror.org/041kmwe10" });
    await throughName("Ada");
    press("3");
    press("0");
    press("Enter");
    pass(200);
    fireEvent.click(screen.getByRole("radio", { name: "Working" }));
    fireEvent.click(screen.getByRole("radio", { name: "High School" })); // a second choice changes nothing
    pass(430);
    pass(200);
    expect(step()).toBe("screentime");
    expect(store.getState().answers).toMatchObject({ profile: "working", university: null, universityRorId: null });
    expect(progress()).toBe(Math.round((4 / 8) * 100));
  });

  // The link and the version stand below the intro's red curtain, on the cream, so white there would be unreadable.
  it.each([
    ["intro", "rgb(200, 64, 47)", "rgb(107, 99, 87)"],
    ["shock", "rgb(255, 254, 251)", "rgba(255, 255, 255, 0.8)"],
    ["name", "rgb(200, 64, 47)", "rgb(107, 99, 87)"],
  ] as const)("on %s the exit link reads %s and the version %s", async (at, link, version) => {
    installDesktop();
    await loadBridge();
    const { OnboardingFlow } = await import("./OnboardingFlow");
    render(<OnboardingFlow startAt={at} onDone={vi.fn()} onExit={vi.fn()} />);
    await act(async () => undefined);  // the version's answer
    expect(step()).toBe(at);
    expect(screen.getByRole("button", { name: "Login" }).style.color).toBe(link);
    expect(screen.getByText("v0.3.53").style.color).toBe(version);
  });

  it("a reopened window resumes the run at its step with the answers kept", async () => {
    const first = await mountFlow();
    await throughName("Ada");
    const run = first.store.getState().submissionId;
    first.view.unmount();

    const again = await mountFlow();
    expect(step()).toBe("age");
    expect(again.store.getState()).toMatchObject({ submissionId: run, answers: { displayName: "Ada" } });
  });
});
