// Work that waits until the page's first screen is on the screen: the first screen's own code, calls and paint go
// first, and what later screens need (their code) loads after it.

let shown = false;
const waiting: Array<() => void> = [];

const nextFrame: (callback: () => void) => void =
  typeof requestAnimationFrame === "function" ? (callback) => requestAnimationFrame(() => callback()) : (callback) => setTimeout(callback, 16);

/** Runs the work once the first screen is painted (at once, in a later task, when it already is). */
export function afterFirstScreen(work: () => void): void {
  if (shown) setTimeout(work, 0);
  else waiting.push(work);
}

/** The first screen is rendered: the waiting work runs once it is painted (two frames on). Later calls do nothing. */
export function firstScreenShown(): void {
  if (shown) return;
  shown = true;
  nextFrame(() => nextFrame(() => setTimeout(() => waiting.splice(0).forEach((work) => work()), 0)));
}
