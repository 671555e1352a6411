// The onboarding flow: the steps in order on a scaled stage, the age gate, the progress bar, the transitions,
// the hand-over of the answers when the account step is left, and the funnel record of every step change. The
// language switch sits at the left of the window's top bar, which would otherwise cover it.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { authLogout, getAppVersion, getAuthStatus } from "../bridge";
import { AccountStep } from "../auth/AccountStep";
import { setLanguage, useLanguage, useT } from "../i18n";
import { dragOnPress, HelpButton, WindowControls } from "../shell/WindowControls";
import { readStorage, removeStorage, STORAGE_KEYS, writeStorage } from "../storage";
import { VerifyEmailStep } from "../verify/VerifyEmailStep";
import { AgeRefusedScreen } from "./AgeRefusedScreen";
import { InstitutionStep } from "./InstitutionStep";
import { ACCENT, useReducedMotion } from "./kit";
import { Mascot } from "./Mascot";
import { AgeStep, AnalysisStep, CalcStep, CommitStep, IntroStep, NameStep, PlanStep, ProfileStep, ScreenTimeStep, ShockStep } from "./QuestionSteps";
import { MINIMUM_AGE, nextStep, progressFraction, STEP_TRANSITION, stepList, TRANSITIONS, type StepId, type StepProps } from "./steps";
import { onboardingStore, useOnboardingStore } from "./store";
import { submitAnswers } from "./submit";
import { resumeFunnel, trackFunnelStep } from "./funnel";
import "./onboarding.css";

const STAGE_WIDTH = 1120;
const STAGE_HEIGHT = 716;
const REDUCED_FADE_MS = 120;

const STEP_COMPONENTS: Record<StepId, (props: StepProps) => ReactNode> = {
  intro: IntroStep,
  name: NameStep,
  age: AgeStep,
  profile: ProfileStep,
  university: InstitutionStep,
  screentime: ScreenTimeStep,
  shock: ShockStep,
  calc: CalcStep,
  analysis: AnalysisStep,
  plan: PlanStep,
  commit: CommitStep,
  account: AccountStep,
  verify: VerifyEmailStep,
};

/** The step a closed window left this run at, when it still belongs to the run. */
function resumeStep(startAt: StepId): StepId {
  if (startAt !== "intro") return startAt;
  try {
    const saved = JSON.parse(readStorage(STORAGE_KEYS.onboardingResume) ?? "null") as { runId?: unknown; step?: unknown } | null;
    const { submissionId, answers } = onboardingStore.getState();
    const step = saved?.step as StepId;
    if (saved && saved.runId === submissionId && submissionId !== null && stepList(answers.profile).includes(step) && step !== "verify") return step;
  } catch {
    // An unreadable saved step starts the run over at the greeting.
  }
  return "intro";
}

function saveResumeStep(step: StepId): void {
  const runId = onboardingStore.getState().submissionId;
  if (runId === null) removeStorage(STORAGE_KEYS.onboardingResume);
  else writeStorage(STORAGE_KEYS.onboardingResume, JSON.stringify({ runId, step }));
}

function useStageScale(): number {
  const [scale, setScale] = useState(() => Math.min(window.innerWidth / STAGE_WIDTH, window.innerHeight / STAGE_HEIGHT) || 1);
  useEffect(() => {
    const resize = () => {
      if (window.innerWidth > 0 && window.innerHeight > 0) setScale(Math.min(window.innerWidth / STAGE_WIDTH, window.innerHeight / STAGE_HEIGHT));
    };
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return scale;
}

function LanguageSwitch({ light }: { light: boolean }) {
  const language = useLanguage();
  const t = useT();
  return (
    <div role="group" aria-label={t("onboarding.lang_switch")} style={{ display: "flex", gap: 4 }} onKeyDown={(event) => event.key === "Enter" && event.stopPropagation()}>
      {(["en", "fr"] as const).map((code) => {
        const current = code === language;
        return (
          <button
            key={code}
            type="button"
            data-lang={code}
            aria-pressed={current}
            onClick={() => setLanguage(code)}
            style={{ border: 0, borderRadius: 8, padding: "5px 9px", fontSize: 12, fontWeight: 700, cursor: "pointer", background: current ? (light ? "rgba(255,255,255,0.22)" : "rgba(26,23,20,0.08)") : "transparent", color: light ? "#fffefb" : "#1a1714", opacity: current ? 1 : 0.6 }}
          >
            {code.toUpperCase()}
          </button>
        );
      })}
    </div>
  );
}

export function OnboardingFlow({ startAt = "intro", onDone, onExit }: { startAt?: StepId; onDone: () => void; onExit?: () => void }) {
  const t = useT();
  const reduced = useReducedMotion();
  const scale = useStageScale();
  const profile = useOnboardingStore((state) => state.answers.profile);
  const [current, setCurrent] = useState<StepId>(() => resumeStep(startAt));
  const [leaving, setLeaving] = useState<StepId | null>(null);
  const [resting, setResting] = useState(true);
  const [refused, setRefused] = useState<number | null>(null);
  // Whether someone is signed in while the refusal shows: only then does its second button sign out.
  const [refusedSignedIn, setRefusedSignedIn] = useState(false);
  useEffect(() => {
    if (refused === null) return;
    let live = true;
    void getAuthStatus().then((status) => live && setRefusedSignedIn(status.authenticated), () => undefined);
    return () => {
      live = false;
    };
  }, [refused]);
  const [version, setVersion] = useState<string | null>(null);
  const busy = useRef(false);

  useEffect(() => {
    onboardingStore.getState().begin();
    void resumeFunnel();
    void getAppVersion().then(setVersion);
  }, []);

  useEffect(() => {
    if (refused === null) saveResumeStep(current);
  }, [current, refused]);

  const refuse = useCallback((minAge: number) => {
    busy.current = false;
    setLeaving(null);
    setResting(true);
    setRefused(minAge);
    removeStorage(STORAGE_KEYS.onboardingResume);
  }, []);

  const sendAnswers = useCallback(async () => {
    const store = onboardingStore.getState();
    const { ownerUserId, submissionId, answers, startedAt } = store;
    if (submissionId === null) return;
    store.markPending();
    const outcome = await submitAnswers(answers, submissionId, startedAt);
    const now = onboardingStore.getState();
    if (now.ownerUserId !== ownerUserId || now.submissionId !== submissionId) return;
    if (outcome.kind === "accepted") now.markSubmitted();
    else if (outcome.kind === "ageRefused") {
      now.reset();
      refuse(outcome.minAge);
    } else if (outcome.kind === "error" && outcome.permanent) now.blockRetry();
    else now.deferRetry(outcome.kind === "error" ? (outcome.retryAfterSeconds ?? undefined) : undefined);
  }, [refuse]);

  const advance = useCallback(() => {
    if (busy.current) return;
    const store = onboardingStore.getState();
    if (current === "age" && store.answers.age !== null && store.answers.age < MINIMUM_AGE) {
      store.reset();
      refuse(MINIMUM_AGE);
      return;
    }
    const steps = stepList(store.answers.profile);
    const next = nextStep(steps, current);
    void trackFunnelStep(current, next, { runId: store.submissionId, withAccount: true, screenTotal: steps.length });
    if (current === "account" && !store.submitted && store.submissionId !== null) void sendAnswers();
    if (next === null) {
      removeStorage(STORAGE_KEYS.onboardingResume);
      onDone();
      return;
    }
    busy.current = true;
    setLeaving(current);
    setCurrent(next);
    setResting(false);
    const duration = reduced ? REDUCED_FADE_MS : TRANSITIONS[STEP_TRANSITION[current]].duration;
    setTimeout(() => {
      busy.current = false;
      setLeaving(null);
      setResting(true);
    }, duration);
  }, [current, onDone, reduced, refuse, sendAnswers]);

  if (refused !== null) {
    return (
      <AgeRefusedScreen
        minAge={refused}
        signedIn={refusedSignedIn}
        onRetry={() => {
          setRefused(null);
          setCurrent("intro");
          onboardingStore.getState().begin();
        }}
        onSignOut={() => {
          onboardingStore.getState().reset();
          void authLogout(null, false).catch(() => undefined);
          onExit?.();
        }}
      />
    );
  }

  const transition = TRANSITIONS[STEP_TRANSITION[leaving ?? current]];
  const motion = reduced ? `opacity ${REDUCED_FADE_MS}ms linear` : transition.timing;
  const pose = (step: StepId): CSSProperties => {
    if (step === leaving) return reduced ? { opacity: 0 } : { ...transition.leaving };
    if (!resting) return reduced ? { opacity: 0 } : { ...transition.entering };
    return { transform: "none", opacity: 1 };
  };
  const fraction = progressFraction(current, profile);
  const dark = current === "intro" || leaving === "intro" || (current === "shock" && leaving !== "shock");
  const introShown = current === "intro";
  // The exit link and the version are light over the shock's red only: on the intro they sit below the curtain.
  const shockShown = current === "shock" && leaving !== "shock";

  return (
    <main data-screen="onboarding" data-flow-step={current} style={{ position: "relative", width: "100vw", height: "100vh", overflow: "hidden", background: "linear-gradient(180deg, #FDFBF6, #F4ECDE)", color: "#1a1714" }}>
      <svg aria-hidden width="100%" height="100%" preserveAspectRatio="none" viewBox="0 0 100 100" style={{ position: "absolute", inset: 0 }}>
        <path d="M-5 70 C 25 55, 45 85, 105 60" stroke="#e7bfae" strokeWidth="9" fill="none" opacity="0.35" />
        <path d="M-5 88 C 30 75, 60 98, 105 80" stroke="#f0d2c6" strokeWidth="7" fill="none" opacity="0.4" />
        <rect width="100" height="100" fill="rgba(253,251,246,0.45)" />
      </svg>
      <div aria-hidden style={{ position: "absolute", top: -120, left: "50%", width: 700, height: 300, marginLeft: -350, borderRadius: "50%", background: "radial-gradient(circle, rgba(200,64,47,0.12), transparent 70%)" }} />
      <div aria-hidden style={{ position: "absolute", left: 0, right: 0, top: 0, height: introShown ? `calc(50% + ${(STAGE_HEIGHT / 2 - 104) * scale}px)` : 0, background: "radial-gradient(ellipse at 50% 30%, #c8402f, #8f2d1f 60%, #5c1f14)", transition: reduced ? "none" : "height 720ms cubic-bezier(.16,1,.3,1)", borderRadius: "0 0 48px 48px" }} />
      <div aria-hidden style={{ position: "absolute", inset: 0, background: "radial-gradient(ellipse at 50% 30%, #c8402f, #8f2d1f 60%, #5c1f14)", opacity: shockShown ? 1 : 0, transition: reduced ? "none" : "opacity 460ms ease", pointerEvents: "none" }} />

      <div style={{ position: "absolute", left: "50%", top: "50%", width: STAGE_WIDTH, height: STAGE_HEIGHT, transform: `translate(-50%, -50%) scale(${scale})` }}>
        {fraction !== null && (
          <div role="progressbar" aria-label={t("onboarding.progress")} aria-valuenow={Math.round(fraction * 100)} aria-valuemin={0} aria-valuemax={100} style={{ position: "absolute", top: 258, left: "50%", width: 520, marginLeft: -260, height: 5, borderRadius: 3, background: "rgba(26,23,20,0.08)" }}>
            <div style={{ width: `${fraction * 100}%`, height: "100%", borderRadius: 3, background: ACCENT, transition: "width 400ms ease" }} />
          </div>
        )}
        <Mascot step={current} reduced={reduced} />
        {[leaving, current].map((step) => {
          if (step === null) return null;
          const Step = STEP_COMPONENTS[step];
          const active = step === current && resting;
          return (
            <div key={step} data-stage-step={step} data-active={active ? "true" : "false"} style={{ position: "absolute", inset: 0, pointerEvents: active ? "auto" : "none", transition: motion, ...pose(step) }}>
              {step === "account" || step === "verify" ? (
                <div style={{ position: "absolute", top: 272, left: "50%", width: 460, marginLeft: -230 }}>
                  <Step active={active} onAdvance={advance} onExit={onExit} />
                </div>
              ) : (
                <Step active={active} onAdvance={advance} onExit={onExit} />
              )}
            </div>
          );
        })}
        {current !== "verify" && onExit && (
          <p style={{ position: "absolute", bottom: 22, left: 0, right: 0, margin: 0, textAlign: "center", fontSize: 14, color: shockShown ? "rgba(255,255,255,0.75)" : "#5b5448", zIndex: 4 }}>
            {t("onboarding.have_account")}{" "}
            <button type="button" onClick={onExit} style={{ border: 0, background: "transparent", padding: 0, fontSize: 14, fontWeight: 700, color: shockShown ? "#fffefb" : ACCENT, cursor: "pointer" }}>
              {t("onboarding.login")}
            </button>
          </p>
        )}
      </div>

      <div onMouseDown={dragOnPress} style={{ position: "absolute", top: 0, left: 0, right: 0, height: 52, display: "flex", alignItems: "center", gap: 4, padding: "0 10px 0 20px", zIndex: 10 }}>
        <LanguageSwitch light={dark} />
        <div onMouseDown={dragOnPress} style={{ flex: 1, alignSelf: "stretch" }} />
        <HelpButton onDark={dark} />
        <WindowControls onDark={dark} />
      </div>
      {version && <span style={{ position: "absolute", left: 14, bottom: 10, fontSize: 11, color: shockShown ? "rgba(255,255,255,0.8)" : "#6b6357" }}>v{version}</span>}
    </main>
  );
}
