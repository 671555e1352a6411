// The end-of-session sound, synthesised with the Web Audio API: "bell", "chime" or "none".
export type EndSound = "bell" | "chime" | "none";

interface Tone {
  frequency: number;
  start: number;
  duration: number;
  peak?: number;
}

const CHIME: Tone[] = [
  { frequency: 659.25, start: 0, duration: 0.5 },
  { frequency: 880, start: 0.14, duration: 0.5 },
  { frequency: 1174.66, start: 0.28, duration: 0.75 },
];
const BELL: Tone[] = [
  { frequency: 880, start: 0, duration: 1.15, peak: 0.06 },
  { frequency: 1320, start: 0, duration: 1.15, peak: 0.06 },
];
const DEFAULT_PEAK = 0.16;

let currentSound: EndSound = "bell";
let context: AudioContext | null = null;

export function setEndSound(name: string): void {
  currentSound = name === "chime" || name === "none" ? name : "bell";
}

export function getEndSound(): EndSound {
  return currentSound;
}

/** The tones a sound name plays; "none" plays nothing and any unknown name plays the bell. */
export function tonesOf(name: string): Tone[] {
  if (name === "none") return [];
  return name === "chime" ? CHIME : BELL;
}

function audioContext(): AudioContext | null {
  if (context) return context;
  const Constructor = (window as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Constructor) return null;
  try {
    context = new Constructor();
  } catch {
    return null;
  }
  return context;
}

export function playEndSound(name: string = currentSound): void {
  const tones = tonesOf(name);
  if (tones.length === 0) return;
  const audio = audioContext();
  if (!audio) return;
  audio.resume().catch(() => undefined);
  const now = audio.currentTime;
  for (const tone of tones) {
    const start = now + tone.start;
    const end = start + tone.duration;
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    oscillator.type = "sine";
    oscillator.frequency.value = tone.frequency;
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.linearRampToValueAtTime(tone.peak ?? DEFAULT_PEAK, start + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start(start);
    oscillator.stop(end + 0.02);
  }
}
