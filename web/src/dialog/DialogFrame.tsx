// The frame every modal dialog and popover shares: a backdrop that closes it when pressed, Escape that closes it
// when it is the innermost layer, and the panel carrying the dialog role and a name, which takes the keyboard
// and keeps it inside until it closes. Each dialog keeps its own look through the frame's properties.
import { useRef, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from "react";
import { Overlay } from "../screens/Overlay";
import { useEscapeLayer } from "./escapeLayers";
import { focusEdge, useFocusTrap } from "./useFocusTrap";

type Marks = { [attribute: `data-${string}`]: string };

/** The backdrop of the plain dialogs: no blur, no fade-in, closed as soon as a press on it starts. */
export const STILL_BACKDROP = { blur: 0, fade: false, closeOn: "mousedown" } as const;

export interface DialogFrameProps {
  /** Called by a press on the backdrop and by Escape. */
  onClose: () => void;
  /** False while Escape must not close the dialog (a request it cannot abandon is running). */
  escapeCloses?: boolean;
  /** What Escape does instead of closing (a dialog that first stops something running inside it). */
  onEscape?: () => void;
  /** Same for a press on the backdrop. */
  backdropCloses?: boolean;
  /** "dialog", or "alertdialog" for a question that interrupts the user. */
  role?: "dialog" | "alertdialog";
  /** A popover: the panel is placed by its own style (viewport coordinates) over a clear backdrop. */
  anchored?: boolean;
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
  describedBy?: string;
  /** The panel's id (a button that opens it names it in aria-controls). */
  id?: string;
  /** Classes added to the panel's own "ov-pop". */
  panelClassName?: string;
  panelStyle: CSSProperties;
  onPanelKeyDown?: (event: KeyboardEvent<HTMLDivElement>) => void;
  /** The panel holds a framed page: Tab past either end of the page comes back round inside the panel. */
  framed?: boolean;
  children: ReactNode;
}

// A stop of the Tab order at one end of a panel holding a frame: the keyboard reaches it only when it leaves the
// framed page (the panel's own Tab handler never stops here), and goes on to the other end of the panel.
function FocusGuard({ panel, to }: { panel: RefObject<HTMLDivElement | null>; to: "first" | "last" }) {
  return <span data-focus-guard={to} tabIndex={0} onFocus={() => focusEdge(panel.current, to)} />;
}

export function DialogFrame(props: DialogFrameProps) {
  const { onClose, onEscape, escapeCloses = true, backdropCloses = true, role = "dialog", anchored = false, layer, fade = true, closeOn = "click", marks, label, labelledBy, describedBy, id, panelClassName, panelStyle, onPanelKeyDown, framed = false, children } = props;
  const tint = anchored ? "transparent" : (props.tint ?? "#1a171466");
  const blur = anchored ? 0 : (props.blur ?? 3);
  const portal = anchored || props.portal === true;
  useEscapeLayer(true, () => {
    if (escapeCloses) (onEscape ?? onClose)();
  });
  const panel = useRef<HTMLDivElement>(null);
  const trapTab = useFocusTrap(panel);
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget && backdropCloses) onClose();
  };
  const placement: CSSProperties = anchored ? {} : { display: "flex", alignItems: "center", justifyContent: "center" };
  const frame = (
    <div
      {...marks}
      className={fade ? "ov-fade" : undefined}
      onClick={closeOn === "click" ? onBackdrop : undefined}
      onMouseDown={closeOn === "mousedown" ? onBackdrop : undefined}
      style={{ position: "fixed", inset: 0, zIndex: layer, background: tint, backdropFilter: blur > 0 ? `blur(${blur}px)` : undefined, ...placement }}
    >
      <div
        ref={panel}
        id={id}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={panelClassName ? `ov-pop ${panelClassName}` : "ov-pop"}
        onKeyDown={(event) => {
          onPanelKeyDown?.(event);
          trapTab(event);
        }}
        style={{ outline: "none", ...panelStyle }}
      >
        {framed && <FocusGuard panel={panel} to="last" />}
        {children}
        {framed && <FocusGuard panel={panel} to="first" />}
      </div>
    </div>
  );
  return portal ? <Overlay>{frame}</Overlay> : frame;
}
