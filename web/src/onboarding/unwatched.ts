// Whether anybody looks at the window: not once it has lost the focus, nor after a while without key, pointer or
// wheel input. The onboarding's looping decorations pause then: the window paints in software, and each of their
// frames costs CPU for as long as they run, on a screen a new user may leave open for hours.
import { useEffect, useState } from "react";

const UNWATCHED_AFTER_MS = 30_000;
const INPUT_EVENTS = ["pointermove", "pointerdown", "keydown", "wheel"] as const;

/** True while the window is without the focus or has had no input for `UNWATCHED_AFTER_MS`; followed live. */
export function useWindowUnwatched(): boolean {
  const [unwatched, setUnwatched] = useState(false);
  useEffect(() => {
    let lastInput = Date.now();
    let focusLost = false;
    // Runs until the input stops for long enough; input while it is stopped starts it again.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const idle = () => Date.now() - lastInput >= UNWATCHED_AFTER_MS;
    const update = () => setUnwatched(focusLost || idle());
    const wait = () => {
      timer = setTimeout(() => {
        timer = undefined;
        if (idle()) update();
        else wait();
      }, UNWATCHED_AFTER_MS - (Date.now() - lastInput));
    };
    const input = () => {
      lastInput = Date.now();
      if (timer !== undefined) return;
      wait();
      update();
    };
    const blur = () => {
      focusLost = true;
      update();
    };
    const focus = () => {
      focusLost = false;
      input();
      update();
    };
    wait();
    for (const name of INPUT_EVENTS) window.addEventListener(name, input, { capture: true, passive: true });
    window.addEventListener("blur", blur);
    window.addEventListener("focus", focus);
    return () => {
      clearTimeout(timer);
      for (const name of INPUT_EVENTS) window.removeEventListener(name, input, { capture: true });
      window.removeEventListener("blur", blur);
      window.removeEventListener("focus", focus);
    };
  }, []);
  return unwatched;
}
