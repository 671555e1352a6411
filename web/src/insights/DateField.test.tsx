import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DateField, dateLayout, stepDate } from "./DateField";

const NAMES = { day: "Day", month: "Month", year: "Year" };
const HINTS = { day: "dd", month: "mm", year: "yyyy" };

function renderField(value = "2026-12-16", locale = "fr-FR", onChange = vi.fn()) {
  render(<DateField value={value} min="1970-01-01" max="2026-12-31" locale={locale} label="Go to a date" names={NAMES} hints={HINTS} onChange={onChange} />);
  const shown = () => [...screen.getByRole("group", { name: "Go to a date" }).querySelectorAll("input")].map((input) => `${input.getAttribute("aria-label")}=${input.value}`);
  return { onChange, shown };
}

describe("the date field", () => {
  it.each([
    ["fr-FR", ["day", "month", "year"], ["/", "/"]],
    ["en-GB", ["day", "month", "year"], ["/", "/"]],
    ["en-US", ["month", "day", "year"], ["/", "/"]],
    ["de-DE", ["day", "month", "year"], [".", "."]],
  ])("lays out its fields as %s writes a date", (locale, parts, separators) => {
    expect(dateLayout(locale)).toEqual({ parts, separators });
  });

  it("shows 16/12/2026 in French, day first", () => {
    const { shown } = renderField();
    expect(shown()).toEqual(["Day=16", "Month=12", "Year=2026"]);
    expect(screen.getByRole("group").textContent).toBe("//");
  });

  it("chooses a date once it is typed whole and valid, moving from field to field", () => {
    const { onChange } = renderField();
    const day = screen.getByRole("textbox", { name: "Day" });
    day.focus();
    fireEvent.change(day, { target: { value: "05" } });
    expect(onChange).toHaveBeenLastCalledWith("2026-12-05");
    expect(screen.getByRole("textbox", { name: "Month" })).toHaveFocus();
    fireEvent.change(screen.getByRole("textbox", { name: "Month" }), { target: { value: "3" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Year" }), { target: { value: "2025" } });
    expect(onChange).toHaveBeenLastCalledWith("2025-03-05");
  });

  it("never chooses an impossible date or one past the bounds, and shows the chosen date again on leaving", () => {
    const { onChange, shown } = renderField("2026-02-10");
    const day = screen.getByRole("textbox", { name: "Day" });
    fireEvent.change(day, { target: { value: "31" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Year" }), { target: { value: "2027" } });
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("textbox", { name: "Day" })).toHaveAttribute("aria-invalid", "true");
    fireEvent.blur(screen.getByRole("textbox", { name: "Year" }), { relatedTarget: document.body });
    expect(shown()).toEqual(["Day=10", "Month=02", "Year=2026"]);
  });

  it("steps the focused field with the arrow keys, within the bounds", () => {
    const { onChange } = renderField("2026-12-31");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Day" }), { key: "ArrowUp" });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Day" }), { key: "ArrowDown" });
    expect(onChange).toHaveBeenLastCalledWith("2026-12-30");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Month" }), { key: "ArrowDown" });
    expect(onChange).toHaveBeenLastCalledWith("2026-11-30");
    expect(stepDate("2026-03-31", "month", -1)).toBe("2026-02-28");
    expect(stepDate("2024-02-29", "year", 1)).toBe("2025-02-28");
  });
});
