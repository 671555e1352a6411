// The onboarding steps: their order, which of them the flow holds for a profile, the progress fraction and the
// transition each step leaves with.

/** What every onboarding step receives. */
export interface StepProps {
  active: boolean;
  onAdvance: () => void;
  onExit?: () => void;
}

export const STEP_IDS = [
  "intro",
  "name",
  "age",
  "profile",
  "university",
  "screentime",
  "shock",
  "calc",
  "analysis",
  "plan",
  "commit",
  "account",
  "verify",
] as const;

export type StepId = (typeof STEP_IDS)[number];

export const MINIMUM_AGE = 16;

const STUDENT_PROFILES = new Set(["undergraduate", "postgraduate", "phd_student"]);
const PROGRESS_STEPS: ReadonlySet<StepId> = new Set([
  "name",
  "age",
  "profile",
  "university",
  "screentime",
  "calc",
  "plan",
  "commit",
  "account",
]);

export function isStudent(profile: string | null): boolean {
  return profile !== null && STUDENT_PROFILES.has(profile);
}

/** The flow's steps for this profile: every step, "university" only for students. */
export function stepList(profile: string | null): StepId[] {
  return STEP_IDS.filter((step) => step !== "university" || isStudent(profile));
}

export function nextStep(list: ReadonlyArray<StepId>, step: StepId): StepId | null {
  const at = list.indexOf(step);
  return at === -1 ? null : (list[at + 1] ?? null);
}

/** The progress bar's fraction on this step; null hides the bar. */
export function progressFraction(step: StepId, profile: string | null): number | null {
  const list = (step === "profile" ? stepList(null) : stepList(profile)).filter((id) => PROGRESS_STEPS.has(id));
  const at = list.indexOf(step);
  return at === -1 ? null : (at + 1) / list.length;
}

export type Transition = "curtain" | "slideLeft" | "fadeScale" | "slideUp" | "crossfade" | "scaleUp";

export const STEP_TRANSITION: Record<StepId, Transition> = {
  intro: "curtain",
  name: "slideLeft",
  age: "fadeScale",
  profile: "slideUp",
  university: "slideLeft",
  screentime: "crossfade",
  shock: "scaleUp",
  calc: "slideUp",
  analysis: "crossfade",
  plan: "slideLeft",
  commit: "slideUp",
  account: "slideLeft",
  verify: "slideLeft",
};

interface Pose {
  transform: string;
  opacity: number;
}

export interface TransitionSpec {
  entering: Pose;
  leaving: Pose;
  timing: string;
  duration: number;
}

export const TRANSITIONS: Record<Transition, TransitionSpec> = {
  curtain: {
    entering: { transform: "none", opacity: 0 },
    leaving: { transform: "none", opacity: 0 },
    timing: "opacity 460ms ease 240ms",
    duration: 780,
  },
  slideLeft: {
    entering: { transform: "translateX(112%)", opacity: 1 },
    leaving: { transform: "translateX(-46%)", opacity: 0 },
    timing: "transform 560ms cubic-bezier(.16,1,.3,1), opacity 560ms ease",
    duration: 600,
  },
  fadeScale: {
    entering: { transform: "scale(1.08)", opacity: 0 },
    leaving: { transform: "scale(0.94)", opacity: 0 },
    timing: "transform 500ms cubic-bezier(.2,.8,.3,1), opacity 440ms ease",
    duration: 560,
  },
  slideUp: {
    entering: { transform: "translateY(92px)", opacity: 0 },
    leaving: { transform: "translateY(-58px)", opacity: 0 },
    timing: "transform 560ms cubic-bezier(.16,1,.3,1), opacity 460ms ease",
    duration: 600,
  },
  crossfade: {
    entering: { transform: "scale(1.03)", opacity: 0 },
    leaving: { transform: "scale(0.985)", opacity: 0 },
    timing: "transform 440ms ease, opacity 420ms ease",
    duration: 480,
  },
  scaleUp: {
    entering: { transform: "scale(0.9)", opacity: 0 },
    leaving: { transform: "scale(1.06)", opacity: 0 },
    timing: "transform 560ms cubic-bezier(.2,.8,.3,1), opacity 460ms ease",
    duration: 600,
  },
};
