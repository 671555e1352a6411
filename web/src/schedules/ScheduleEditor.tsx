// The popover that creates or edits a weekly block: title, blocklist, strictness, day and times.
import { useEffect, useRef, type CSSProperties, type KeyboardEvent } from "react";
import { DialogFrame } from "../dialog";
import { useT } from "../i18n";
import { clockText, DAY_KEYS, DAY_MINUTES, STEP, WEEK_ORDER, withEnd, withStart } from "./geometry";

export interface BlocklistOption {
  id: string;
  name: string;
  color: string | null;
  meta: string;
  usable: boolean;
}

export interface EditorForm {
  title: string;
  bl: string;
  hard: boolean;
  day: number;
  start: number;
  end: number;
}

export interface ScheduleEditorProps {
  mode: "create" | "edit";
  form: EditorForm;
  options: BlocklistOption[];
  /** Where the popover sits in the window. */
  place: { left: number; top: number; maxHeight: number };
  onForm: (form: EditorForm) => void;
  onSave: () => void;
  onCancel: () => void;
  onDelete: () => void;
  onAddBlocklist: () => void;
}

const STARTS = Array.from({ length: DAY_MINUTES / STEP }, (_, index) => index * STEP);
const ENDS = STARTS.map((start) => start + STEP);

export const popoverCard: CSSProperties = {
  position: "fixed",
  background: "#fffefb",
  borderRadius: 16,
  boxShadow: "0 18px 48px rgba(26,23,20,0.22), 0 0 0 1px rgba(26,23,20,0.06)",
  padding: 16,
  overflowY: "auto",
  color: "var(--ov-ink)",
};

export const label: CSSProperties = { fontSize: 11, fontWeight: 700, letterSpacing: "0.06em", textTransform: "uppercase", color: "var(--ov-muted)", margin: "12px 0 6px" };

export const selectStyle: CSSProperties = {
  width: "100%",
  border: "1px solid var(--ov-hairline-strong)",
  borderRadius: 9,
  padding: "6px 8px",
  background: "#fff",
  fontSize: 13,
  color: "var(--ov-ink)",
};

export const button = (primary: boolean, disabled = false): CSSProperties => ({
  border: primary ? "none" : "1px solid var(--ov-hairline-strong)",
  background: primary ? "var(--ov-ink)" : "#fff",
  color: primary ? "#fffefb" : "var(--ov-ink)",
  borderRadius: 999,
  padding: "7px 14px",
  fontSize: 13,
  fontWeight: 600,
  cursor: disabled ? "not-allowed" : "pointer",
  opacity: disabled ? 0.45 : 1,
});

/** Whether a key press inside the editor saves: Enter, unless the focus is on a select or a button. */
function entersSave(event: KeyboardEvent): boolean {
  const tag = (event.target as HTMLElement).tagName;
  return event.key === "Enter" && tag !== "SELECT" && tag !== "BUTTON";
}

export function ScheduleEditor({ mode, form, options, place, onForm, onSave, onCancel, onDelete, onAddBlocklist }: ScheduleEditorProps) {
  const t = useT();
  const titleRef = useRef<HTMLInputElement>(null);
  const chosen = options.find((option) => option.id === form.bl);
  const canSave = chosen?.usable === true;

  useEffect(() => titleRef.current?.focus(), []);

  const keys = (event: KeyboardEvent) => {
    if (entersSave(event) && canSave) {
      event.preventDefault();
      onSave();
    }
  };

  return (
    <DialogFrame
      anchored
      layer={20}
      fade={false}
      closeOn="mousedown"
      onClose={onCancel}
      labelledBy="ov-schedule-editor-title"
      marks={{ "data-schedule-editor": mode }}
      onPanelKeyDown={keys}
      panelStyle={{ ...popoverCard, width: 316, left: place.left, top: place.top, maxHeight: place.maxHeight }}
    >
      <h2 id="ov-schedule-editor-title" style={{ margin: 0, fontSize: 17, fontWeight: 700 }}>{t(mode === "create" ? "schedules.editor.newTitle" : "schedules.editor.editTitle")}</h2>
      <input
        ref={titleRef}
        aria-label={t("schedules.editor.sessionTitle")}
        placeholder={t("schedules.editor.sessionTitle")}
        value={form.title}
        onChange={(event) => onForm({ ...form, title: event.target.value })}
        style={{ ...selectStyle, marginTop: 12, fontSize: 14, padding: "8px 10px" }}
      />
      <div style={label}>{t("schedules.editor.blocklist")}</div>
      {options.length === 0 && <p style={{ margin: "0 0 6px", fontSize: 12.5, color: "var(--ov-text-2)" }}>{t("schedules.editor.noBlocklists")}</p>}
      <div role="radiogroup" aria-label={t("schedules.editor.blocklist")} style={{ display: "flex", flexDirection: "column", gap: 4 }}>
        {options.map((option) => (
          <button
            key={option.id}
            type="button"
            role="radio"
            aria-checked={option.id === form.bl}
            data-blocklist-option={option.id}
            disabled={!option.usable}
            title={option.usable ? undefined : t("schedules.editor.blEmpty")}
            onClick={() => onForm({ ...form, bl: option.id })}
            style={{
              display: "flex",
              alignItems: "center",
              gap: 8,
              textAlign: "left",
              border: option.id === form.bl ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)",
              background: "#fff",
              borderRadius: 10,
              padding: "6px 8px",
              opacity: option.usable ? 1 : 0.45,
              cursor: option.usable ? "pointer" : "not-allowed",
              color: "var(--ov-ink)",
            }}
          >
            <span style={{ width: 14, height: 14, borderRadius: 5, flex: "none", background: option.color ?? "#ece7df" }} />
            <span style={{ flex: 1, minWidth: 0 }}>
              <span style={{ display: "block", fontSize: 13, fontWeight: 600, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{option.name}</span>
              <span style={{ display: "block", fontSize: 11.5, color: "var(--ov-muted)" }}>{option.meta}</span>
            </span>
            {option.id === form.bl && <span aria-hidden>✓</span>}
          </button>
        ))}
      </div>
      <button type="button" onClick={onAddBlocklist} style={{ marginTop: 6, border: "none", background: "none", padding: 0, color: "var(--ov-accent-ink)", fontSize: 13, fontWeight: 600, cursor: "pointer" }}>
        + {t("schedules.editor.addBlocklist")}
      </button>
      <div style={label}>{t("schedules.editor.strictness")}</div>
      <div role="radiogroup" aria-label={t("schedules.editor.strictness")} style={{ display: "flex", background: "var(--ov-sunken)", borderRadius: 999, padding: 3 }}>
        {([false, true] as const).map((hard) => (
          <button
            key={String(hard)}
            type="button"
            role="radio"
            aria-checked={form.hard === hard}
            onClick={() => onForm({ ...form, hard })}
            style={{ flex: 1, border: "none", borderRadius: 999, padding: "5px 0", fontSize: 13, fontWeight: 600, cursor: "pointer", background: form.hard === hard ? "#fff" : "transparent", color: "var(--ov-ink)" }}
          >
            {t(hard ? "schedules.editor.hard" : "schedules.editor.soft")}
          </button>
        ))}
      </div>
      <p style={{ margin: "6px 0 0", fontSize: 12, color: "var(--ov-text-2)" }}>{t(form.hard ? "schedules.editor.hardDesc" : "schedules.editor.softDesc")}</p>
      <div style={label}>{t("schedules.editor.when")}</div>
      <select aria-label={t("schedules.editor.dayOfWeek")} value={form.day} onChange={(event) => onForm({ ...form, day: Number(event.target.value) })} style={selectStyle}>
        {WEEK_ORDER.map((day) => (
          <option key={day} value={day}>
            {t(`schedules.dayname.${DAY_KEYS[day]}`)}
          </option>
        ))}
      </select>
      <div style={{ display: "flex", gap: 8, marginTop: 8 }}>
        <select aria-label={t("schedules.editor.startTime")} value={form.start} onChange={(event) => onForm({ ...form, ...withStart(Number(event.target.value), form.end) })} style={selectStyle}>
          {STARTS.map((minute) => (
            <option key={minute} value={minute}>
              {clockText(minute)}
            </option>
          ))}
        </select>
        <select aria-label={t("schedules.editor.endTime")} value={form.end} onChange={(event) => onForm({ ...form, ...withEnd(form.start, Number(event.target.value)) })} style={selectStyle}>
          {ENDS.map((minute) => (
            <option key={minute} value={minute}>
              {clockText(minute)}
            </option>
          ))}
        </select>
      </div>
      <p style={{ margin: "8px 0 0", fontSize: 12, color: "var(--ov-muted)" }}>
        ↻ {t("schedules.editor.repeatsWeekly")} · {t("schedules.editor.typicalWeek")}
      </p>
      <div style={{ display: "flex", gap: 8, marginTop: 14, alignItems: "center" }}>
        {mode === "edit" && (
          <button type="button" onClick={onDelete} style={{ ...button(false), color: "var(--ov-danger)" }}>
            {t("schedules.editor.delete")}
          </button>
        )}
        <span style={{ flex: 1 }} />
        <button type="button" onClick={onCancel} style={button(false)}>
          {t("schedules.editor.cancel")}
        </button>
        <button type="button" data-action="save-schedule" disabled={!canSave} title={canSave ? undefined : t("schedules.editor.needBl")} onClick={onSave} style={button(true, !canSave)}>
          {t("schedules.editor.save")}
        </button>
      </div>
    </DialogFrame>
  );
}
