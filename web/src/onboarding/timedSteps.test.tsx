// The onboarding's timed scenes (the shock and the analysis move on by themselves within seconds, too soon for the
// window's accessibility run) pass axe-core's rule set here, in both languages, with their texts shown.
import { act, render } from "@testing-library/react";
import axe from "axe-core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { AnalysisStep, ShockStep } from "./QuestionSteps";

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] }));
afterEach(() => {
  vi.useRealTimers();
  setLanguage("en");
});

// Colour contrast needs a layout, which jsdom does not make: its rule is left out here (the scenes' texts are
// white on the scene's dark red).
const LEFT_OUT = { "color-contrast": { enabled: false } };

describe("the onboarding's timed scenes", () => {
  it.each([
    ["the shock", "en", ShockStep],
    ["the shock", "fr", ShockStep],
    ["the analysis", "en", AnalysisStep],
    ["the analysis", "fr", AnalysisStep],
  ] as const)("%s passes axe-core in %s", async (_name, language, Step) => {
    setLanguage(language);
    const view = render(
      <main>
        <Step active onAdvance={() => undefined} />
      </main>,
    );
    act(() => vi.advanceTimersByTime(1600));
    vi.useRealTimers();
    const result = await axe.run(view.container, { rules: LEFT_OUT });
    expect(result.violations.map((rule) => `${rule.id}: ${rule.nodes.map((node) => node.html).join(" | ")}`)).toEqual([]);
    expect(result.passes.length).toBeGreaterThan(3);
    expect(view.container.textContent).not.toBe("");
  });
});
