import { describe, expect, it } from "vitest";
import { progressFraction, stepList } from "./steps";
import { groupThousands, projection } from "./projection";
import { analysisText, shockTexts } from "./QuestionSteps";

describe("step list and progress", () => {
  it("holds the institution step only for students", () => {
    expect(stepList("postgraduate")).toContain("university");
    expect(stepList("phd_student")).toHaveLength(13);
    for (const profile of [null, "working", "high_school"]) expect(stepList(profile)).not.toContain("university");
  });

  it.each([
    ["intro", "undergraduate", null],
    ["shock", "undergraduate", null],
    ["analysis", null, null],
    ["verify", null, null],
    ["name", "undergraduate", 1 / 9],
    ["profile", "undergraduate", 3 / 8],
    ["university", "undergraduate", 4 / 9],
    ["screentime", "working", 4 / 8],
    ["account", "phd_student", 9 / 9],
  ] as const)("%s with profile %s shows %s", (step, profile, fraction) => {
    expect(progressFraction(step, profile)).toBe(fraction);
  });
});

describe("projection", () => {
  it.each([
    [6, { hoursPerYear: 2190, yearsLost: 20, reclaimDaysPerYear: 37 }],
    [12, { hoursPerYear: 4380, yearsLost: 40, reclaimDaysPerYear: 73 }],
    [1, { hoursPerYear: 365, yearsLost: 3, reclaimDaysPerYear: 6 }],
    [0, { hoursPerYear: 0, yearsLost: 0, reclaimDaysPerYear: 0 }],
    [13.7, { hoursPerYear: 4380, yearsLost: 40, reclaimDaysPerYear: 73 }],
    [-2, { hoursPerYear: 0, yearsLost: 0, reclaimDaysPerYear: 0 }],
  ])("%s hours a day", (hours, expected) => {
    expect(projection(hours)).toEqual(expected);
  });

  it.each([
    ["en", 2190, "2,190"],
    ["en", 365, "365"],
    ["fr", 4380, "4\u202f380"],
    ["fr", 365, "365"],
  ] as const)("groups thousands as %s writes them: %i", (language, value, expected) => {
    expect(groupThousands(value, language)).toBe(expected);
  });

  it.each([
    [0, "onboarding.shock.title_every_hour", "onboarding.shock.sub_total"],
    [2, "onboarding.shock.title_fast", "onboarding.shock.sub_total"],
    [5, "onboarding.shock.title_adds_up", "onboarding.shock.sub_cost"],
    [6, "onboarding.shock.title_lot", "onboarding.shock.sub_cost"],
  ])("shock texts for %i hours", (hours, title, sub) => {
    expect(shockTexts(hours)).toEqual({ title, sub });
  });

  it("the analysis moves through its three texts", () => {
    expect([0, 899, 900, 1799, 1800, 2600].map(analysisText)).toEqual([
      "onboarding.analysis.p1",
      "onboarding.analysis.p1",
      "onboarding.analysis.p2",
      "onboarding.analysis.p2",
      "onboarding.analysis.p3",
      "onboarding.analysis.p3",
    ]);
  });
});
