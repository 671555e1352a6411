// The frame the modal dialogs share: a tinted backdrop that closes the dialog when pressed, Escape that closes
// it, and the panel carrying the dialog role, which keeps the keyboard inside. Each dialog keeps its own look
// through the frame's properties.
import { useRef, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { Overlay } from "../screens/Overlay";
import { useEscapeKey } from "./useEscapeKey";
import { useFocusTrap } from "./useFocusTrap";

type Marks = { [attribute: `data-${string}`]: string };

export interface DialogFrameProps {
  /** Called by a press on the backdrop and by Escape. */
  onClose: () => void;
  /** False while a dialog opened above this one owns Escape. */
  escapeCloses?: boolean;
  /** The backdrop's stacking level, tint and blur in pixels. */
  layer: number;
  tint?: string;
  blur?: number;
  /** The backdrop fades in. */
  fade?: boolean;
  /** Drawn over the whole window rather than inside the current screen. */
  portal?: boolean;
  /** Whether the backdrop closes on a full click or as soon as the press starts. */
  closeOn?: "click" | "mousedown";
  /** Attributes that name the backdrop for tests and the window tests. */
  marks?: Marks;
  label?: string;
  labelledBy?: string;
  /** Classes added to the panel's own "ov-pop". */
  panelClassName?: string;
  panelStyle: CSSProperties;
  onPanelKeyDown?: (event: KeyboardEvent<HTMLDivElement>) => void;
  children: ReactNode;
}

export function DialogFrame(props: DialogFrameProps) {
  const { onClose, escapeCloses = true, layer, tint = "#1a171466", blur = 3, fade = true, portal = false, closeOn = "click", marks, label, labelledBy, panelClassName, panelStyle, onPanelKeyDown, children } = props;
  useEscapeKey(escapeCloses, onClose);
  const panel = useRef<HTMLDivElement>(null);
  const trapTab = useFocusTrap(panel);
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };
  const frame = (
    <div
      {...marks}
      className={fade ? "ov-fade" : undefined}
      onClick={closeOn === "click" ? onBackdrop : undefined}
      onMouseDown={closeOn === "mousedown" ? onBackdrop : undefined}
      style={{ position: "fixed", inset: 0, zIndex: layer, background: tint, backdropFilter: `blur(${blur}px)`, display: "flex", alignItems: "center", justifyContent: "center" }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={panelClassName ? `ov-pop ${panelClassName}` : "ov-pop"}
        onKeyDown={(event) => {
          onPanelKeyDown?.(event);
          trapTab(event);
        }}
        style={{ outline: "none", ...panelStyle }}
      >
        {children}
      </div>
    </div>
  );
  return portal ? <Overlay>{frame}</Overlay> : frame;
}
