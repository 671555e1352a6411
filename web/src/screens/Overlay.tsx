// Dialogs are drawn over the whole window: a screen's own animation would otherwise confine a fixed layer to
// the screen. They stay inside the application root so the dark theme's filter applies to them too.
import type { ReactNode } from "react";
import { createPortal } from "react-dom";

export function Overlay({ children }: { children: ReactNode }) {
  return createPortal(children, document.querySelector(".app-root") ?? document.body);
}
