// The edit dialog's rail: one button per section, the current one marked, a dot on each edited one.
import { useT } from "../i18n";
import { label } from "../sessions/parts";

interface SectionRailProps {
  /** The sections' title keys. */
  titles: string[];
  current: number;
  edited: readonly boolean[];
  onChoose: (index: number) => void;
}

export function SectionRail({ titles, current, edited, onChoose }: SectionRailProps) {
  const t = useT();
  return (
    <nav style={{ width: 184, flex: "0 0 184px", padding: "18px 12px", borderRight: "1px solid var(--ov-hairline-strong)", background: "var(--ov-card)" }}>
      <div style={{ ...label, margin: "0 8px 10px" }}>{t("edit.sections")}</div>
      {titles.map((key, index) => (
        <button key={key} type="button" data-rail={index} aria-current={current === index ? "true" : undefined} onClick={() => onChoose(index)} style={{ position: "relative", display: "flex", alignItems: "center", gap: 8, width: "100%", textAlign: "left", border: "none", borderRadius: 10, padding: "9px 10px", marginBottom: 4, cursor: "pointer", fontSize: 13.5, fontWeight: current === index ? 700 : 500, background: current === index ? "#fff" : "transparent", color: "var(--ov-ink)" }}>
          {current === index && <span aria-hidden="true" style={{ position: "absolute", left: 0, top: 8, bottom: 8, width: 3, borderRadius: 3, background: "var(--ov-accent)" }} />}
          <span style={{ flex: 1 }}>{t(key)}</span>
          {edited[index] && <span data-edited title={t("edit.edited")} style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ov-danger)" }} />}
        </button>
      ))}
    </nav>
  );
}
