// Tally, the onboarding's mascot: three poses cross-faded, placed and animated per step.
import type { StepId } from "./steps";

type Pose = "open" | "gesture" | "clasped";

interface Placement {
  pose: Pose;
  bottom: number;
  shown: boolean;
  idle: { keyframes: string; seconds: number } | null;
}

const idle = (keyframes: string, seconds: number) => ({ keyframes, seconds });

export const MASCOT: Record<StepId, Placement> = {
  intro: { pose: "open", bottom: 112, shown: true, idle: idle("onb-sway", 4.6) },
  name: { pose: "gesture", bottom: 466, shown: true, idle: idle("onb-breathe", 4) },
  age: { pose: "clasped", bottom: 466, shown: true, idle: idle("onb-bob", 3.2) },
  profile: { pose: "open", bottom: 466, shown: true, idle: idle("onb-breathe", 4.4) },
  university: { pose: "clasped", bottom: 466, shown: true, idle: idle("onb-breathe", 4.2) },
  screentime: { pose: "clasped", bottom: 466, shown: true, idle: idle("onb-leanIn", 3) },
  shock: { pose: "open", bottom: 466, shown: false, idle: null },
  calc: { pose: "open", bottom: 466, shown: true, idle: idle("onb-breathe", 4) },
  analysis: { pose: "clasped", bottom: 466, shown: true, idle: idle("onb-breathe", 3) },
  plan: { pose: "open", bottom: 466, shown: true, idle: idle("onb-leanIn", 3.2) },
  commit: { pose: "clasped", bottom: 466, shown: true, idle: idle("onb-breathe", 4) },
  account: { pose: "gesture", bottom: 466, shown: true, idle: idle("onb-breathe", 4.4) },
  verify: { pose: "gesture", bottom: 466, shown: true, idle: idle("onb-breathe", 4.4) },
};

/** An idle animation: its eight segments (onboarding.css) drawn at about twelve frames a second. */
export function idleAnimation({ keyframes, seconds }: { keyframes: string; seconds: number }): string {
  return `${keyframes} ${seconds}s steps(${Math.max(1, Math.round((seconds * 12) / 8))}) infinite`;
}

const ARMS: Record<Pose, string> = {
  open: "M70 150 Q40 120 30 90 M150 150 Q180 120 190 90",
  gesture: "M70 150 Q45 160 40 185 M150 150 Q185 125 185 80",
  clasped: "M70 150 Q95 185 110 180 M150 150 Q125 185 110 180",
};

function Figure({ pose, visible }: { pose: Pose; visible: boolean }) {
  return (
    <svg viewBox="0 0 220 220" width="100%" style={{ position: "absolute", inset: 0, opacity: visible ? 1 : 0, transition: "opacity 240ms ease" }} aria-hidden>
      <path d={ARMS[pose]} stroke="#a72c1c" strokeWidth="12" strokeLinecap="round" fill="none" />
      <path d="M60 120 Q60 60 110 60 Q160 60 160 120 L160 190 Q110 205 60 190 Z" fill="#c8402f" />
      <path d="M85 62 L85 45 Q85 22 110 22 Q135 22 135 45 L135 62" stroke="#1a1714" strokeWidth="10" fill="none" />
      <circle cx="92" cy="115" r="8" fill="#fffefb" />
      <circle cx="128" cy="115" r="8" fill="#fffefb" />
      <circle cx="93" cy="116" r="4" fill="#1a1714" />
      <circle cx="129" cy="116" r="4" fill="#1a1714" />
      <path d="M96 142 Q110 154 124 142" stroke="#fffefb" strokeWidth="5" strokeLinecap="round" fill="none" />
    </svg>
  );
}

export function Mascot({ step, reduced }: { step: StepId; reduced: boolean }) {
  const placement = MASCOT[step];
  const glow = step !== "intro" && step !== "shock";
  return (
    <div aria-hidden style={{ position: "absolute", left: "50%", width: 430, marginLeft: -215, bottom: placement.bottom, height: 0, pointerEvents: "none", opacity: placement.shown ? 1 : 0, transition: reduced ? "none" : "bottom 720ms cubic-bezier(.16,1,.3,1), opacity 300ms ease" }}>
      <div style={{ position: "absolute", bottom: 0, left: "50%", width: 200, height: 200, marginLeft: -100 }}>
        {glow && <div style={{ position: "absolute", top: -30, left: -20, width: 240, height: 200, borderRadius: "50%", background: "radial-gradient(circle, rgba(255,255,255,0.9), transparent 65%)" }} />}
        <div className="onb-mascot-idle" style={{ position: "absolute", inset: 0, transformOrigin: "50% 100%", animation: reduced || !placement.idle ? "none" : idleAnimation(placement.idle) }}>
          {(["open", "gesture", "clasped"] as const).map((pose) => (
            <Figure key={pose} pose={pose} visible={pose === placement.pose} />
          ))}
        </div>
      </div>
    </div>
  );
}
