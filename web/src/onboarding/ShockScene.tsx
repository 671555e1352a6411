// The shock step's scene over the flow's dark red background: a pulsing light spot, two rings expanding from
// the centre, four particles floating up and, in place of a video clip, Tally drawn startled (wide eyes, open
// mouth, raised arms), who startles in and shakes once the text shows. Silent by nature; under reduced motion
// everything stands still.

// Left, top (stage pixels), size, opacity, period and delay of the four particles.
export const SHOCK_PARTICLES: ReadonlyArray<{ left: string; top: number; size: number; opacity: number; period: string; delay: string }> = [
  { left: "30%", top: 400, size: 9, opacity: 0.8, period: "3.2s", delay: "0s" },
  { left: "68%", top: 380, size: 6, opacity: 0.66, period: "3.6s", delay: "0.7s" },
  { left: "48%", top: 430, size: 5, opacity: 0.6, period: "4s", delay: "1.4s" },
  { left: "76%", top: 410, size: 5, opacity: 0.52, period: "3.4s", delay: "2s" },
];

function StartledTally() {
  return (
    <svg viewBox="0 0 220 220" width="220" height="220" aria-hidden>
      <g className="onb-shock-marks" stroke="#fffefb" strokeWidth="7" strokeLinecap="round">
        <path d="M36 40 L52 62" />
        <path d="M22 78 L46 84" />
        <path d="M184 40 L168 62" />
        <path d="M198 78 L174 84" />
      </g>
      <path d="M70 150 Q46 112 50 74 M150 150 Q174 112 170 74" stroke="#7e2114" strokeWidth="12" strokeLinecap="round" fill="none" />
      <path d="M60 120 Q60 60 110 60 Q160 60 160 120 L160 190 Q110 205 60 190 Z" fill="#e5563f" />
      <path d="M85 62 L85 38 Q85 14 110 14 Q135 14 135 38 L135 62" stroke="#1a1714" strokeWidth="10" fill="none" className="onb-shock-shackle" />
      <path d="M80 96 Q92 88 104 96 M116 96 Q128 88 140 96" stroke="#1a1714" strokeWidth="4" strokeLinecap="round" fill="none" />
      <circle cx="92" cy="116" r="11" fill="#fffefb" />
      <circle cx="128" cy="116" r="11" fill="#fffefb" />
      <circle className="onb-shock-pupil" cx="92" cy="116" r="3.5" fill="#1a1714" />
      <circle className="onb-shock-pupil" cx="128" cy="116" r="3.5" fill="#1a1714" />
      <ellipse className="onb-shock-mouth" cx="110" cy="152" rx="9" ry="12" fill="#1a1714" />
    </svg>
  );
}

/** The scene; `startled` once the step shows (the figure startles in), `shaking` once the text shows. */
export function ShockScene({ startled, shaking }: { startled: boolean; shaking: boolean }) {
  return (
    <div aria-hidden data-shock-scene>
      <div className="onb-shock-spot" style={{ position: "absolute", top: 0, left: 0, right: 0, height: 420, background: "radial-gradient(circle at 50% 55%, rgba(255,255,255,0.22), transparent 55%)" }} />
      <span className="onb-shock-ring" />
      <span className="onb-shock-ring onb-shock-ring-late" />
      {SHOCK_PARTICLES.map((particle) => (
        <span
          key={particle.left}
          className="onb-shock-particle"
          style={{ left: particle.left, top: particle.top, width: particle.size, height: particle.size, opacity: particle.opacity, animationDuration: particle.period, animationDelay: particle.delay }}
        />
      ))}
      <div className={startled ? "onb-shock-figure onb-shock-startle" : "onb-shock-figure"} style={{ opacity: startled ? 1 : 0 }}>
        <div className={shaking ? "onb-shock-shaking" : undefined}>
          <StartledTally />
        </div>
      </div>
    </div>
  );
}
