// The focus-sound player: one looping audio element, the chosen sound, its phase, the volume and the listening
// time. The signed-in layout creates one (FocusSounds) and every screen drives it through useFs. Its choice,
// volume and time are restored at creation (ready, not playing) and saved on every change; a record that could
// not be read is not saved over.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { findFocusSound } from "./catalogue";
import { loadFocusSound, saveFocusSound } from "./store";

export type SoundPhase = "empty" | "loading" | "playing" | "idle" | "error";

export interface FocusSoundPlayer {
  sound: string;
  phase: SoundPhase;
  vol: number;
  elapsed: number;
  pick: (id: string) => void;
  toggle: () => void;
  setVol: (value: number) => void;
  stop: () => void;
}

export const INITIAL_VOLUME = 0.55;

const clamp01 = (value: number) => (Number.isNaN(value) ? 0 : Math.min(1, Math.max(0, value)));

// The web view's media player takes no address of the application's own scheme (where a local account service's
// sounds are served): such a sound is fetched and played from a blob address, which the caller releases.
const APP_SCHEME = "tallowen:";

async function blobAddress(url: string): Promise<string> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`the sound answered ${response.status}`);
  return URL.createObjectURL(await response.blob());
}

export function useFocusSoundPlayer(): FocusSoundPlayer {
  const [sound, setSoundState] = useState("");
  const [phase, setPhaseState] = useState<SoundPhase>("empty");
  const [vol, setVolState] = useState(INITIAL_VOLUME);
  const [elapsed, setElapsedState] = useState(0);
  const [restored, setRestored] = useState(false);
  const restoredRef = useRef(false);
  // The latest values, for callbacks and timers that outlive a render.
  const live = useRef({ sound: "", phase: "empty" as SoundPhase, vol: INITIAL_VOLUME, elapsed: 0 });
  const audio = useRef<HTMLAudioElement | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const request = useRef(0);
  const blob = useRef("");  // the blob address the element plays, if any

  const releaseBlob = useCallback(() => {
    if (blob.current) URL.revokeObjectURL(blob.current);
    blob.current = "";
  }, []);

  const setSound = useCallback((value: string) => {
    live.current.sound = value;
    setSoundState(value);
  }, []);
  const setPhase = useCallback((value: SoundPhase) => {
    live.current.phase = value;
    setPhaseState(value);
  }, []);
  const setElapsed = useCallback((value: number) => {
    live.current.elapsed = value;
    setElapsedState(value);
  }, []);

  const stopTimer = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);
  const startTimer = useCallback(() => {
    stopTimer();
    timer.current = setInterval(() => setElapsed(live.current.elapsed + 1), 1_000);
  }, [setElapsed, stopTimer]);

  const element = useCallback((): HTMLAudioElement => {
    if (audio.current) return audio.current;
    const created = new Audio();
    created.loop = true;
    created.preload = "auto";
    created.volume = live.current.vol;
    created.addEventListener("error", () => {
      if (!created.getAttribute("src")) return;
      setPhase("error");
      stopTimer();
    });
    audio.current = created;
    return created;
  }, [setPhase, stopTimer]);

  // Starts playback of the element as request `n`; only the latest request's outcome changes the phase.
  const startPlaying = useCallback(
    (el: HTMLAudioElement, n: number) => {
      Promise.resolve()
        .then(() => el.play())
        .then(
          () => {
            if (request.current !== n) return;
            setPhase("playing");
            startTimer();
          },
          () => {
            if (request.current !== n) return;
            setPhase("error");
            stopTimer();
          },
        );
    },
    [setPhase, startTimer, stopTimer],
  );

  const play = useCallback(
    (id: string, resetElapsed: boolean) => {
      const found = findFocusSound(id);
      if (!found) {
        setPhase("error");
        return;
      }
      const el = element();
      const n = ++request.current;
      setSound(id);
      setPhase("loading");
      stopTimer();
      if (resetElapsed) setElapsed(0);
      releaseBlob();
      if (!found.sound.url.startsWith(APP_SCHEME)) {
        el.src = found.sound.url;
        el.load();
        startPlaying(el, n);
        return;
      }
      blobAddress(found.sound.url).then(
        (address) => {
          if (request.current !== n) {
            URL.revokeObjectURL(address);
            return;
          }
          blob.current = address;
          el.src = address;
          el.load();
          startPlaying(el, n);
        },
        () => {
          if (request.current !== n) return;
          setPhase("error");
        },
      );
    },
    [element, releaseBlob, setElapsed, setPhase, setSound, startPlaying, stopTimer],
  );

  const pick = useCallback(
    (id: string) => {
      const { sound: current, phase: now } = live.current;
      if (id === current && now === "playing") return;
      play(id, id !== current);
    },
    [play],
  );

  const toggle = useCallback(() => {
    const { sound: current, phase: now } = live.current;
    if (now === "empty" || now === "loading") return;
    const el = audio.current;
    if (now === "error" || !el || !el.getAttribute("src")) {
      if (current) play(current, false);
      return;
    }
    if (now === "playing") {
      el.pause();
      stopTimer();
      setPhase("idle");
      return;
    }
    const n = ++request.current;
    setPhase("loading");
    startPlaying(el, n);
  }, [play, setPhase, startPlaying, stopTimer]);

  const setVol = useCallback((value: number) => {
    const next = clamp01(value);
    live.current.vol = next;
    setVolState(next);
    if (audio.current) audio.current.volume = next;
  }, []);

  const stop = useCallback(() => {
    ++request.current;
    const el = audio.current;
    if (el) {
      el.pause();
      el.removeAttribute("src");
      el.load();
    }
    releaseBlob();
    stopTimer();
    setSound("");
    setPhase("empty");
    setElapsed(0);
  }, [releaseBlob, setElapsed, setPhase, setSound, stopTimer]);

  // Restore once; the sound is made ready, not started.
  useEffect(() => {
    let cancelled = false;
    void loadFocusSound().then((stored) => {
      if (cancelled || !stored) return;
      const { record } = stored;
      if (record) {
        if (typeof record.volume === "number") setVol(record.volume);
        const id = typeof record.sound === "string" ? record.sound : "";
        // A choice made while the record was read wins over it.
        if (findFocusSound(id) && request.current === 0) {
          const stored = record.elapsed;
          setSound(id);
          setElapsed(typeof stored === "number" && Number.isFinite(stored) && stored > 0 ? Math.floor(stored) : 0);
          setPhase("idle");
        }
      }
      restoredRef.current = true;
      setRestored(true);
    });
    return () => {
      cancelled = true;
    };
  }, [setElapsed, setPhase, setSound, setVol]);

  useEffect(() => {
    if (!restored) return;
    void saveFocusSound({ sound, volume: vol, elapsed: live.current.elapsed });
  }, [restored, sound, vol, phase]);

  // Discarded (sign-out, the page closing): release the stream and save the last state.
  useEffect(
    () => () => {
      ++request.current;
      const el = audio.current;
      if (el) {
        el.pause();
        el.removeAttribute("src");
      }
      releaseBlob();
      stopTimer();
      const { sound: last, vol: volume, elapsed: seconds } = live.current;
      if (restoredRef.current) void saveFocusSound({ sound: last, volume, elapsed: seconds });
    },
    [releaseBlob, stopTimer],
  );

  return useMemo(
    () => ({ sound, phase, vol, elapsed, pick, toggle, setVol, stop }),
    [sound, phase, vol, elapsed, pick, toggle, setVol, stop],
  );
}

const FocusSoundsContext = createContext<FocusSoundPlayer | null>(null);

/** The one player of the signed-in layout; the "pause-sounds" shortcut ("ov:pause-sounds") toggles it. */
export function FocusSounds({ children }: { children: ReactNode }) {
  const player = useFocusSoundPlayer();
  const { toggle } = player;
  useEffect(() => {
    const onPause = () => toggle();
    window.addEventListener("ov:pause-sounds", onPause);
    return () => window.removeEventListener("ov:pause-sounds", onPause);
  }, [toggle]);
  return <FocusSoundsContext.Provider value={player}>{children}</FocusSoundsContext.Provider>;
}

export function useFs(): FocusSoundPlayer {
  const player = useContext(FocusSoundsContext);
  if (!player) throw new Error("useFs must be used within a FocusSounds provider (AppShell)");
  return player;
}
