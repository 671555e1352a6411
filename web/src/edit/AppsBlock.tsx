// The apps part of a section: a search over the listed apps, a button to add a program by its file, and the tiles.
import { isDesktop } from "../bridge";
import { fill, useT } from "../i18n";
import type { InstalledAppView } from "../blocklists";
import { AppTiles, field, matchApps } from "../sessions/parts";

interface AppsBlockProps {
  listed: InstalledAppView[];
  query: string;
  onQuery: (query: string) => void;
  loading: boolean;
  onAddExe: () => void;
  selected: string[];
  onToggle: (id: string) => void;
}

export function AppsBlock({ listed, query, onQuery, loading, onAddExe, selected, onToggle }: AppsBlockProps) {
  const t = useT();
  const shown = matchApps(listed, query);
  return (
    <>
      <div style={{ display: "flex", alignItems: "center", gap: 10, margin: "10px 0" }}>
        <input type="search" aria-label={t("edit.searchapps")} placeholder={t("edit.searchapps")} value={query} onChange={(event) => onQuery(event.target.value)} onKeyDown={(event) => event.key === "Enter" && event.preventDefault()} style={{ ...field, height: 38, flex: 1 }} />
        {isDesktop && (
          <button type="button" className="ov-btn" onClick={onAddExe} style={{ height: 38, padding: "0 14px", borderRadius: 10, border: "1px solid var(--ov-hairline-strong)", background: "#fff", color: "var(--ov-ink)", fontSize: 13, fontWeight: 600, cursor: "pointer", whiteSpace: "nowrap" }}>
            {t("blocklists.addexe")}
          </button>
        )}
      </div>
      <div aria-busy={loading}>
        {shown.length === 0 ? (
          <p style={{ margin: 0, padding: 18, borderRadius: 12, border: "1.5px dashed var(--ov-hairline-strong)", textAlign: "center", fontSize: 13.5, color: "var(--ov-text-2)" }}>{query.trim() ? fill(t("blocklists.apps.nomatch"), { query: query.trim() }) : t("sessions.apps.none")}</p>
        ) : (
          <AppTiles apps={shown} selected={new Set(selected)} columns={7} onToggle={onToggle} />
        )}
      </div>
    </>
  );
}
