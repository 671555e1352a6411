// One preset of the home screen: its category, title, window or duration, the gear that edits it and the
// button that schedules it for today.
import { useT } from "../i18n";
import { ClockIcon } from "../home/icons";
import { FAMOUS_PRESETS, type SessionPreset } from "../home/presets";
import { PadlockIcon } from "../shell/icons";
import { durationLabel, presetTitle, presetWindowLabel } from "./labels";
import { CATEGORIES, hasWindow, presetMinutes } from "./presetLogic";

export interface PresetCardProps {
  s: SessionPreset;
  index: number;
  onEdit: () => void;
  onActivate: () => void;
}

export function GearIcon({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </svg>
  );
}

export function GearButton({ title, onClick, action }: { title: string; onClick: () => void; action: string }) {
  return (
    <button
      type="button"
      className="ov-btn"
      title={title}
      aria-label={title}
      data-action={action}
      onClick={onClick}
      style={{ width: 32, height: 32, flex: "0 0 32px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "var(--ov-surface)", color: "var(--ov-text-2)", display: "inline-flex", alignItems: "center", justifyContent: "center", cursor: "pointer" }}
    >
      <GearIcon />
    </button>
  );
}

/** The time a card shows: the window, else the duration in the page's language, else the stored text. */
function cardTime(preset: SessionPreset, t: (key: string) => string): string {
  if (hasWindow(preset)) return presetWindowLabel(t, preset.startMin, preset.endMin);
  return durationLabel(t, presetMinutes(preset)) || String(preset.duration ?? "");
}

const FAMOUS_CATEGORY_KEYS = FAMOUS_PRESETS.map((preset) => String(preset.catKey));

/** A category of the table or of the famous presets in the page's language; any other as stored. */
function categoryLabel(preset: SessionPreset, t: (key: string) => string): string {
  const known = CATEGORIES.some((category) => category.key === preset.catKey) || FAMOUS_CATEGORY_KEYS.includes(String(preset.catKey));
  return known ? t(`sessions.cat.${preset.catKey}`) : String(preset.category ?? "");
}

/** The tag's colours: those of its category (readable in both themes), else the stored pair (a category this
 * version does not know), so a preset stored with an older pair still reads well. */
export function tagColours(preset: SessionPreset): { bg: string; fg: string } {
  const famous = FAMOUS_PRESETS.find((entry) => entry.catKey === preset.catKey);
  if (famous) return { bg: famous.tagBg, fg: famous.tagFg };
  const category = CATEGORIES.find((entry) => entry.key === preset.catKey);
  return category ? { bg: category.bg, fg: category.fg } : { bg: preset.tagBg, fg: preset.tagFg };
}

export function PresetCard({ s, index, onEdit, onActivate }: PresetCardProps) {
  const t = useT();
  const tag = tagColours(s);
  return (
    <article data-preset={index} style={{ minHeight: 180, borderRadius: 18, background: "#fff", boxShadow: "var(--shadow-sm, 0 1px 4px #0000000f)", padding: 18, display: "flex", flexDirection: "column", gap: 8 }}>
      <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
        <span style={{ borderRadius: 999, padding: "3px 10px", fontSize: 11, fontWeight: 700, letterSpacing: ".05em", textTransform: "uppercase", background: tag.bg, color: tag.fg }}>{categoryLabel(s, t)}</span>
        <span style={{ flex: 1 }} />
        <GearButton title={t("sessions.edit_session")} onClick={onEdit} action="edit-session" />
      </div>
      <h3 style={{ margin: "4px 0 0", fontFamily: "var(--font-serif, serif)", fontSize: 21, fontWeight: 600, overflowWrap: "anywhere" }}>{presetTitle(t, s)}</h3>
      <span style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 13, color: "var(--ov-text-3)" }}><PadlockIcon size={14} />{t("home.pick_at_start")}</span>
      <span data-preset-time style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 13, color: "var(--ov-text-3)" }}><ClockIcon />{cardTime(s, t)}</span>
      <span style={{ flex: 1 }} />
      <button
        type="button"
        className="ov-btn"
        data-action="activate-preset"
        onClick={onActivate}
        style={{ alignSelf: "stretch", height: 38, borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontSize: 14, fontWeight: 700, cursor: "pointer" }}
      >
        {t("sessions.activate")}
      </button>
    </article>
  );
}
