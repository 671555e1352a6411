import { useState } from "react";
import { fill, usePlural, useT } from "../i18n";
import type { InstalledAppView } from "./installedApps";
import "./blocklists.css";

export interface AppPickerProps {
  loading: boolean;
  apps: InstalledAppView[];
  deviceName: string;
  sel: ReadonlySet<string>;
  onToggle: (id: string) => void;
  selAppCount: number;
  onAddExe?: () => void;
  emptyMessage?: string;
}

const GRID = { display: "grid", gridTemplateColumns: "repeat(6, minmax(0, 1fr))", gap: 10 } as const;

/** The searchable grid of installed applications; a click selects or releases one. */
export function AppPicker({ loading, apps, deviceName, sel, onToggle, selAppCount, onAddExe, emptyMessage }: AppPickerProps) {
  const t = useT();
  const p = usePlural();
  const [query, setQuery] = useState("");
  const needle = query.trim().toLowerCase();
  const shown = needle ? apps.filter((app) => app.name.toLowerCase().includes(needle) || app.id.toLowerCase().includes(needle)) : apps;
  const device = deviceName || t("blocklists.this_computer");
  const status = loading
    ? fill(t("blocklists.apps.scanning"), { device })
    : needle
      ? p("blocklists.apps.match", shown.length)
      : p("blocklists.apps.scanned", apps.length, { device });

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 12, minHeight: 0, flex: 1 }}>
      <div>
        <h2 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 26, fontWeight: 600, color: "var(--ov-ink)" }}>
          {t("blocklists.apps.title")}
        </h2>
        <div data-testid="app-picker-status" style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 4 }}>
          {status}
        </div>
      </div>
      {!loading && (
        <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
          <div style={{ position: "relative", flex: 1 }}>
            <input
              type="search"
              value={query}
              placeholder={t("blocklists.search.placeholder")}
              aria-label={t("blocklists.search.arialabel")}
              onChange={(event) => setQuery(event.target.value)}
              onKeyDown={(event) => {
                // Enter searches nothing more and must not move the wizard on.
                if (event.key === "Enter") {
                  event.preventDefault();
                  event.stopPropagation();
                }
              }}
              style={{
                width: "100%",
                height: 38,
                borderRadius: 10,
                border: "1px solid var(--ov-hairline-strong)",
                background: "var(--ov-surface)",
                padding: "0 34px 0 12px",
                fontSize: 14,
                color: "var(--ov-ink)",
                outline: "none",
              }}
            />
            {query && (
              <button
                type="button"
                aria-label={t("blocklists.search.clear")}
                onClick={() => setQuery("")}
                style={{ position: "absolute", right: 8, top: 8, width: 22, height: 22, border: 0, borderRadius: 11, background: "var(--ov-track)", color: "var(--ov-text-2)", cursor: "pointer" }}
              >
                ×
              </button>
            )}
          </div>
          {onAddExe && (
            <button
              type="button"
              className="ov-btn"
              title={t("blocklists.addexe.title")}
              onClick={onAddExe}
              style={{ height: 38, padding: "0 14px", borderRadius: 10, border: "1px solid var(--ov-hairline-strong)", background: "var(--ov-surface)", color: "var(--ov-ink)", fontSize: 13, fontWeight: 600, cursor: "pointer", whiteSpace: "nowrap" }}
            >
              {t("blocklists.addexe")}
            </button>
          )}
          <span style={{ fontSize: 13, color: "var(--ov-text-2)", whiteSpace: "nowrap" }}>{p("blocklists.apps.chosen", selAppCount)}</span>
        </div>
      )}
      <div style={{ overflowY: "auto", minHeight: 0, flex: 1, paddingTop: 2 }}>
        {loading ? (
          <div style={GRID} data-testid="app-picker-loading">
            {Array.from({ length: 18 }, (_, i) => (
              <div key={i} className="abl-shimmer" style={{ height: 84, borderRadius: 12 }} />
            ))}
          </div>
        ) : shown.length === 0 ? (
          <div style={{ border: "1.5px dashed var(--ov-hairline-strong)", borderRadius: 12, padding: 22, textAlign: "center", fontSize: 13.5, color: "var(--ov-text-2)" }}>
            {!needle && emptyMessage ? emptyMessage : fill(t("blocklists.apps.nomatch"), { query: query.trim() })}
            {onAddExe && t("blocklists.apps.notinlist")}
          </div>
        ) : (
          <div style={GRID}>
            {shown.map((app) => (
              <AppTile key={app.id} app={app} selected={sel.has(app.id)} onToggle={onToggle} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function AppTile({ app, selected, onToggle }: { app: InstalledAppView; selected: boolean; onToggle: (id: string) => void }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      title={app.name}
      data-app-id={app.id}
      onClick={() => onToggle(app.id)}
      style={{
        position: "relative",
        height: 84,
        minWidth: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 7,
        padding: "0 6px",
        borderRadius: 12,
        border: selected ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)",
        background: "var(--ov-surface)",
        cursor: "pointer",
      }}
    >
      <span style={{ width: 34, height: 34, borderRadius: 17, overflow: "hidden", display: "flex", alignItems: "center", justifyContent: "center", background: app.icon ? "#fff" : app.bg, color: app.fg, fontWeight: 700, fontSize: 12 }}>
        {app.icon ? <img src={app.icon} alt="" draggable={false} style={{ width: 26, height: 26, objectFit: "contain" }} /> : app.token}
      </span>
      <span style={{ maxWidth: "100%", fontSize: 12, color: "var(--ov-ink)", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{app.name}</span>
      {selected && (
        <span aria-hidden style={{ position: "absolute", top: 6, right: 6, width: 16, height: 16, borderRadius: 8, background: "var(--ov-ink)", color: "#fff", fontSize: 10, lineHeight: "16px", textAlign: "center" }}>
          ✓
        </span>
      )}
    </button>
  );
}
