import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdLoopsWhileUnwatched } from "./loops";

let stop: () => void = () => undefined;

beforeEach(() => {
  vi.useFakeTimers();
  stop = holdLoopsWhileUnwatched(document.documentElement);
});

afterEach(() => {
  stop();
  vi.useRealTimers();
});

const loops = () => document.documentElement.dataset.loops;
const pass = (ms: number) => vi.advanceTimersByTime(ms);
const happen = (type: string) => window.dispatchEvent(new Event(type));

describe("the window's looping decorations", () => {
  it("pause while nobody looks at the window and run again at the next input or focus", () => {
    const timeline: Array<[string, () => void, string]> = [
      ["at the start", () => undefined, "running"],
      ["29 s without input", () => pass(29_000), "running"],
      ["a pointer move, then 29 s more", () => (happen("pointermove"), pass(29_000)), "running"],
      ["30 s after that move", () => pass(1_000), "paused"],
      ["a key", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })), "running"],
      ["the window loses the focus", () => happen("blur"), "paused"],
      ["a wheel turn without the focus", () => happen("wheel"), "paused"],
      ["the focus comes back", () => happen("focus"), "running"],
      ["30 s later", () => pass(30_000), "paused"],
    ];
    for (const [moment, act, expected] of timeline) {
      act();
      expect([moment, loops()]).toEqual([moment, expected]);
    }
  });

  it("leave the page alone once stopped", () => {
    stop();
    expect(loops()).toBeUndefined();
    happen("blur");
    pass(60_000);
    expect(loops()).toBeUndefined();
  });
});
