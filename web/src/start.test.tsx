import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, loadBridge, ok, removeDesktop, type Reply } from "./test/fakeDesktop";
import { AuthContext, useAuth } from "./auth";

// Pages started by a test, taken down after it whether it passed or not.
const started: Array<() => void> = [];

afterEach(() => {
  vi.useRealTimers();
  for (const stop of started.splice(0)) stop();
  removeDesktop();
  document.documentElement.removeAttribute("data-theme");
});

// The gate screens the page showed, in order, each counted once when it appears.
async function startFreshPage(): Promise<string[]> {
  await loadBridge();
  // The sign-in screen's code loads only once the page shows it (or in the background after the first screen):
  // loaded here, so that a wait for that screen waits for the page, not for the first compile of its code.
  await import("./auth/SignInScreen");
  const { startPage } = await import("./start");
  const container = document.createElement("div");
  document.body.append(container);
  started.push(() => container.remove());
  const shown: string[] = [];
  const watch = new MutationObserver(() => {
    const screen = container.querySelector("[data-gate], [data-screen]");
    const name = screen?.getAttribute("data-gate") ?? screen?.getAttribute("data-screen");
    if (name && shown.at(-1) !== name) shown.push(name);
  });
  watch.observe(container, { childList: true, subtree: true });
  started.push(() => watch.disconnect());
  await act(async () => {
    const root = startPage(container);
    started.unshift(() => act(() => root.unmount()));
  });
  return shown;
}

describe("page start", () => {
  it("applies the stored theme, drops the legacy key and renders the root in the preview", async () => {
    window.localStorage.setItem("orvane.theme.v1", "dark");
    window.localStorage.setItem("ov.protection.list.v1", "[]");
    await startFreshPage();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(window.localStorage.getItem("ov.protection.list.v1")).toBeNull();
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
  });

  it("asks the backend for the account first inside the desktop shell", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false, user_id: null, email: null, generation: 0 }) });
    await startFreshPage();
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
    expect(desktop.sent()[0]).toEqual({ command: "auth_status", args: {} });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it("renders a signed-out first screen straight away, and the loading screen only while the status is slow", async () => {
    installDesktop({ auth_status: ok({ authenticated: false, user_id: null, email: null, generation: 0 }) });
    const quick = await startFreshPage();
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
    expect(quick).toEqual(["onboarding"]);
    for (const stop of started.splice(0)) stop();

    const answer = deferred<Reply>();
    installDesktop({ auth_status: () => answer.promise });
    // The page gives a slow status a moment before it paints the loading screen: that moment passes on fake time.
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const slow = await startFreshPage();
    expect(document.querySelector("[data-gate]")).toBeNull();
    await act(async () => vi.advanceTimersByTime(250));
    vi.useRealTimers();
    expect(document.querySelector("[data-gate='loading']")).not.toBeNull();
    await act(async () => answer.resolve(ok({ authenticated: false, user_id: null, email: null, generation: 0 })));
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
    expect(slow).toEqual(["loading", "onboarding"]);
  });

  it("tells the backend the interface language after the account, and again at each change", async () => {
    const desktop = installDesktop({ auth_status: ok({ authenticated: false, user_id: null, email: null, generation: 0 }), set_interface_language: ok(null) });
    await startFreshPage();
    expect(await screen.findByRole("button", { name: /Click to continue/ })).toBeInTheDocument();
    const languages = () => desktop.sent().filter((call) => call.command === "set_interface_language").map((call) => call.args);
    expect(desktop.sent()[0]!.command).toBe("auth_status");
    expect(languages().at(-1)).toEqual({ language: "en" });
    const { setLanguage } = await import("./i18n");
    act(() => setLanguage("fr"));
    expect(languages().at(-1)).toEqual({ language: "fr" });
    act(() => setLanguage("en"));
    expect(languages().at(-1)).toEqual({ language: "en" });
  });

  it("moves the first onboarding record's two fields over once", async () => {
    window.localStorage.setItem("orvane.onboarding.v1", JSON.stringify({ state: { submitted: true, unverifiedUserId: 7 } }));
    await startFreshPage();
    expect(window.localStorage.getItem("orvane.onboarding.v1")).toBeNull();
    expect(JSON.parse(window.localStorage.getItem("orvane.onboarding.v2")!).state).toMatchObject({ submitted: true, unverifiedUserId: null });
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
  });
});

describe("useAuth", () => {
  function Probe() {
    const auth = useAuth();
    return <span>{`${auth.email ?? "none"}|${auth.userId ?? "none"}`}</span>;
  }

  it("defaults to nobody signed in and a sign-out that succeeds", async () => {
    let signOut: ReturnType<typeof useAuth>["signOut"] | undefined;
    function Grab() {
      signOut = useAuth().signOut;
      return <Probe />;
    }
    render(<Grab />);
    expect(screen.getByText("none|none")).toBeInTheDocument();
    await expect(signOut?.()).resolves.toEqual({ ok: true, reason: null });
  });

  it("reads the provider's account", () => {
    const value = { email: "ada@example.org", userId: "u-1", signOut: async () => ({ ok: true, reason: null }), holdSignOut: () => () => undefined };
    render(
      <AuthContext.Provider value={value}>
        <Probe />
      </AuthContext.Provider>,
    );
    expect(screen.getByText("ada@example.org|u-1")).toBeInTheDocument();
  });
});
