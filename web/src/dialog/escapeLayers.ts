// Escape belongs to the innermost open layer (a dialog, a popover, a menu) and to nothing else: one window
// listener, ahead of every other (capture phase), gives the key to the layer opened last and stops it there. A
// page's own reaction to Escape (the focus page asks to end its session) is a base layer, below every other.
// A page shown in a frame (help, tutorials) takes the keys while it has the focus: its script posts
// FRAME_ESCAPE to the window, which counts as Escape when it comes from one of the document's frames.
import { useEffect, useRef } from "react";

/** What a framed page posts to the window when Escape is pressed in it (web/public/framed-page.js). */
export const FRAME_ESCAPE = "tallowen:escape";

interface Layer {
  handle: () => void;
  base: boolean;
}

const layers: Layer[] = [];

function innermost(): Layer | undefined {
  for (let i = layers.length - 1; i >= 0; i -= 1) if (!layers[i]!.base) return layers[i];
  return layers[layers.length - 1];
}

function onKey(event: KeyboardEvent): void {
  if (event.key !== "Escape") return;
  const layer = innermost();
  if (!layer) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  layer.handle();
}

// Only the document's own frames speak for the keyboard; any other window's message is ignored.
function onFrameMessage(event: MessageEvent): void {
  if (event.data !== FRAME_ESCAPE || event.source === null) return;
  const fromFrame = [...document.querySelectorAll("iframe")].some((frame) => frame.contentWindow === event.source);
  if (fromFrame) innermost()?.handle();
}

function add(layer: Layer): () => void {
  if (layers.length === 0) {
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("message", onFrameMessage);
  }
  layers.push(layer);
  return () => {
    const index = layers.indexOf(layer);
    if (index >= 0) layers.splice(index, 1);
    if (layers.length === 0) {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("message", onFrameMessage);
    }
  };
}

/** Whether any layer above the page's own is open (a dialog, popover or menu). */
export function layerOpen(): boolean {
  return layers.some((layer) => !layer.base);
}

/**
 * Makes the caller a layer while `open`: Escape calls the latest `onEscape` when this is the innermost layer.
 * `base` layers are the pages' own and come below every other.
 */
export function useEscapeLayer(open: boolean, onEscape: () => void, base = false): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    if (!open) return;
    return add({ handle: () => latest.current(), base });
  }, [open, base]);
}
