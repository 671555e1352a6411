// Pieces the session wizard and the edit dialog share: category chips, the live preview, the duration
// fields with their quick chips, the breaks and hard-lock cards, the device rows, app tiles and target chips.
import { useRef, type ClipboardEvent, type CSSProperties } from "react";
import { ChipStack, cutToMaxPlain, siteChip, appChip, unitText, type Chip } from "../display";
import { useT } from "../i18n";
import { appFromExecutable, type InstalledAppView } from "../blocklists";
import { Switch } from "../start/StartFocusDialog";
import { digitsOnly, minutesField } from "../start/startRequest";
import { durationLabel } from "./labels";
import { breakField, categoryByKey, CATEGORIES, type Devices } from "./presetLogic";

export const label: CSSProperties = { margin: "20px 0 8px", fontSize: 12, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-text-3)" };
export const field: CSSProperties = { width: "100%", height: 44, borderRadius: 12, border: "1.5px solid var(--ov-hairline-strong)", background: "#fff", padding: "0 14px", fontSize: 15, color: "var(--ov-ink)", outline: "none", font: "inherit" };
const card: CSSProperties = { marginTop: 14, borderRadius: 16, padding: "14px 16px", background: "var(--ov-card)", border: "1px solid var(--ov-hairline-strong)" };
const segment: CSSProperties = { width: 58, height: 52, fontSize: 28, fontWeight: 700, textAlign: "center", border: "1.5px solid var(--ov-hairline-strong)", borderRadius: 12, background: "#fff", color: "var(--ov-ink)", outline: "none" };
const mini: CSSProperties = { width: 48, height: 30, textAlign: "center", border: "1px solid var(--ov-hairline-strong)", borderRadius: 8, background: "#fff", color: "var(--ov-ink)", font: "inherit" };

/** The chips of a set of targets: apps by their installed record (else one made from the id), then sites. */
export function targetChips(appIds: readonly string[], sites: readonly string[], apps: readonly InstalledAppView[]): Chip[] {
  const byId = new Map(apps.map((app) => [app.id, app]));
  return [...appIds.map((id) => appChip(byId.get(id) ?? appFromExecutable(id))), ...sites.map(siteChip)];
}

export function CategoryChips({ value, onChange }: { value: string; onChange: (key: string) => void }) {
  const t = useT();
  return (
    <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
      {CATEGORIES.map((category) => {
        const on = category.key === value;
        return (
          <button
            key={category.key}
            type="button"
            data-category={category.key}
            aria-pressed={on}
            onClick={() => onChange(category.key)}
            style={{ borderRadius: 999, padding: "7px 14px", fontSize: 13.5, fontWeight: 600, cursor: "pointer", border: on ? `1.5px solid ${category.fg}` : "1px solid var(--ov-hairline-strong)", background: on ? category.bg : "#fff", color: on ? category.fg : "var(--ov-text-2)" }}
          >
            {t(`sessions.cat.${category.key}`)}
          </button>
        );
      })}
    </div>
  );
}

export function PreviewCard({ heading, catKey, name, namePlaceholder, chips, minutes }: { heading: string; catKey: string; name: string; namePlaceholder: string; chips: Chip[]; minutes: number }) {
  const t = useT();
  const category = categoryByKey(catKey);
  return (
    <div data-preview style={{ borderRadius: 18, background: "var(--ov-card)", border: "1px solid var(--ov-hairline-strong)", padding: 18 }}>
      <div style={{ ...label, margin: "0 0 12px" }}>{heading}</div>
      <div style={{ borderRadius: 16, background: "#fff", padding: 16, boxShadow: "var(--shadow-sm)", display: "flex", flexDirection: "column", gap: 10 }}>
        <span style={{ alignSelf: "flex-start", borderRadius: 999, padding: "3px 10px", fontSize: 11, fontWeight: 700, letterSpacing: ".05em", textTransform: "uppercase", background: category.bg, color: category.fg }}>{t(`sessions.cat.${category.key}`)}</span>
        <span style={{ fontFamily: "var(--font-serif, serif)", fontSize: 22, fontWeight: 600, color: name.trim() ? "var(--ov-ink)" : "var(--ov-muted)", overflowWrap: "anywhere" }}>{name.trim() || namePlaceholder}</span>
        {chips.length > 0 ? (
          <ChipStack items={cutToMaxPlain(chips, 4)} size={26} />
        ) : (
          <span style={{ display: "flex", alignItems: "center", gap: 8, fontSize: 12.5, color: "var(--ov-muted)" }}>
            {[0, 1, 2].map((i) => (
              <span key={i} aria-hidden="true" style={{ width: 22, height: 22, borderRadius: 999, border: "1.5px dashed var(--ov-faint)", marginLeft: i ? -8 : 0 }} />
            ))}
            {t("sessions.preview.pickblock")}
          </span>
        )}
        <span data-preview-duration style={{ fontSize: 13, color: "var(--ov-text-3)" }}>{minutes > 0 ? durationLabel(t, minutes) : t("sessions.setduration")}</span>
      </div>
    </div>
  );
}

// Each chip's label is its duration in the interface's language ("25m", "25 min"); `text` names it for tests.
const QUICK = [
  { text: "25m", unit: "minutes", count: 25, hh: "00", mm: "25" },
  { text: "1h", unit: "hours", count: 1, hh: "01", mm: "00" },
  { text: "2h", unit: "hours", count: 2, hh: "02", mm: "00" },
  { text: "4h", unit: "hours", count: 4, hh: "04", mm: "00" },
] as const;

export function DurationFields({ hh, mm, onChange, error }: { hh: string; mm: string; onChange: (hh: string, mm: string) => void; error: string | null }) {
  const t = useT();
  const minutesRef = useRef<HTMLInputElement>(null);
  return (
    <div>
      <div style={{ display: "flex", alignItems: "center", gap: 8, flexWrap: "wrap" }}>
        <input
          aria-label={t("sessions.hours")}
          placeholder="00"
          inputMode="numeric"
          maxLength={2}
          value={hh}
          onChange={(event) => {
            const value = digitsOnly(event.target.value);
            onChange(value, mm);
            if (value.length === 2) minutesRef.current?.focus();
          }}
          style={{ ...segment, borderColor: error ? "var(--ov-danger)" : undefined }}
        />
        <span style={{ fontSize: 16, fontWeight: 600, color: "var(--ov-text-3)" }}>h</span>
        <input
          ref={minutesRef}
          aria-label={t("sessions.minutes")}
          placeholder="00"
          inputMode="numeric"
          maxLength={2}
          value={mm}
          onChange={(event) => onChange(hh, minutesField(event.target.value))}
          style={{ ...segment, borderColor: error ? "var(--ov-danger)" : undefined }}
        />
        <span style={{ fontSize: 16, fontWeight: 600, color: "var(--ov-text-3)", marginRight: 10 }}>m</span>
        {QUICK.map((quick) => {
          const on = quick.hh === hh && quick.mm === mm;
          return (
            <button key={quick.text} type="button" data-quick={quick.text} aria-pressed={on} onClick={() => onChange(quick.hh, quick.mm)} style={{ borderRadius: 999, padding: "6px 12px", fontSize: 13, fontWeight: 700, cursor: "pointer", border: on ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", background: on ? "var(--ov-ink)" : "#fff", color: on ? "#fff" : "var(--ov-ink)" }}>
              {unitText(quick.unit, quick.count)}
            </button>
          );
        })}
      </div>
      {error && (
        <p role="alert" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-danger)" }}>
          {error}
        </p>
      )}
    </div>
  );
}

export interface BreaksValue {
  breaksOn: boolean;
  breakLen: string;
  breakEvery: string;
}

export function BreaksCard({ title, sub, everyText, value, onChange }: { title: string; sub: string; everyText: string; value: BreaksValue; onChange: (value: BreaksValue) => void }) {
  const t = useT();
  return (
    <div style={card}>
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <span style={{ flex: 1 }}>
          <span style={{ display: "block", fontSize: 14.5, fontWeight: 700 }}>{title}</span>
          <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-text-2)" }}>{sub}</span>
        </span>
        <Switch on={value.breaksOn} onToggle={() => onChange({ ...value, breaksOn: !value.breaksOn })} label={title} />
      </div>
      {value.breaksOn && (
        <div style={{ display: "flex", alignItems: "center", gap: 8, marginTop: 10, fontSize: 13.5, color: "var(--ov-text-2)" }}>
          <input aria-label={t("sessions.breaklength")} maxLength={3} value={value.breakLen} onChange={(event) => onChange({ ...value, breakLen: breakField(event.target.value) })} style={mini} />
          <span>{everyText}</span>
          <input aria-label={t("sessions.interval")} maxLength={3} value={value.breakEvery} onChange={(event) => onChange({ ...value, breakEvery: breakField(event.target.value) })} style={mini} />
          <span>{t("sessions.min")}</span>
        </div>
      )}
    </div>
  );
}

export function HardLockCard({ title, badge, onText, offText, on, onToggle }: { title: string; badge: string; onText: string; offText: string; on: boolean; onToggle: () => void }) {
  return (
    <div style={{ ...card, background: on ? "var(--ov-accent-tint)" : "var(--ov-card)" }}>
      <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
        <span style={{ fontSize: 14.5, fontWeight: 700 }}>{title}</span>
        <span style={{ fontSize: 11, fontWeight: 700, borderRadius: 999, padding: "2px 8px", background: "#fff", color: "var(--ov-accent-ink)" }}>{badge}</span>
        <span style={{ flex: 1 }} />
        <Switch on={on} onToggle={onToggle} label={title} />
      </div>
      <p style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{on ? onText : offText}</p>
    </div>
  );
}

export function RunOnRows({ labels, devices, onChange }: { labels: Record<keyof Devices, string>; devices: Devices; onChange: (devices: Devices) => void }) {
  return (
    <div style={{ display: "flex", gap: 8, flexWrap: "wrap" }}>
      {(["desktop", "phone", "tablet"] as const).map((kind) => (
        <button
          key={kind}
          type="button"
          data-run-on={kind}
          aria-pressed={devices[kind]}
          onClick={() => onChange({ ...devices, [kind]: !devices[kind] })}
          style={{ display: "inline-flex", alignItems: "center", gap: 8, borderRadius: 12, padding: "8px 14px", fontSize: 13.5, fontWeight: 600, cursor: "pointer", border: devices[kind] ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", background: "#fff", color: "var(--ov-ink)" }}
        >
          <span aria-hidden="true" style={{ width: 16, height: 16, borderRadius: 5, background: devices[kind] ? "var(--ov-ink)" : "transparent", border: devices[kind] ? "none" : "1.5px solid var(--ov-hairline-strong)", color: "#fff", fontSize: 10, lineHeight: "16px", textAlign: "center" }}>{devices[kind] ? "✓" : ""}</span>
          {labels[kind]}
        </button>
      ))}
    </div>
  );
}

export function AppTiles({ apps, selected, onToggle, columns }: { apps: readonly InstalledAppView[]; selected: ReadonlySet<string>; onToggle: (id: string) => void; columns: number }) {
  return (
    <div style={{ display: "grid", gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gap: 8 }}>
      {apps.map((app) => {
        const on = selected.has(app.id);
        return (
          <button key={app.id} type="button" title={app.name} data-app-id={app.id} aria-pressed={on} onClick={() => onToggle(app.id)} style={{ position: "relative", height: 76, minWidth: 0, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 6, padding: "0 4px", borderRadius: 12, border: on ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", background: "#fff", cursor: "pointer" }}>
            <span style={{ width: 30, height: 30, borderRadius: 15, overflow: "hidden", display: "flex", alignItems: "center", justifyContent: "center", background: app.icon ? "#fff" : app.bg, color: app.fg, fontWeight: 700, fontSize: 11 }}>
              {app.icon ? <img src={app.icon} alt="" draggable={false} style={{ width: 24, height: 24, objectFit: "contain" }} /> : app.token}
            </span>
            <span style={{ maxWidth: "100%", fontSize: 11.5, color: "var(--ov-ink)", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{app.name}</span>
            {on && (
              <span aria-hidden="true" style={{ position: "absolute", top: 5, right: 5, width: 15, height: 15, borderRadius: 8, background: "var(--ov-ink)", color: "#fff", fontSize: 9, lineHeight: "15px", textAlign: "center" }}>
                ✓
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}

/** Apps whose name or id holds the query, all of them for a blank one. */
export function matchApps(apps: readonly InstalledAppView[], query: string): InstalledAppView[] {
  const needle = query.trim().toLowerCase();
  return needle ? apps.filter((app) => app.name.toLowerCase().includes(needle) || app.id.toLowerCase().includes(needle)) : [...apps];
}

export function Radio({ on }: { on: boolean }) {
  return <span aria-hidden="true" style={{ width: 18, height: 18, flex: "0 0 18px", borderRadius: 999, border: on ? "5px solid var(--ov-ink)" : "1.5px solid var(--ov-hairline-strong)" }} />;
}

/** At most four chips, then "+N". */
export function ChipsLine({ chips, size = 30 }: { chips: Chip[]; size?: number }) {
  return <ChipStack items={cutToMaxPlain(chips, 4)} size={size} />;
}

/** The line that adds a website: its field (Enter adds) and its add button. */
export function SiteEntry({ value, onChange, onAdd, onPaste, aria, placeholder, addText, action }: { value: string; onChange: (text: string) => void; onAdd: () => void; onPaste: (event: ClipboardEvent<HTMLInputElement>) => void; aria: string; placeholder: string; addText: string; action?: string }) {
  return (
    <div style={{ display: "flex", gap: 8 }}>
      <input
        aria-label={aria}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onPaste={onPaste}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            onAdd();
          }
        }}
        style={{ ...field, flex: 1, height: 40 }}
      />
      <button type="button" className="ov-btn" data-action={action} onClick={onAdd} style={{ height: 40, padding: "0 18px", borderRadius: 12, border: "none", background: "var(--ov-ink)", color: "#fff", fontWeight: 700, cursor: "pointer" }}>
        {addText}
      </button>
    </div>
  );
}
