// Whether anybody looks at the window: not once it has lost the focus, nor after a while without key, pointer or
// wheel input. The window's endless decorations (class ov-loop, and the onboarding stage's) hold still then, where
// they are: the window paints in software, and each of their frames costs CPU for as long as they run, on screens
// left open for hours (the first screen, a running session's focus page).

export const UNWATCHED_AFTER_MS = 30_000;
const INPUT_EVENTS = ["pointermove", "pointerdown", "keydown", "wheel"] as const;

/** Keeps `root`'s data-loops at "paused" while the window is unwatched, else "running"; answers the stop. */
export function holdLoopsWhileUnwatched(root: HTMLElement = document.documentElement): () => void {
  let lastInput = Date.now();
  let focusLost = false;
  // Runs until the input stops for long enough; input while it is stopped starts it again.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const idle = () => Date.now() - lastInput >= UNWATCHED_AFTER_MS;
  const update = () => {
    const state = focusLost || idle() ? "paused" : "running";
    if (root.dataset.loops !== state) root.dataset.loops = state;
  };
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
  update();
  wait();
  for (const name of INPUT_EVENTS) window.addEventListener(name, input, { capture: true, passive: true });
  window.addEventListener("blur", blur);
  window.addEventListener("focus", focus);
  return () => {
    clearTimeout(timer);
    for (const name of INPUT_EVENTS) window.removeEventListener(name, input, { capture: true });
    window.removeEventListener("blur", blur);
    window.removeEventListener("focus", focus);
    delete root.dataset.loops;
  };
}
