import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import {
  anchorAt,
  clockText,
  columnWithoutPointer,
  createdSpan,
  dragPreview,
  extendChoices,
  extension,
  hasMoved,
  minuteAt,
  popoverPlacement,
  projectedEnd,
  readEvents,
  shortHour,
  snap,
  withEnd,
  withStart,
  type DragStart,
} from "./geometry";

// Pixels for a number of minutes on the grid (72 px per hour).
const px = (minutes: number) => (minutes / 60) * 72;

const drag = (mode: DragStart["mode"], start: number, end: number, column = 2, running = false): DragStart => ({
  mode,
  column,
  start,
  end,
  columnWidth: 120,
  running,
});

describe("snapping", () => {
  it.each([
    [7, 0],
    [8, 15],
    [22, 15],
    [23, 30],
    [-7, -0],
  ])("%d minutes snap to %d", (minutes, snapped) => expect(snap(minutes)).toBe(snapped));

  it("a pointer maps to the snapped minute within the day", () => {
    expect(minuteAt(px(9 * 60 + 8))).toBe(9 * 60 + 15);
    expect(minuteAt(-40)).toBe(0);
    expect(minuteAt(px(1440) + 50)).toBe(1440);
  });

  it("a press at 23:55 anchors at 23:45", () => expect(anchorAt(px(23 * 60 + 55))).toBe(1425));

  it("a drag counts only past 4 px of travel", () => {
    expect(hasMoved(2, 2)).toBe(false);
    expect(hasMoved(3, -2)).toBe(true);
  });
});

describe("create drag", () => {
  it("spans the anchor and the pointer either way, at least 15 minutes", () => {
    expect(dragPreview(drag("create", 600, 615), 0, 50, px(660))).toEqual({ mode: "create", column: 2, start: 600, end: 660 });
    expect(dragPreview(drag("create", 600, 615), 0, -50, px(540))).toEqual({ mode: "create", column: 2, start: 540, end: 600 });
    expect(dragPreview(drag("create", 600, 615), 0, 6, px(600))).toMatchObject({ start: 600, end: 615 });
  });

  it("never ends after midnight", () => {
    const preview = dragPreview(drag("create", 1425, 1440), 0, 200, px(1440) + 200);
    expect(preview).toMatchObject({ start: 1425, end: 1440 });
    expect(createdSpan(preview)).toEqual({ start: 1425, end: 1440 });
  });

  it("10 minutes' worth becomes an hour, 45 stays 45", () => {
    const short = dragPreview(drag("create", 600, 615), 0, px(10), px(610));
    expect(createdSpan(short)).toEqual({ start: 600, end: 660 });
    const longer = dragPreview(drag("create", 600, 615), 0, px(45), px(645));
    expect(createdSpan(longer)).toEqual({ start: 600, end: 645 });
  });
});

describe("move drag", () => {
  it("moves by snapped minutes and whole columns, keeping the duration", () => {
    expect(dragPreview(drag("move", 540, 600), 125, px(37), 0)).toEqual({ mode: "move", column: 3, start: 570, end: 630 });
  });

  it("a 90-minute block stops at 22:30-24:00 and at the first and last day", () => {
    expect(dragPreview(drag("move", 1200, 1290), 0, px(600), 0)).toMatchObject({ start: 1350, end: 1440 });
    expect(dragPreview(drag("move", 60, 150), 0, -px(600), 0)).toMatchObject({ start: 0, end: 90 });
    // The week runs Monday to Sunday: Friday's block dragged far right lands on Sunday, Monday's far left stays.
    expect(dragPreview(drag("move", 60, 150, 5), 900, 0, 0).column).toBe(0);
    expect(dragPreview(drag("move", 60, 150, 1), -900, 0, 0).column).toBe(1);
    expect(dragPreview(drag("move", 60, 150, 6), 120, 0, 0).column).toBe(0);
    expect(dragPreview(drag("move", 60, 150, 0), -120, 0, 0).column).toBe(6);
  });

  it("a block ending at midnight moves up across midnight's edge without growing", () => {
    expect(dragPreview(drag("move", 1380, 1440), 0, -px(60), 0)).toMatchObject({ start: 1320, end: 1380 });
  });
});

describe("resize drag", () => {
  it("the top edge keeps at least 15 minutes and stops at midnight", () => {
    expect(dragPreview(drag("rt", 540, 600), 0, px(50), 0)).toMatchObject({ mode: "resize", start: 585, end: 600 });
    expect(dragPreview(drag("rt", 30, 600), 0, -px(90), 0)).toMatchObject({ start: 0 });
  });

  it("the bottom edge keeps at least 15 minutes and ends by 24:00", () => {
    expect(dragPreview(drag("rb", 540, 600), 0, -px(120), 0)).toMatchObject({ start: 540, end: 555 });
    expect(dragPreview(drag("rb", 540, 1380), 0, px(200), 0)).toMatchObject({ end: 1440 });
  });

  it("the running block's bottom edge never moves earlier than its end", () => {
    expect(dragPreview(drag("rb", 540, 600, 2, true), 0, -px(30), 0)).toMatchObject({ end: 600 });
    expect(dragPreview(drag("rb", 540, 600, 2, true), 0, px(30), 0)).toMatchObject({ end: 630 });
  });
});

describe("texts of times", () => {
  it.each([
    [0, "00:00", "0h"],
    [510, "08:30", "8h30"],
    [1440, "24:00", "24h"],
    [605, "10:05", "10h05"],
  ])("%d minutes read %s and %s", (minutes, clock, short) => {
    expect(clockText(minutes)).toBe(clock);
    expect(shortHour(minutes)).toBe(short);
  });

  it("the short hour is written the French way in French", () => {
    setLanguage("fr");
    try {
      expect([480, 510].map(shortHour)).toEqual(["8\u00a0h", "8\u00a0h\u00a030"]);
    } finally {
      setLanguage("en");
    }
  });
});

describe("popover placement", () => {
  const base = { columnWidth: 120, containerWidth: 1000, containerHeight: 700, start: 540, scrollTop: 498 };

  it("goes right of the column, else left of it, within the container", () => {
    expect(popoverPlacement({ ...base, columnLeft: 200 }).left).toBe(332);
    expect(popoverPlacement({ ...base, columnLeft: 700 }).left).toBe(368);
    expect(popoverPlacement({ ...base, columnLeft: 100, containerWidth: 400 }).left).toBe(10);
  });

  it("sits at the block's start, kept inside the container", () => {
    expect(popoverPlacement({ ...base, columnLeft: 200 })).toMatchObject({ top: 130, maxHeight: 560 });
    const high = popoverPlacement({ ...base, columnLeft: 200, start: 60, scrollTop: 498 });
    expect(high.top).toBe(10);
  });
});

describe("a day's column without a pointer", () => {
  // A grid of a 72 px gutter and seven 100 px columns, Monday first, scrolled 30 px to the right.
  it.each([
    [1, "Monday", 0],
    [2, "Tuesday", 1],
    [3, "Wednesday", 2],
    [4, "Thursday", 3],
    [5, "Friday", 4],
    [6, "Saturday", 5],
    [0, "Sunday", 6],
  ])("day %d (%s) is column %d", (day, _name, column) => {
    expect(columnWithoutPointer(72 + 7 * 100, day, 30)).toEqual({ left: 72 + column * 100 - 30, width: 100 });
  });
});

describe("the running block", () => {
  const at = new Date(2026, 0, 5, 10, 7, 30);

  it("its projected end counts only in the running phase and stops at midnight", () => {
    expect(projectedEnd({ phase: "running", remain_seconds: 1501 }, at)).toBe(607 + 26);
    expect(projectedEnd({ phase: "break", remain_seconds: 1500 }, at)).toBeNull();
    expect(projectedEnd({ phase: "running", remain_seconds: 99_999 }, at)).toBe(1440);
    expect(projectedEnd(null, at)).toBeNull();
  });

  it("extends in quarters after the later of its end and the projected end", () => {
    expect(extendChoices(660, 655).slice(0, 2)).toEqual([675, 690]);
    expect(extendChoices(660, 700)[0]).toBe(715);
    expect(extendChoices(1440, null)).toEqual([]);
  });

  it("adds the minutes between the projected end and the new end; never shortens", () => {
    expect(extension(720, 660, 655)).toEqual({ end: 720, minutes: 65 });
    expect(extension(720, 660, null)).toEqual({ end: 720, minutes: 60 });
    expect(extension(660, 660, 650)).toBeNull();
    expect(extension(640, 660, null)).toBeNull();
  });
});

describe("editor times", () => {
  it("a start at or after the end pushes the end, an end at or before the start pulls the start", () => {
    expect(withStart(600, 630)).toEqual({ start: 600, end: 630 });
    expect(withStart(630, 630)).toEqual({ start: 630, end: 690 });
    expect(withStart(1410, 600)).toEqual({ start: 1410, end: 1440 });
    expect(withEnd(600, 570)).toEqual({ start: 510, end: 570 });
    expect(withEnd(30, 15)).toEqual({ start: 0, end: 15 });
  });
});

describe("stored events", () => {
  it("keeps objects with numeric day, start and end, and their other fields", () => {
    const kept = { id: "e1", day: 1, start: 60, end: 120, deviceIds: ["d"] };
    expect(readEvents([kept, { id: "x", day: "1", start: 0, end: 60 }, null, [1], { day: 2, start: 0 }])).toEqual([kept]);
  });
});
