// The scrolling week: day headers, hour gutter, seven columns of blocks, the now-line and the paused veil. It
// turns pointer drags into previews and hands the outcome to the screen; each block is also a keyboard stop that
// Enter or Space opens.
import { useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode, type RefObject } from "react";
import { fill, useT } from "../i18n";
import {
  anchorAt,
  blockBox,
  clockText,
  COLUMN_HEIGHT_PX,
  createdSpan,
  DAY_KEYS,
  WEEK_ORDER,
  dragPreview,
  GUTTER_PX,
  HEADER_PX,
  hasMoved,
  HOUR_PX,
  inProgress,
  MIN_COLUMN_PX,
  PX_PER_MINUTE,
  STEP,
  DAY_MINUTES,
  type DragMode,
  type DragStart,
  type Preview,
  type SchedEvt,
} from "./geometry";

/** A column's box relative to the grid card, where popovers are placed. */
export interface ColumnBox {
  left: number;
  width: number;
}

export interface BlockLook {
  name: string;
  color: string | null;
}

export interface WeekGridProps {
  events: SchedEvt[];
  active: boolean;
  now: Date;
  runningId: string | null;
  editing: { id: string | null; day: number; start: number; end: number } | null;
  popoverOpen: boolean;
  look: (event: SchedEvt) => BlockLook;
  scrollRef: RefObject<HTMLDivElement | null>;
  cardRef: RefObject<HTMLDivElement | null>;
  onClosePopover: () => void;
  onCreate: (day: number, start: number, end: number, column: ColumnBox) => void;
  onOpen: (event: SchedEvt, column: ColumnBox) => void;
  onChange: (id: string, day: number, start: number, end: number) => void;
  onExtend: (end: number) => void;
  children?: ReactNode;
}

interface ActiveDrag extends DragStart {
  id: string | null;
  pointerId: number;
  x: number;
  y: number;
  moved: boolean;
}

const HOURS = Array.from({ length: 23 }, (_, index) => index + 1);

export function WeekGrid(props: WeekGridProps) {
  const t = useT();
  const dragRef = useRef<ActiveDrag | null>(null);
  const [preview, setPreview] = useState<(Preview & { id: string | null }) | null>(null);
  const today = props.now.getDay();
  const nowMinute = props.now.getHours() * 60 + props.now.getMinutes();

  const columnBox = (element: HTMLElement): ColumnBox => {
    const card = props.cardRef.current?.getBoundingClientRect();
    const rect = element.getBoundingClientRect();
    return { left: rect.left - (card?.left ?? 0), width: rect.width };
  };

  const press = (day: number) => (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.pointerType === "mouse" && event.button !== 0) return;
    const column = event.currentTarget;
    const rect = column.getBoundingClientRect();
    const blockElement = (event.target as HTMLElement).closest<HTMLElement>("[data-event-id]");
    const target = blockElement ? props.events.find((item) => item.id === blockElement.dataset.eventId) : undefined;
    let mode: DragMode;
    if (!target) {
      if (props.popoverOpen) {
        props.onClosePopover();
        return;
      }
      mode = "create";
    } else {
      props.onClosePopover();
      const edge = (event.target as HTMLElement).closest<HTMLElement>("[data-edge]")?.dataset.edge;
      mode = edge === "top" ? "rt" : edge === "bottom" ? "rb" : "move";
      if (target.id === props.runningId && mode !== "rb") {
        if (!props.popoverOpen) props.onOpen(target, columnBox(column));
        return;
      }
    }
    event.preventDefault();
    column.setPointerCapture?.(event.pointerId);
    const anchor = anchorAt(event.clientY - rect.top);
    dragRef.current = {
      mode,
      id: target?.id ?? null,
      column: day,
      start: target ? target.start : anchor,
      end: target ? target.end : Math.min(DAY_MINUTES, anchor + STEP),
      columnWidth: rect.width,
      running: target !== undefined && target.id === props.runningId,
      pointerId: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      moved: false,
    };
    if (mode === "create") setPreview({ mode: "create", id: null, column: day, start: anchor, end: Math.min(DAY_MINUTES, anchor + STEP) });
  };

  const move = (event: ReactPointerEvent<HTMLDivElement>) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== event.pointerId) return;
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    if (!drag.moved && !hasMoved(dx, dy)) return;
    drag.moved = true;
    const top = event.currentTarget.getBoundingClientRect().top;
    setPreview({ ...dragPreview(drag, dx, dy, event.clientY - top), id: drag.id });
  };

  const release = (event: ReactPointerEvent<HTMLDivElement>) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== event.pointerId) return;
    dragRef.current = null;
    const column = event.currentTarget;
    const top = column.getBoundingClientRect().top;
    const outcome = dragPreview(drag, event.clientX - drag.x, event.clientY - drag.y, event.clientY - top);
    setPreview(null);
    const target = drag.id ? props.events.find((item) => item.id === drag.id) : undefined;
    if (drag.mode === "create") {
      if (!drag.moved) return;
      const span = createdSpan(outcome);
      props.onCreate(drag.column, span.start, span.end, columnBox(column));
      return;
    }
    if (!target) return;
    if (!drag.moved) {
      props.onOpen(target, columnBox(column));
      return;
    }
    if (drag.running) {
      if (outcome.end > target.end) props.onExtend(outcome.end);
      return;
    }
    props.onChange(target.id, outcome.column, outcome.start, outcome.end);
  };

  const cancel = () => {
    dragRef.current = null;
    setPreview(null);
  };

  // Enter or Space on a block opens what a click on it opens, beside its column.
  const keyOpen = (target: SchedEvt) => (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    const column = event.currentTarget.closest<HTMLElement>("[data-day-column]");
    if (column) props.onOpen(target, columnBox(column));
  };

  // What a screen reader says for a block: first the lines it shows, as it shows them (a spoken name holds the
  // visible one), then its day, what it has no room to show, its lock and whether it runs now.
  const blockName = (event: SchedEvt, place: { day: number; start: number; end: number }, look: BlockLook): string => {
    const lines = shownLines(blockBox(place.start, place.end).height);
    const day = t(`schedules.dayname.${DAY_KEYS[place.day]}`);
    return [
      typeof event.title === "string" ? event.title.trim() : "",
      lines.blocklist ? look.name : "",
      lines.time ? timeSpan(place.start, place.end) : "",
      lines.time ? day : fill(t("schedules.block_when"), { day, start: clockText(place.start), end: clockText(place.end) }),
      lines.blocklist ? "" : fill(t("schedules.block_blocklist"), { name: look.name }),
      event.hard ? t("schedules.block_hard") : "",
      event.id === props.runningId ? t("schedules.current.runningNow") : "",
    ]
      .filter((part) => part !== "")
      .join(", ");
  };

  // Blocks in the order of the day, so that Tab walks each day from morning to night.
  const inDayOrder = [...props.events].sort((a, b) => a.start - b.start || a.end - b.end);

  // Where each block shows: the editor's form while it is edited, the preview while it is dragged.
  const shown = (event: SchedEvt) => {
    if (preview && preview.id === event.id) return { day: preview.column, start: preview.start, end: preview.end };
    if (props.editing && props.editing.id === event.id) return props.editing;
    return { day: event.day, start: event.start, end: event.end };
  };

  return (
    <div
      ref={props.scrollRef}
      className="ov-scroll"
      data-week-grid
      // The week scrolls: it takes the keyboard's focus so the arrow keys scroll it.
      role="region"
      aria-label={t("schedules.week")}
      tabIndex={0}
      // Its focus ring inside its edge: the card around it clips anything drawn outside.
      style={{ position: "absolute", inset: 0, overflow: "auto", outlineOffset: -3 }}
    >
      <div
        style={{
          position: "relative",
          display: "grid",
          gridTemplateColumns: `${GUTTER_PX}px repeat(7, minmax(${MIN_COLUMN_PX}px, 1fr))`,
          minWidth: GUTTER_PX + 7 * MIN_COLUMN_PX,
        }}
      >
        <div style={{ position: "sticky", top: 0, left: 0, zIndex: 7, height: HEADER_PX, background: "#fffefb", borderBottom: "1px solid var(--ov-line)" }} />
        {WEEK_ORDER.map((day) => (
          <div
            key={day}
            data-day-header={day}
            style={{
              position: "sticky",
              top: 0,
              zIndex: 6,
              height: HEADER_PX,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              gap: 6,
              background: "#fffefb",
              borderBottom: "1px solid var(--ov-line)",
              fontSize: 13,
              fontWeight: day === today ? 700 : 500,
              color: day === today ? "var(--ov-ink)" : "var(--ov-text-3)",
              whiteSpace: "nowrap",
            }}
          >
            {day === today && <span aria-hidden style={{ width: 6, height: 6, borderRadius: 999, background: "#d64a36" }} />}
            {t(`schedules.day.${DAY_KEYS[day]}`)}
          </div>
        ))}
        <div style={{ position: "relative", height: COLUMN_HEIGHT_PX }}>
          {HOURS.map((hour) => (
            <span
              key={hour}
              style={{ position: "absolute", top: hour * HOUR_PX, right: 10, transform: "translateY(-50%)", fontSize: 11, color: "var(--ov-muted)", fontVariantNumeric: "tabular-nums" }}
            >
              {clockText(hour * 60)}
            </span>
          ))}
        </div>
        {WEEK_ORDER.map((day) => (
          <div
            key={day}
            data-day-column={day}
            onPointerDown={press(day)}
            onPointerMove={move}
            onPointerUp={release}
            onPointerCancel={cancel}
            style={{
              position: "relative",
              height: COLUMN_HEIGHT_PX,
              borderLeft: "1px solid var(--ov-line)",
              touchAction: "none",
              background: `repeating-linear-gradient(to bottom, ${day === today ? "#fbf3ec" : "transparent"} 0 ${HOUR_PX - 1}px, var(--ov-line) ${HOUR_PX - 1}px ${HOUR_PX}px)`,
            }}
          >
            {inDayOrder.map((event) => {
              const place = shown(event);
              if (place.day !== day) return null;
              const look = props.look(event);
              return (
                <ScheduleBlock
                  key={event.id}
                  event={event}
                  start={place.start}
                  end={place.end}
                  look={look}
                  name={blockName(event, place, look)}
                  onKeyDown={keyOpen(event)}
                  editing={props.editing?.id === event.id}
                  dragging={preview?.id === event.id}
                  running={event.id === props.runningId}
                  raised={props.active && event.id !== props.runningId && inProgress(event, props.now)}
                />
              );
            })}
            {preview && preview.mode === "create" && preview.column === day && (
              <div
                data-preview
                style={{
                  position: "absolute",
                  left: 4,
                  right: 4,
                  ...blockBox(preview.start, preview.end),
                  borderRadius: 10,
                  background: "rgba(224,120,86,0.18)",
                  border: "1.5px dashed var(--ov-accent)",
                  fontSize: 11,
                  fontWeight: 600,
                  padding: "3px 7px",
                  color: "var(--ov-accent-ink)",
                  pointerEvents: "none",
                }}
              >
                {timeSpan(preview.start, preview.end)}
              </div>
            )}
          </div>
        ))}
        <div
          aria-hidden
          data-now-line
          style={{
            position: "absolute",
            left: GUTTER_PX,
            right: 0,
            top: HEADER_PX + nowMinute * PX_PER_MINUTE,
            borderTop: "2px dotted #d64a36",
            zIndex: 1,
            pointerEvents: "none",
          }}
        />
        {!props.active && (
          <div
            aria-hidden
            data-paused-veil
            style={{ position: "absolute", left: GUTTER_PX, right: 0, top: HEADER_PX, bottom: 0, background: "rgba(242,237,227,0.55)", zIndex: 5, pointerEvents: "none" }}
          />
        )}
      </div>
      {props.children}
    </div>
  );
}

// The lines a block of that height has room for besides its title.
function shownLines(height: number): { blocklist: boolean; time: boolean } {
  return { blocklist: height >= 52, time: height >= 36 };
}

// A block's times as it shows them.
const timeSpan = (start: number, end: number): string => `${clockText(start)} - ${clockText(end)}`;

interface BlockProps {
  event: SchedEvt;
  start: number;
  end: number;
  look: BlockLook;
  name: string;
  onKeyDown: (event: ReactKeyboardEvent<HTMLDivElement>) => void;
  editing: boolean;
  dragging: boolean;
  running: boolean;
  raised: boolean;
}

function ScheduleBlock({ event, start, end, look, name, onKeyDown, editing, dragging, running, raised }: BlockProps) {
  const box = blockBox(start, end);
  const compact = box.height < 46;
  const lines = shownLines(box.height);
  const ring = editing ? "0 0 0 2px #1a1714" : running ? "0 0 0 2px rgba(164,43,27,0.85)" : "none";
  const shadow = dragging ? "0 10px 24px rgba(26,23,20,0.22)" : "0 1px 2px rgba(26,23,20,0.06)";
  const strip = (edge: "top" | "bottom") => (
    <div data-edge={edge} style={{ position: "absolute", left: 0, right: 0, [edge]: 0, height: 8, cursor: "ns-resize" }} />
  );
  return (
    <div
      data-event-id={event.id}
      data-running={running || undefined}
      role="button"
      tabIndex={0}
      aria-haspopup="dialog"
      aria-label={name}
      onKeyDown={onKeyDown}
      style={{
        position: "absolute",
        left: 4,
        right: 4,
        top: box.top,
        height: box.height,
        zIndex: dragging || editing ? 4 : raised || running ? 3 : 2,
        borderRadius: 10,
        background: look.color ?? "#ece7df",
        boxShadow: ring === "none" ? shadow : `${ring}, ${shadow}`,
        padding: compact ? "2px 7px" : "6px 8px",
        overflow: "hidden",
        cursor: running ? "pointer" : "grab",
        color: "var(--ov-ink)",
      }}
    >
      {!running && strip("top")}
      <div style={{ display: "flex", alignItems: "center", gap: 4, fontSize: compact ? 12 : 13, fontWeight: 700, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>
        {event.hard && (
          <svg aria-hidden width="11" height="11" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.4" style={{ flex: "none" }}>
            <rect x="5" y="11" width="14" height="10" rx="2" />
            <path d="M8 11V7a4 4 0 0 1 8 0v4" />
          </svg>
        )}
        <span style={{ overflow: "hidden", textOverflow: "ellipsis" }}>{event.title}</span>
      </div>
      {/* Spaces between the lines keep their words apart in the block's text, as its name says them. */}
      {lines.blocklist && " "}
      {lines.blocklist && <div style={{ fontSize: 11.5, color: "var(--ov-text-2)", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{look.name}</div>}
      {lines.time && " "}
      {lines.time && (
        <div data-block-time style={{ fontSize: 11, color: "var(--ov-text-2)", fontVariantNumeric: "tabular-nums" }}>
          {timeSpan(start, end)}
        </div>
      )}
      {strip("bottom")}
    </div>
  );
}
