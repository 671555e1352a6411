// The onboarding steps that ask and answer without the account service: greeting, name, age, status, screen
// time, its shock and its cost, the analysis, the plan and the commitment. Each reacts only while active and
// advances once per activation.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { unitText } from "../display";
import { useLanguage, usePlural, useT } from "../i18n";
import { ShockScene } from "./ShockScene";
import { ACCENT, Caret, CARD, ErrorLine, FIELD, FONT, INK, LINE, MUTED, OptionPill, PrimaryButton, fillAll, useDelay, useReducedMotion, useTypewriter, useWindowKeys } from "./kit";
import { dailyHours, groupThousands, projection } from "./projection";
import type { StepProps } from "./steps";
import { useOnboardingStore } from "./store";

export const PROFILE_OPTIONS = [
  { slug: "high_school", label: "High School" },
  { slug: "undergraduate", label: "Undergraduate" },
  { slug: "postgraduate", label: "Postgraduate" },
  { slug: "phd_student", label: "PhD Student" },
  { slug: "working", label: "Working" },
] as const;

/** A key's text, or the built-in label when the key has none. */
function labelOr(t: (key: string) => string, key: string, fallback: string): string {
  const text = t(key);
  return text === key ? fallback : text;
}

/** onAdvance at most once per activation. */
function useAdvanceOnce(active: boolean, onAdvance: () => void): () => void {
  const done = useRef(false);
  useEffect(() => {
    if (active) done.current = false;
  }, [active]);
  return useCallback(() => {
    if (!active || done.current) return;
    done.current = true;
    onAdvance();
  }, [active, onAdvance]);
}

function useDisplayName(t: (key: string) => string): string {
  const name = useOnboardingStore((state) => state.answers.displayName).trim();
  return name || t("onboarding.friend");
}

const block = (top: number, width: number): CSSProperties => ({
  position: "absolute",
  top,
  left: "50%",
  width,
  transform: "translateX(-50%)",
  display: "flex",
  flexDirection: "column",
  alignItems: "center",
  textAlign: "center",
  fontFamily: FONT,
  color: INK,
});

export function IntroStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const advance = useAdvanceOnce(active, onAdvance);
  useWindowKeys(active, (event) => {
    if (event.key === "Enter" && !(event.target instanceof HTMLButtonElement)) advance();
  });
  return (
    <div data-step="intro" style={{ position: "absolute", inset: 0, fontFamily: FONT }}>
      <div style={{ position: "absolute", top: 52, left: 0, right: 0, textAlign: "center", color: CARD }}>
        <div style={{ fontSize: 16, fontWeight: 700, display: "inline-flex", alignItems: "center", gap: 8 }}>
          <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.4" aria-hidden>
            <rect x="4" y="10" width="16" height="11" rx="2" />
            <path d="M8 10V7a4 4 0 0 1 8 0v3" />
          </svg>
          Tallowen
        </div>
        <h1 style={{ margin: "44px auto 0", maxWidth: 760, fontSize: 46, fontWeight: 700, lineHeight: 1.12 }}>{t("onboarding.intro.title")}</h1>
        <p style={{ margin: "14px 0 0", fontSize: 17, color: "rgba(255,255,255,0.68)" }}>{t("onboarding.intro.sub")}</p>
      </div>
      <div style={{ position: "absolute", bottom: 55, left: 0, right: 0, display: "flex", justifyContent: "center" }}>
        <button type="button" className="onb-intro-cta" onClick={advance} style={{ height: 54, padding: "0 30px", borderRadius: 999, border: 0, background: ACCENT, color: "#fff", fontSize: 17, fontWeight: 700, fontFamily: FONT, cursor: "pointer", boxShadow: "0 10px 30px rgba(200,64,47,0.45)", opacity: active ? 1 : 0, transition: "opacity 300ms ease" }}>
          {t("onboarding.intro.cta")} →
        </button>
      </div>
    </div>
  );
}

export function NameStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const stored = useOnboardingStore((state) => state.answers.displayName);
  const patch = useOnboardingStore((state) => state.patch);
  const [value, setValue] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const [question, complete] = useTypewriter(t("onboarding.name.question"), 34, 260, active);
  const ready = complete && active;
  useDelay(() => input.current?.focus(), ready ? 120 : null);
  const advance = useAdvanceOnce(active, onAdvance);
  const submit = () => {
    const name = value.trim();
    if (!name) {
      setError(t("onboarding.name.err"));
      input.current?.focus();
      return;
    }
    setError(null);
    patch({ displayName: name });
    advance();
  };
  return (
    <div data-step="name" style={block(296, 520)}>
      <h1 style={{ margin: 0, minHeight: 31, fontSize: 24, fontWeight: 700 }}>
        {question}
        <Caret show={active && !complete} />
      </h1>
      <div style={{ width: "100%", opacity: ready ? 1 : 0, transition: "opacity 380ms ease", pointerEvents: ready ? "auto" : "none" }}>
        <input
          ref={input}
          className={error ? "onb-shake" : undefined}
          aria-label={t("onboarding.name.placeholder")}
          placeholder={t("onboarding.name.placeholder")}
          autoComplete="given-name"
          value={value}
          onChange={(event) => {
            setValue(event.target.value);
            setError(null);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter") submit();
          }}
          style={{ marginTop: 22, width: "100%", border: 0, outline: "none", background: "transparent", textAlign: "center", fontSize: 32, fontWeight: 700, color: INK, caretColor: ACCENT, fontFamily: FONT }}
        />
        <div style={{ height: 2, background: value.trim() ? ACCENT : FIELD, transition: "background 200ms ease" }} />
        <ErrorLine message={error} />
        <div style={{ marginTop: 14, display: "flex", justifyContent: "center" }}>
          <PrimaryButton width={300} dim={!value.trim()} onClick={submit}>
            {t("onboarding.continue")}
          </PrimaryButton>
        </div>
        <p style={{ margin: "10px 0 0", fontSize: 13, color: MUTED }}>{t("onboarding.name.hint")}</p>
      </div>
    </div>
  );
}

type AgePhase = "idle" | "ctx" | "g" | "l" | "q" | "input";

export function AgeStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const reduced = useReducedMotion();
  const name = useOnboardingStore((state) => state.answers.displayName).trim();
  const patch = useOnboardingStore((state) => state.patch);
  const [phase, setPhase] = useState<AgePhase>("idle");
  const [digits, setDigits] = useState("");
  const [error, setError] = useState<string | null>(null);
  const greeting = name ? fillAll(t("onboarding.age.greeting"), { name }) : t("onboarding.age.greeting_anon");
  const reached = (at: AgePhase) => ["idle", "ctx", "g", "l", "q", "input"].indexOf(phase) >= ["idle", "ctx", "g", "l", "q", "input"].indexOf(at);
  const [g, gDone] = useTypewriter(greeting, 48, 0, reached("g"));
  const [l, lDone] = useTypewriter(t("onboarding.age.line2"), 34, 0, reached("l"));
  const [q, qDone] = useTypewriter(t("onboarding.age.line3"), 42, 0, reached("q"));
  useEffect(() => {
    if (active && phase === "idle") setPhase(reduced ? "input" : "ctx");
  }, [active, phase, reduced]);
  useDelay(() => setPhase("g"), phase === "ctx" ? 420 : null);
  useDelay(() => setPhase("l"), phase === "g" && gDone ? 320 : null);
  useDelay(() => setPhase("q"), phase === "l" && lDone ? 240 : null);
  useDelay(() => setPhase("input"), phase === "q" && qDone ? 300 : null);
  const advance = useAdvanceOnce(active, onAdvance);
  const submit = () => {
    if (digits.length < 2) {
      setError(t("onboarding.age.err"));
      return;
    }
    patch({ age: Number(digits) });
    advance();
  };
  useWindowKeys(active && phase === "input", (event) => {
    if (/^[0-9]$/.test(event.key)) {
      setError(null);
      setDigits((typed) => (typed.length < 2 ? typed + event.key : typed));
    } else if (event.key === "Backspace") {
      setDigits((typed) => typed.slice(0, -1));
    } else if (event.key === "Enter") {
      submit();
    }
  });
  const showInput = phase === "input";
  return (
    <div data-step="age" data-phase={phase} style={block(262, 380)}>
      <p style={{ margin: 0, minHeight: 28, fontSize: 22, fontWeight: 700, color: ACCENT }}>{g}</p>
      <p style={{ margin: "6px 0 0", minHeight: 25, fontSize: 19, fontWeight: 700 }}>{l}</p>
      <p style={{ margin: "2px 0 0", minHeight: 25, fontSize: 19, fontWeight: 700 }}>{q}</p>
      <div style={{ opacity: showInput ? 1 : 0, transition: "opacity 300ms ease", pointerEvents: showInput ? "auto" : "none", width: "100%" }}>
        <div className={error ? "onb-shake" : undefined} style={{ marginTop: 18, display: "flex", justifyContent: "center", gap: 14 }} data-age-digits={digits}>
          {[0, 1].map((at) => (
            <div key={at} aria-hidden style={{ width: 58, height: 58, borderRadius: "50%", background: "#fff", border: `2px solid ${at === digits.length ? ACCENT : LINE}`, display: "flex", alignItems: "center", justifyContent: "center", fontSize: 26, fontWeight: 700 }}>
              {digits[at] ?? ""}
            </div>
          ))}
        </div>
        <span aria-live="polite" style={{ position: "absolute", width: 1, height: 1, overflow: "hidden", clip: "rect(0 0 0 0)" }}>
          {digits ? fillAll(t("onboarding.age.aria_value"), { n: digits }) : t("onboarding.age.aria_empty")}
        </span>
        <ErrorLine message={error} />
        <p style={{ margin: "6px 0 12px", fontSize: 13, color: MUTED }}>{t("onboarding.age.hint")}</p>
        <div style={{ display: "flex", justifyContent: "center" }}>
          <PrimaryButton width={300} dim={digits.length < 2} onClick={submit}>
            {t("onboarding.continue")}
          </PrimaryButton>
        </div>
      </div>
    </div>
  );
}

export function ProfileStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const stored = useOnboardingStore((state) => state.answers.profile);
  const patch = useOnboardingStore((state) => state.patch);
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    if (active) setChosen(null);
  }, [active]);
  const advance = useAdvanceOnce(active, onAdvance);
  useDelay(advance, active && chosen !== null ? 430 : null);
  const choose = (slug: string) => {
    if (!active || chosen !== null) return;
    setChosen(slug);
    patch(slug === "high_school" || slug === "working" ? { profile: slug, university: null, universityRorId: null } : { profile: slug });
  };
  const selected = active ? chosen : stored;
  return (
    <div data-step="profile" style={block(272, 460)}>
      <h1 style={{ margin: "0 0 20px", fontSize: 28, fontWeight: 700 }}>{t("onboarding.profile.title")}</h1>
      <div role="radiogroup" aria-label={t("onboarding.profile.title")} style={{ width: "100%", display: "flex", flexDirection: "column", gap: 12 }}>
        {PROFILE_OPTIONS.map((option, index) => (
          <OptionPill
            key={option.slug}
            index={index}
            label={labelOr(t, `onboarding.profile.opt.${option.slug}`, option.label)}
            selected={selected === option.slug}
            dimmed={selected !== null && selected !== option.slug}
            onClick={() => choose(option.slug)}
          />
        ))}
      </div>
    </div>
  );
}

const GAUGE_HEIGHT = 152;

export function ScreenTimeStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const p = usePlural();
  const hours = useOnboardingStore((state) => state.answers.selfReportedDailyHours);
  const patch = useOnboardingStore((state) => state.patch);
  const reduced = useReducedMotion();
  const gauge = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  const advance = useAdvanceOnce(active, onAdvance);
  const set = (value: number) => {
    const clamped = Math.min(12, Math.max(0, value));
    if (clamped !== useOnboardingStore.getState().answers.selfReportedDailyHours) patch({ selfReportedDailyHours: clamped });
  };
  const fromPointer = (event: ReactPointerEvent<HTMLDivElement>) => {
    const box = gauge.current?.getBoundingClientRect();
    if (!box || box.height <= 0) return;
    set(Math.round(((box.bottom - event.clientY) / box.height) * 12));
  };
  useWindowKeys(active, (event) => {
    if (event.key === "ArrowUp") set(hours + 1);
    else if (event.key === "ArrowDown") set(hours - 1);
    else if (event.key === "Enter") {
      const target = event.target as HTMLElement | null;
      if (target instanceof HTMLButtonElement || (target?.getAttribute?.("role") === "button" && target !== gauge.current)) return;
      advance();
    }
  });
  const fill = Math.round(11 + (hours / 12) * 72);
  const motion = dragging || reduced ? "none" : "height 380ms ease, bottom 380ms ease";
  return (
    <div data-step="screentime" style={{ ...block(274, 620), height: 716 - 274, boxSizing: "border-box", paddingBottom: 78 }}>
      <h1 style={{ margin: 0, fontSize: 26, fontWeight: 700 }}>{t("onboarding.time.title")}</h1>
      <p style={{ margin: "6px 0 0", fontSize: 13.5, color: MUTED }}>{t("onboarding.time.hint")}</p>
      <div style={{ marginTop: 14, display: "flex", alignItems: "center", gap: 12 }}>
        <div aria-hidden style={{ width: 110, height: GAUGE_HEIGHT, display: "flex", flexDirection: "column", alignItems: "flex-end", justifyContent: "space-between", fontSize: 11, color: MUTED }}>
          <span>{unitText("hours", 12)}</span>
          <span>{unitText("hours", 6)}</span>
          <span>{unitText("hours", 0)}</span>
        </div>
        <div
          ref={gauge}
          role="slider"
          tabIndex={0}
          aria-orientation="vertical"
          aria-label={t("onboarding.time.aria")}
          aria-valuemin={0}
          aria-valuemax={12}
          aria-valuenow={hours}
          aria-valuetext={p("onboarding.time.aria_value", hours)}
          onPointerDown={(event) => {
            if (!active) return;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            setDragging(true);
            fromPointer(event);
          }}
          onPointerMove={(event) => dragging && fromPointer(event)}
          onPointerUp={() => setDragging(false)}
          onPointerCancel={() => setDragging(false)}
          style={{ position: "relative", width: 104, height: GAUGE_HEIGHT, borderRadius: 52, background: LINE, overflow: "visible", cursor: "ns-resize", touchAction: "none" }}
        >
          <div style={{ position: "absolute", left: 0, right: 0, bottom: 0, height: `${fill}%`, borderRadius: 52, background: `linear-gradient(180deg, #e5563f, ${ACCENT})`, transition: motion }} />
          <div style={{ position: "absolute", left: "50%", bottom: `calc(${fill}% - 20px)`, width: 40, height: 40, marginLeft: -20, borderRadius: "50%", background: "#fff", boxShadow: "0 2px 10px rgba(0,0,0,0.18)", transform: dragging ? "scale(1.15)" : "none", transition: motion }} />
        </div>
        <div style={{ width: 110, textAlign: "left", fontSize: 42, fontWeight: 800, color: ACCENT, fontVariantNumeric: "tabular-nums" }} data-hours={hours}>
          {unitText("hours", hours)}
        </div>
      </div>
      <div style={{ marginTop: "auto", width: 320 }}>
        <p style={{ margin: "0 0 10px", fontSize: 13, color: MUTED }}>{t("onboarding.time.note")}</p>
        <PrimaryButton onClick={advance}>{t("onboarding.continue")}</PrimaryButton>
      </div>
    </div>
  );
}

export function shockTexts(hours: number): { title: string; sub: string } {
  const h = dailyHours(hours);
  const title = h >= 6 ? "onboarding.shock.title_lot" : h >= 4 ? "onboarding.shock.title_adds_up" : h >= 2 ? "onboarding.shock.title_fast" : "onboarding.shock.title_every_hour";
  return { title, sub: h >= 4 ? "onboarding.shock.sub_cost" : "onboarding.shock.sub_total" };
}

export function ShockStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const hours = useOnboardingStore((state) => state.answers.selfReportedDailyHours);
  const [shown, setShown] = useState(false);
  const [subShown, setSubShown] = useState(false);
  useEffect(() => {
    if (!active) return;
    setShown(false);
    setSubShown(false);
  }, [active]);
  useDelay(() => setShown(true), active ? 1100 : null);
  useDelay(() => setSubShown(true), active && shown ? 360 : null);
  const advance = useAdvanceOnce(active, onAdvance);
  useDelay(advance, active ? 5200 : null);
  const texts = shockTexts(hours);
  return (
    <div data-step="shock" style={{ position: "absolute", inset: 0, fontFamily: FONT, color: "#fff", textAlign: "center" }}>
      <ShockScene startled={active} shaking={active && shown} />
      <div role="status" style={{ position: "absolute", top: 452, left: 0, right: 0, opacity: shown ? 1 : 0, transition: "opacity 300ms ease" }}>
        <h1 style={{ margin: 0, fontSize: 42, fontWeight: 800 }}>{shown ? t(texts.title) : ""}</h1>
        <p style={{ margin: "10px 0 0", fontSize: 18, opacity: subShown ? 0.85 : 0, transition: "opacity 300ms ease" }}>{t(texts.sub)}</p>
      </div>
      <div aria-hidden style={{ position: "absolute", bottom: 60, left: "50%", width: 52, height: 4, marginLeft: -26, borderRadius: 2, background: "#fff", opacity: active ? 0.9 : 0, transition: active ? "opacity 5000ms linear" : "none" }} />
    </div>
  );
}

export function CalcStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const p = usePlural();
  const language = useLanguage();
  const reduced = useReducedMotion();
  const hours = useOnboardingStore((state) => state.answers.selfReportedDailyHours);
  const numbers = projection(hours);
  const line1 = fillAll(t("onboarding.calc.line1"), { n: dailyHours(hours) });
  const line2 = p("onboarding.calc.line2", numbers.hoursPerYear, { n: groupThousands(numbers.hoursPerYear, language) });
  const [started, setStarted] = useState(false);
  useEffect(() => {
    if (active) setStarted(true);
  }, [active]);
  const t1 = 700 + 58 * line1.length + 380;
  const t2 = t1 + 46 * line2.length + 460;
  const [line2Shown, setLine2Shown] = useState(false);
  const [resultShown, setResultShown] = useState(false);
  const [first] = useTypewriter(line1, 58, 758, started);
  useDelay(() => setLine2Shown(true), started ? t1 : null);
  const [second] = useTypewriter(line2, 46, 46, line2Shown);
  useDelay(() => setResultShown(true), started ? t2 : null);
  const [years, setYears] = useState(0);
  useEffect(() => {
    if (!resultShown || reduced) return;
    setYears(0);
    const ticker = setInterval(() => setYears((n) => (n + 1 >= numbers.yearsLost ? (clearInterval(ticker), numbers.yearsLost) : n + 1)), 40);
    return () => clearInterval(ticker);
  }, [resultShown, reduced, numbers.yearsLost]);
  const all = reduced;
  const advance = useAdvanceOnce(active, onAdvance);
  return (
    <div data-step="calc" style={block(272, 440)}>
      <h1 style={{ margin: 0, fontSize: 23, fontWeight: 700 }}>{t("onboarding.calc.title")}</h1>
      <div style={{ marginTop: 14, width: "100%", background: CARD, borderRadius: 22, padding: "16px 22px", boxSizing: "border-box", boxShadow: "0 8px 30px rgba(26,23,20,0.08)" }}>
        <div style={{ fontSize: 11, letterSpacing: 1.2, textTransform: "uppercase", color: ACCENT, fontWeight: 700 }}>{t("onboarding.calc.eyebrow")}</div>
        <div data-calc-line="1" style={{ marginTop: 6, minHeight: 28, fontSize: 22 }}>{all ? line1 : first}</div>
        <div data-calc-line="2" style={{ minHeight: 28, fontSize: 22, fontWeight: 700, color: ACCENT, opacity: all || line2Shown ? 1 : 0 }}>{all ? line2 : second}</div>
      </div>
      <div style={{ marginTop: 10, opacity: all || resultShown ? 1 : 0, transition: "opacity 520ms ease" }}>
        <span data-years style={{ fontSize: 62, fontWeight: 800, color: ACCENT }}>{all ? numbers.yearsLost : years}</span>{" "}
        <span style={{ fontSize: 22, fontWeight: 700 }}>{p("onboarding.calc.years", all ? numbers.yearsLost : years)}</span>
        <p style={{ margin: 0, fontSize: 15, color: MUTED }}>{t("onboarding.calc.sub")}</p>
      </div>
      <div style={{ marginTop: 12, width: 320 }}>
        <PrimaryButton onClick={advance}>{t("onboarding.calc.cta")}</PrimaryButton>
      </div>
    </div>
  );
}

export function analysisText(elapsed: number): string {
  return elapsed < 900 ? "onboarding.analysis.p1" : elapsed < 1800 ? "onboarding.analysis.p2" : "onboarding.analysis.p3";
}

export function AnalysisStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const [elapsed, setElapsed] = useState(0);
  const advance = useAdvanceOnce(active, onAdvance);
  useEffect(() => {
    setElapsed(0);
    if (!active) return;
    const started = Date.now();
    const ticker = setInterval(() => {
      const e = Math.min(2600, Date.now() - started);
      setElapsed(e);
      if (e >= 2600) clearInterval(ticker);
    }, 40);
    return () => clearInterval(ticker);
  }, [active]);
  useEffect(() => {
    if (elapsed >= 2600) advance();
  }, [elapsed, advance]);
  const percent = Math.min(100, Math.round((elapsed / 2600) * 100));
  return (
    <div data-step="analysis" style={block(300, 440)}>
      <h1 aria-live="polite" style={{ margin: 0, fontSize: 23, fontWeight: 700 }}>{t(analysisText(elapsed))}</h1>
      <div role="progressbar" aria-label={t("onboarding.analysis.caption")} aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100} style={{ marginTop: 18, width: 260, height: 8, borderRadius: 4, background: LINE, overflow: "hidden" }}>
        <div style={{ width: `${percent}%`, height: "100%", background: `linear-gradient(90deg, #e5563f, ${ACCENT})` }} />
      </div>
      <p style={{ margin: "10px 0 0", fontSize: 13, color: MUTED }}>{t("onboarding.analysis.caption")}</p>
    </div>
  );
}

const PLAN_ICONS = {
  padlock: "M7 11V8a5 5 0 0 1 10 0v3M5 11h14v10H5z",
  shield: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 4.5-5",
  lightning: "M13 2L4 14h7l-1 8 9-12h-7z",
} as const;

function PlanIcon({ name }: { name: keyof typeof PLAN_ICONS }) {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" strokeLinecap="round" aria-hidden>
      <path d={PLAN_ICONS[name]} />
    </svg>
  );
}

function PlanCard({ icon, title, note, accent, delay }: { icon: keyof typeof PLAN_ICONS; title: string; note: string; accent?: boolean; delay: number }) {
  return (
    <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "12px 16px", borderRadius: 16, textAlign: "left", background: accent ? `linear-gradient(135deg, #e5563f, ${ACCENT})` : CARD, color: accent ? "#fff" : INK, boxShadow: "0 4px 18px rgba(26,23,20,0.07)", animation: `onb-fade-up 420ms ease ${delay}ms both` }}>
      <span aria-hidden style={{ width: 38, height: 38, borderRadius: 12, display: "flex", alignItems: "center", justifyContent: "center", background: accent ? "rgba(255,255,255,0.2)" : LINE, color: accent ? "#fff" : ACCENT }}><PlanIcon name={icon} /></span>
      <span>
        <span style={{ display: "block", fontSize: 15.5, fontWeight: 700 }}>{title}</span>
        <span style={{ display: "block", fontSize: 13, opacity: 0.8 }}>{note}</span>
      </span>
    </div>
  );
}

export function PlanStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const p = usePlural();
  const name = useDisplayName(t);
  const hours = useOnboardingStore((state) => state.answers.selfReportedDailyHours);
  const advance = useAdvanceOnce(active, onAdvance);
  return (
    <div data-step="plan" style={block(272, 440)}>
      <h1 style={{ margin: "0 0 14px", fontSize: 25, fontWeight: 800, animation: "onb-fade-up 420ms ease 100ms both" }}>{fillAll(t("onboarding.plan.title"), { name })}</h1>
      <div style={{ width: "100%", display: "flex", flexDirection: "column", gap: 10 }}>
        <PlanCard icon="padlock" title={t("onboarding.plan.block")} note={t("onboarding.plan.block_note")} delay={240} />
        <PlanCard icon="shield" title={t("onboarding.plan.focus")} note={t("onboarding.plan.focus_note")} delay={360} />
        <PlanCard icon="lightning" accent title={p("onboarding.plan.reclaim", projection(hours).reclaimDaysPerYear)} note={t("onboarding.plan.reclaim_note")} delay={480} />
      </div>
      <div style={{ marginTop: 16, width: 320 }}>
        <PrimaryButton disabled={!active} onClick={advance}>{t("onboarding.plan.cta")}</PrimaryButton>
      </div>
    </div>
  );
}

export function CommitStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const name = useDisplayName(t);
  const [committed, setCommitted] = useState(false);
  useEffect(() => {
    if (active) setCommitted(false);
  }, [active]);
  const advance = useAdvanceOnce(active, onAdvance);
  useDelay(advance, active && committed ? 340 : null);
  return (
    <div data-step="commit" style={block(280, 480)}>
      <h1 style={{ margin: 0, fontSize: 28, fontWeight: 800 }}>{fillAll(t("onboarding.commit.title"), { name })}</h1>
      <p style={{ margin: "10px 0 22px", fontSize: 16, color: MUTED }}>{t("onboarding.commit.sub")}</p>
      <PrimaryButton width={320} style={{ height: 56, transform: committed ? "scale(0.97)" : "none" }} onClick={() => active && setCommitted(true)}>
        ✓ {t("onboarding.commit.cta")}
      </PrimaryButton>
    </div>
  );
}
