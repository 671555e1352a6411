import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { firstScreenShown } from "./firstScreen";
import { lazyScreen } from "./lazyScreen";

function Greeting({ name }: { name: string }) {
  return <p>Hello {name}</p>;
}

describe("a lazily loaded screen", () => {
  it("starts loading once the first screen is painted, before it is shown, shows its fallback until its module is there, and loads once", async () => {
    vi.useFakeTimers();
    let resolve: (module: { Greeting: typeof Greeting }) => void = () => undefined;
    const load = vi.fn(() => new Promise<{ Greeting: typeof Greeting }>((done) => (resolve = done)));
    const Lazy = lazyScreen(load, "Greeting", <p>Loading</p>);
    act(() => vi.runAllTimers());
    expect(load).not.toHaveBeenCalled(); // the first screen is not there yet
    firstScreenShown();
    act(() => vi.runAllTimers());
    vi.useRealTimers();
    expect(load).toHaveBeenCalledTimes(1);
    const view = render(<Lazy name="Ada" />);
    expect(screen.getByText("Loading")).toBeInTheDocument();
    await act(async () => resolve({ Greeting }));
    expect(await screen.findByText("Hello Ada")).toBeInTheDocument();
    view.rerender(<Lazy name="Grace" />);
    expect(screen.getByText("Hello Grace")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a screen fetched when asked waits for its preload, not for the first screen, and loads once", async () => {
    vi.useFakeTimers();
    const load = vi.fn(async () => ({ Greeting }));
    const Lazy = lazyScreen(load, "Greeting", null, "when-asked");
    firstScreenShown();
    act(() => vi.runAllTimers());
    expect(load).not.toHaveBeenCalled();
    Lazy.preload();
    Lazy.preload();
    vi.useRealTimers();
    expect(load).toHaveBeenCalledTimes(1);
    render(<Lazy name="Ada" />);
    expect(await screen.findByText("Hello Ada")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("tries the import again on the next render after a failed one", async () => {
    vi.useFakeTimers();
    const load = vi.fn<() => Promise<{ Greeting: typeof Greeting }>>().mockRejectedValueOnce(new Error("offline")).mockResolvedValue({ Greeting });
    const Lazy = lazyScreen(load, "Greeting");
    await act(async () => vi.runAllTimers());
    vi.useRealTimers();
    render(<Lazy name="Ada" />);
    expect(await screen.findByText("Hello Ada")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
