// A date typed in the interface language's own order (day, month and year fields laid out as the locale writes a
// date: 16/12/2026 in French and British English), instead of the web view's date field, which follows the web
// engine's own locale whatever the interface speaks. A complete, valid date within the bounds is chosen as soon
// as it is typed; the arrow keys step the field that has the focus; a field left unfinished goes back to the chosen
// date when the focus leaves the date.
import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { dateKey, parseDateKey } from "./history";

export type DatePart = "day" | "month" | "year";

/** The date's fields and the separators between them, as the locale writes a numeric date. */
export function dateLayout(locale: string): { parts: DatePart[]; separators: string[] } {
  const written = new Intl.DateTimeFormat(locale, { day: "2-digit", month: "2-digit", year: "numeric" }).formatToParts(new Date(2026, 11, 16));
  const parts: DatePart[] = [];
  const separators: string[] = [];
  for (const piece of written) {
    if (piece.type === "day" || piece.type === "month" || piece.type === "year") parts.push(piece.type);
    else if (piece.type === "literal" && parts.length > 0 && parts.length < 3) separators[parts.length - 1] = piece.value;
  }
  return { parts, separators: parts.slice(1).map((_, index) => separators[index] ?? "/") };
}

const WIDTH: Record<DatePart, number> = { day: 2, month: 2, year: 4 };

type Draft = Record<DatePart, string>;

function draftOf(key: string): Draft {
  const [year = "", month = "", day = ""] = key.split("-");
  return { day, month, year };
}

function keyOf(draft: Draft): string | null {
  if (draft.year.length !== 4 || draft.month === "" || draft.day === "") return null;
  const key = `${draft.year}-${draft.month.padStart(2, "0")}-${draft.day.padStart(2, "0")}`;
  return parseDateKey(key) ? key : null;
}

/** The date one step away in one field, kept to a real date (31 March less a month is the last of February). */
export function stepDate(key: string, part: DatePart, step: number): string {
  const date = parseDateKey(key) ?? new Date();
  const [year, month] = [date.getFullYear() + (part === "year" ? step : 0), date.getMonth() + (part === "month" ? step : 0)];
  if (part === "day") return dateKey(new Date(date.getFullYear(), date.getMonth(), date.getDate() + step));
  const last = new Date(year, month + 1, 0).getDate();
  return dateKey(new Date(year, month, Math.min(date.getDate(), last)));
}

export interface DateFieldProps {
  /** The chosen date, "YYYY-MM-DD". */
  value: string;
  min: string;
  max: string;
  locale: string;
  label: string;
  /** Each field's name and its empty hint ("dd", "jj"). */
  names: Record<DatePart, string>;
  hints: Record<DatePart, string>;
  onChange: (key: string) => void;
  style?: CSSProperties;
}

export function DateField({ value, min, max, locale, label, names, hints, onChange, style }: DateFieldProps) {
  const layout = useMemo(() => dateLayout(locale), [locale]);
  const [draft, setDraft] = useState<Draft>(() => draftOf(value));
  const [focused, setFocused] = useState(false);
  const fields = useRef<Partial<Record<DatePart, HTMLInputElement | null>>>({});
  useEffect(() => setDraft(draftOf(value)), [value]);

  const within = (key: string) => key >= min && key <= max;
  const choose = (next: Draft) => {
    const key = keyOf(next);
    if (key && within(key) && key !== value) onChange(key);
  };
  const focusPart = (index: number) => {
    const part = layout.parts[index];
    if (part) fields.current[part]?.focus();
  };

  const typed = (part: DatePart, index: number, text: string) => {
    const digits = text.replace(/\D/g, "").slice(0, WIDTH[part]);
    const next = { ...draft, [part]: digits };
    setDraft(next);
    if (digits.length === WIDTH[part]) {
      choose(next);
      focusPart(index + 1);
    }
  };

  const keys = (part: DatePart, index: number) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      const key = stepDate(keyOf(draft) ?? value, part, event.key === "ArrowUp" ? 1 : -1);
      if (!within(key)) return;
      setDraft(draftOf(key));
      onChange(key);
    } else if (event.key === "Backspace" && event.currentTarget.value === "" && index > 0) {
      event.preventDefault();
      focusPart(index - 1);
    } else if (event.key === "ArrowRight" && event.currentTarget.selectionStart === event.currentTarget.value.length) {
      focusPart(index + 1);
    } else if (event.key === "ArrowLeft" && event.currentTarget.selectionStart === 0 && index > 0) {
      event.preventDefault();
      focusPart(index - 1);
    }
  };

  const key = keyOf(draft);
  const invalid = key === null || !within(key);
  return (
    <div
      role="group"
      aria-label={label}
      data-date-field={value}
      onFocus={() => setFocused(true)}
      onBlur={(event) => {
        if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
        setFocused(false);
        if (invalid) setDraft(draftOf(value));
      }}
      // The fields draw no ring of their own: the whole date shows where the keyboard is.
      style={{ display: "inline-flex", alignItems: "center", gap: 2, height: 32, boxSizing: "border-box", borderRadius: 10, border: "1px solid var(--ov-hairline-strong)", padding: "0 8px", background: "#fff", color: "var(--ov-ink)", fontVariantNumeric: "tabular-nums", outline: focused ? "2px solid var(--ov-accent)" : "none", outlineOffset: 1, ...style }}
    >
      {layout.parts.map((part, index) => (
        <span key={part} style={{ display: "inline-flex", alignItems: "center" }}>
          {index > 0 && <span aria-hidden="true">{layout.separators[index - 1]}</span>}
          <input
            ref={(element) => {
              fields.current[part] = element;
            }}
            type="text"
            inputMode="numeric"
            autoComplete="off"
            aria-label={names[part]}
            aria-invalid={invalid && draft[part].length === WIDTH[part] ? true : undefined}
            data-date-part={part}
            placeholder={hints[part]}
            value={draft[part]}
            size={WIDTH[part]}
            onFocus={(event) => event.currentTarget.select()}
            onChange={(event) => typed(part, index, event.target.value)}
            onKeyDown={keys(part, index)}
            style={{ width: `${WIDTH[part] + 0.4}ch`, border: 0, padding: 0, background: "transparent", color: "inherit", font: "inherit", fontSize: 13.5, textAlign: "center", outline: "none" }}
          />
        </span>
      ))}
    </div>
  );
}
