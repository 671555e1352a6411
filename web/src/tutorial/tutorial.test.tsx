import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionLockContext } from "../gate/sessionLock";
import { TutorialButton } from "./TutorialButton";

const KEY = "orvane.tuto.home.v1";

function withLock(locked: boolean) {
  return (
    <SessionLockContext.Provider value={{ locked, setLocked: () => undefined, refresh: () => undefined }}>
      <TutorialButton id="home" />
    </SessionLockContext.Provider>
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("page tutorial", () => {
  it("opens by itself once, 450 ms after the first visit, and never again", () => {
    const first = render(withLock(false));
    act(() => vi.advanceTimersByTime(449));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("dialog", { name: "Quick tutorial" })).toBeInTheDocument();
    expect(window.localStorage.getItem(KEY)).toBe("1");
    // The walkthrough ships with the application: a local page in the interface's language, sandboxed.
    const frame = screen.getByTitle("Quick tutorial");
    expect(frame).toHaveAttribute("src", "tutorials/home.html?lang=en&theme=light");
    expect(frame).toHaveAttribute("sandbox", "allow-scripts");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    first.unmount();

    render(withLock(false));
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Tuto" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("leaving before the timer fires keeps the marker unset", () => {
    const view = render(withLock(false));
    act(() => vi.advanceTimersByTime(300));
    view.unmount();
    act(() => vi.advanceTimersByTime(1_000));
    expect(window.localStorage.getItem(KEY)).toBeNull();
  });

  it("while a session locks the shell the button is hidden and nothing opens or is marked", () => {
    const view = render(withLock(true));
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.queryByRole("button", { name: "Tuto" })).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(window.localStorage.getItem(KEY)).toBeNull();
    view.rerender(withLock(false));
    act(() => vi.advanceTimersByTime(450));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("a storage that cannot be read never opens it by itself", () => {
    const read = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    render(withLock(false));
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.queryByRole("dialog")).toBeNull();
    read.mockRestore();
  });
});
