import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShockStep } from "./QuestionSteps";
import { SHOCK_PARTICLES } from "./ShockScene";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the shock step's scene", () => {
  it("draws the spot, two rings, four particles and the startled figure, which shakes once the text shows", () => {
    const view = render(<ShockStep active onAdvance={() => undefined} />);
    const scene = view.container.querySelector("[data-shock-scene]")!;
    expect(scene.querySelector(".onb-shock-spot")).not.toBeNull();
    expect(scene.querySelectorAll(".onb-shock-ring")).toHaveLength(2);
    expect(scene.querySelector(".onb-shock-ring-late")).not.toBeNull();
    const particles = [...scene.querySelectorAll<HTMLElement>(".onb-shock-particle")];
    expect(particles.map((particle) => [particle.style.left, particle.style.top, particle.style.width, particle.style.opacity, particle.style.animationDuration, particle.style.animationDelay])).toEqual(
      SHOCK_PARTICLES.map((p) => [p.left, `${p.top}px`, `${p.size}px`, String(p.opacity), p.period, p.delay]),
    );
    expect(particles.map((particle) => particle.style.animationDuration)).toEqual(["3.2s", "3.6s", "4s", "3.4s"]);
    expect(scene.querySelector(".onb-shock-startle svg")).not.toBeNull();
    expect(scene.querySelector(".onb-shock-shaking")).toBeNull();
    act(() => vi.advanceTimersByTime(1100));
    expect(scene.querySelector(".onb-shock-shaking")).not.toBeNull();
    // An illustration, not a media element: nothing to mute, nothing to load.
    expect(view.container.querySelector("video, audio, img")).toBeNull();
  });

  it("inactive, the figure is neither startled nor shaking", () => {
    const view = render(<ShockStep active={false} onAdvance={() => undefined} />);
    expect(view.container.querySelector(".onb-shock-startle")).toBeNull();
    expect(view.container.querySelector(".onb-shock-shaking")).toBeNull();
  });
});
