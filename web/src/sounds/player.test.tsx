import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fail, installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

// Playback is scripted: each play() call takes the next answer (resolved unless a test queues otherwise).
let playAnswers: Array<Promise<void>> = [];
beforeEach(() => {
  playAnswers = [];
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => playAnswers.shift() ?? Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  removeDesktop();
});

async function loadSounds() {
  await loadBridge();
  return import("./index");
}

async function mountPlayer() {
  const sounds = await loadSounds();
  const wrapper = ({ children }: { children: ReactNode }) => <sounds.FocusSounds>{children}</sounds.FocusSounds>;
  const hook = renderHook(() => sounds.useFs(), { wrapper });
  await act(settle);
  return { sounds, hook };
}

describe("catalogue", () => {
  it("builds file addresses under the sound base with the folder encoded", async () => {
    installDesktop();
    window.__TALLOWEN__ = { token: "t", soundBase: "http://127.0.0.1:9/Sounds/" };
    const { findFocusSound, CATEGORIES } = await loadSounds();
    expect(findFocusSound("coffee/los_angeles")?.sound.url).toBe("http://127.0.0.1:9/Sounds/1%20-%20Coffee%20Shops/los_angeles.mp3");
    expect(findFocusSound("brain/apex")?.category.nameKey).toBe("sounds.cat.brain.name");
    expect(findFocusSound("coffee/reykjavik")?.sound.pending).toBe(true);
    expect(findFocusSound("")).toBeNull();
    expect(findFocusSound("coffee/paris")).toBeNull();
    expect(CATEGORIES.map((cat) => cat.sounds.length)).toEqual([11, 3, 8, 9, 5, 6]);
  });

  it("formats the listening time", async () => {
    const { formatElapsed } = await loadSounds();
    expect([0, 5, 59, 60, 125, 3_725, -4, Number.NaN, undefined].map((value) => formatElapsed(value))).toEqual(["0:00", "0:05", "0:59", "1:00", "2:05", "62:05", "0:00", "0:00", "0:00"]);
  });
});

describe("player", () => {
  it("restores a stored sound ready but not playing, then counts on from its time", async () => {
    window.localStorage.setItem("orvane_focus_sounds_v2", JSON.stringify({ sound: "coffee/athens", volume: 0.3, elapsed: 125 }));
    const { hook, sounds } = await mountPlayer();
    expect(hook.result.current).toMatchObject({ sound: "coffee/athens", phase: "idle", vol: 0.3, elapsed: 125 });
    expect(sounds.formatElapsed(hook.result.current.elapsed)).toBe("2:05");
    vi.useFakeTimers();
    await act(async () => {
      hook.result.current.toggle();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.phase).toBe("playing");
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(hook.result.current.elapsed).toBe(128);
  });

  it("a stored record that is not an object, or an unknown sound, restores nothing but the volume", async () => {
    window.localStorage.setItem("orvane_focus_sounds_v2", JSON.stringify({ sound: "coffee/paris", volume: 0.8, elapsed: 9 }));
    const { hook } = await mountPlayer();
    expect(hook.result.current).toMatchObject({ sound: "", phase: "empty", vol: 0.8, elapsed: 0 });
  });

  it("picking another sound resets the count, picking the playing one does nothing", async () => {
    const { hook } = await mountPlayer();
    vi.useFakeTimers();
    await act(async () => {
      hook.result.current.pick("coffee/athens");
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(hook.result.current).toMatchObject({ sound: "coffee/athens", phase: "playing", elapsed: 5 });
    const plays = vi.mocked(HTMLMediaElement.prototype.play).mock.calls.length;
    await act(async () => {
      hook.result.current.pick("coffee/athens");
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(vi.mocked(HTMLMediaElement.prototype.play).mock.calls.length).toBe(plays);
    await act(async () => {
      hook.result.current.pick("coffee/berlin");
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current).toMatchObject({ sound: "coffee/berlin", phase: "playing", elapsed: 0 });
  });

  it("only the latest request's outcome changes the phase", async () => {
    const { hook } = await mountPlayer();
    const slow = deferred<void>();
    playAnswers = [slow.promise.then(() => Promise.reject(new Error("late refusal"))), Promise.resolve()];
    await act(async () => {
      hook.result.current.pick("coffee/athens");
      hook.result.current.pick("nature/gem_lake");
      await settle();
    });
    expect(hook.result.current).toMatchObject({ sound: "nature/gem_lake", phase: "playing" });
    await act(async () => {
      slow.resolve();
      await settle();
    });
    expect(hook.result.current.phase).toBe("playing");
  });

  it("a refused playback is an error; toggling retries the same sound without resetting the count", async () => {
    const { hook } = await mountPlayer();
    playAnswers = [Promise.reject(new Error("no network"))];
    await act(async () => {
      hook.result.current.pick("offices/hadden");
      await settle();
    });
    expect(hook.result.current.phase).toBe("error");
    await act(async () => {
      hook.result.current.toggle();
      await settle();
    });
    expect(hook.result.current).toMatchObject({ sound: "offices/hadden", phase: "playing" });
  });

  it("a sound of the application's own scheme is fetched and played from a blob address, released once left", async () => {
    installDesktop();
    window.__TALLOWEN__ = { token: "t", soundBase: "tallowen://app/sounds" };
    const fetched = vi
      .spyOn(globalThis, "fetch")
      .mockResolvedValueOnce({ ok: true, status: 200, blob: async () => new Blob(["RIFF"]) } as Response)
      .mockResolvedValueOnce({ ok: false, status: 404 } as Response);
    let made = 0;
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:tallowen://app/${++made}`);
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
    const src = vi.spyOn(HTMLMediaElement.prototype, "src", "set");
    const { hook } = await mountPlayer();
    await act(async () => {
      hook.result.current.pick("coffee/athens");
      await settle();
    });
    expect(fetched).toHaveBeenCalledWith("tallowen://app/sounds/1%20-%20Coffee%20Shops/athens.mp3");
    expect(src).toHaveBeenLastCalledWith("blob:tallowen://app/1");
    expect(hook.result.current.phase).toBe("playing");

    // A sound the service does not answer is an error; the blob of the one before is released.
    await act(async () => {
      hook.result.current.pick("coffee/berlin");
      await settle();
    });
    expect(revoked).toHaveBeenCalledWith("blob:tallowen://app/1");
    expect(hook.result.current).toMatchObject({ sound: "coffee/berlin", phase: "error" });
  });

  it("clamps the volume, stops, and saves each change", async () => {
    const { hook } = await mountPlayer();
    act(() => hook.result.current.setVol(1.7));
    expect(hook.result.current.vol).toBe(1);
    act(() => hook.result.current.setVol(-1));
    expect(hook.result.current.vol).toBe(0);
    act(() => hook.result.current.setVol(0.4));
    await act(async () => {
      hook.result.current.pick("music/lux");
      await settle();
    });
    expect(JSON.parse(window.localStorage.getItem("orvane_focus_sounds_v2")!)).toEqual({ sound: "music/lux", volume: 0.4, elapsed: 0 });
    act(() => hook.result.current.stop());
    expect(hook.result.current).toMatchObject({ sound: "", phase: "empty", elapsed: 0 });
    await act(settle);
    expect(JSON.parse(window.localStorage.getItem("orvane_focus_sounds_v2")!).sound).toBe("");
  });

  it("inside the desktop shell the record goes through the store commands", async () => {
    const saved: unknown[] = [];
    installDesktop({
      db_get_focus_sound: ok({ sound: "nature/gem_lake", volume: 0.2, elapsed: 3 }),
      db_set_focus_sound: (args) => (saved.push(args.value), ok(null)),
    });
    const { hook } = await mountPlayer();
    expect(hook.result.current).toMatchObject({ sound: "nature/gem_lake", phase: "idle", vol: 0.2, elapsed: 3 });
    await act(async () => {
      hook.result.current.pick("brain/pando");
      await settle();
    });
    expect(saved.at(-1)).toEqual({ sound: "brain/pando", volume: 0.2, elapsed: 0 });
  });

  it("a record the store could not read is never saved over, not even at the end", async () => {
    const desk = installDesktop({ db_get_focus_sound: fail("database is locked"), db_set_focus_sound: ok(null) });
    const { hook } = await mountPlayer();
    await act(async () => {
      hook.result.current.pick("brain/pando");
      await settle();
    });
    hook.unmount();
    await act(settle);
    expect(desk.sent().filter((call) => call.command === "db_set_focus_sound")).toEqual([]);
  });

  it("the pause-sounds event toggles the player and does nothing before a choice", async () => {
    const { hook } = await mountPlayer();
    await act(async () => {
      window.dispatchEvent(new Event("ov:pause-sounds"));
      await settle();
    });
    expect(hook.result.current.phase).toBe("empty");
    await act(async () => {
      hook.result.current.pick("coffee/denver");
      await settle();
    });
    await act(async () => {
      window.dispatchEvent(new Event("ov:pause-sounds"));
      await settle();
    });
    expect(hook.result.current.phase).toBe("idle");
  });

  it("useFs outside the provider names the provider", async () => {
    const { useFs } = await loadSounds();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useFs())).toThrow("useFs must be used within a FocusSounds provider (AppShell)");
  });
});

describe("card and library", { timeout: 20_000 }, () => {
  it("shows the status, picks from the library, never plays a pending sound", async () => {
    const sounds = await loadSounds();
    await act(async () => {
      render(
        <sounds.FocusSounds>
          <sounds.FocusSoundCard />
        </sounds.FocusSounds>,
      );
      await settle();
    });
    expect(screen.getByText("Choose a sound")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Play" })).toBeNull();
    fireEvent.click(screen.getByText("Focus Sound"));
    const dialog = screen.getByRole("dialog", { name: "Focus sounds" });
    expect(within(dialog).getByText("Nothing playing yet")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByText("Coffee Shops"));
    const pending = within(dialog).getByText("Reykjavík").closest("button")!;
    expect(pending).toBeDisabled();
    expect(within(pending).getByText("Soon")).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(within(dialog).getByText("Athens"));
      await settle();
    });
    expect(within(dialog).getByText("Coffee Shops · Playing")).toBeInTheDocument();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Coffee Shops · 0:00")).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Pause" }));
      await settle();
    });
    expect(screen.getByText("Coffee Shops")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Play" })).toBeInTheDocument();
  });

  it("in French the library names its categories in French, on the card as well", async () => {
    const sounds = await loadSounds();
    const { setLanguage } = await import("../i18n");
    setLanguage("fr");
    try {
      await act(async () => {
        render(
          <sounds.FocusSounds>
            <sounds.FocusSoundCard />
          </sounds.FocusSounds>,
        );
        await settle();
      });
      fireEvent.click(screen.getByText("Son de concentration"));
      const dialog = screen.getByRole("dialog", { name: "Sons de concentration" });
      const names = [...dialog.querySelectorAll(".fsl-category")].map((row) => row.querySelector("span span")?.textContent);
      expect(names).toEqual(["Cafés", "Bureaux", "Nature", "Musique de concentration", "Neurosciences", "Pomodoro"]);
      fireEvent.click(within(dialog).getByText("Cafés"));
      await act(async () => {
        fireEvent.click(within(dialog).getByText("Athens"));
        await settle();
      });
      expect(within(dialog).getByText("Cafés · En lecture")).toBeInTheDocument();
    } finally {
      setLanguage("en");
    }
  });

  it("bar heights follow the two waves", async () => {
    const { BAR_HEIGHTS } = await import("./FocusSoundPicker");
    expect(BAR_HEIGHTS).toHaveLength(48);
    expect(BAR_HEIGHTS.slice(0, 3)).toEqual([20, 7 + Math.round(9 * (1 + Math.sin(0.6)) + 4 * (1 + Math.sin(1.7))), 7 + Math.round(9 * (1 + Math.sin(1.2)) + 4 * (1 + Math.sin(3.4)))]);
  });
});
