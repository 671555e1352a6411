// The three sections of a blocklist in the edit dialog: its name and colour, its apps, its websites.
import type { ReactNode } from "react";
import { SiteAvatar } from "../display";
import { fill, usePlural, useT } from "../i18n";
import { BLOCKLIST_COLORS, SiteFieldNotice, SiteLimitNotice, type SiteField } from "../blocklists";
import { field, label, SiteEntry } from "../sessions/parts";
import type { BlocklistWorking } from "./editState";
import { desc, errorText } from "./editStyles";

interface Edited {
  bl: BlocklistWorking;
  setBl: (value: BlocklistWorking) => void;
}

export function BlocklistNameSection({ bl, setBl, nameTouched, onNameTouched }: Edited & { nameTouched: boolean; onNameTouched: () => void }) {
  const t = useT();
  return (
    <>
      <p style={desc}>{t("edit.namecolour.desc")}</p>
      <div style={label}>{t("edit.blname")}</div>
      <input
        aria-label={t("edit.blname")}
        placeholder={t("edit.blname.placeholder")}
        value={bl.name}
        aria-invalid={nameTouched && !bl.name.trim()}
        onChange={(event) => {
          onNameTouched();
          setBl({ ...bl, name: event.target.value });
        }}
        style={{ ...field, borderColor: nameTouched && !bl.name.trim() ? "var(--ov-danger)" : undefined }}
      />
      {nameTouched && !bl.name.trim() && <p role="alert" style={errorText}>{t("edit.blname.required")}</p>}
      <div style={label}>{t("edit.color")}</div>
      <div style={{ display: "flex", gap: 10 }}>
        {BLOCKLIST_COLORS.map((color) => (
          <button key={color.key} type="button" data-color={color.key} aria-pressed={bl.color === color.key} aria-label={t(`blocklists.color.${color.key}`)} onClick={() => setBl({ ...bl, color: color.key })} style={{ width: 44, height: 44, borderRadius: 12, border: bl.color === color.key ? `2px solid ${color.fg}` : "1px solid var(--ov-hairline-strong)", background: color.bg, color: color.fg, fontSize: 18, fontWeight: 700, cursor: "pointer" }}>
            {bl.name.trim().charAt(0).toUpperCase() || "A"}
          </button>
        ))}
      </div>
    </>
  );
}

export function BlocklistAppsSection({ loading, device, appCount, apps }: { loading: boolean; device: string; appCount: number; apps: ReactNode }) {
  const t = useT();
  const p = usePlural();
  return (
    <>
      <p style={desc}>
        {loading ? fill(t("blocklists.apps.scanning"), { device }) : p("edit.scanned", appCount, { device })}
      </p>
      {apps}
    </>
  );
}

export function BlocklistSitesSection({ bl, setBl, siteField, onAddSites }: Edited & { siteField: SiteField; onAddSites: (domains: string[] | null) => void }) {
  const t = useT();
  return (
    <>
      <p style={desc}>{t("edit.websites.desc")}</p>
      <SiteEntry
        value={siteField.text}
        onChange={siteField.change}
        onAdd={() => onAddSites(siteField.take(bl.sites))}
        onPaste={(event) => onAddSites(siteField.paste(event, bl.sites))}
        aria={t("focus.addsite.aria")}
        placeholder={t("focus.addsite.placeholder")}
        addText={t("focus.add")}
        action="edit-add-site"
      />
      <SiteFieldNotice field={siteField} style={{ margin: "6px 0 0" }} />
      <SiteLimitNotice count={bl.sites.length} style={{ margin: "6px 0 0" }} />
      <div style={label}>{t("edit.inthisblocklist")}</div>
      {bl.sites.length === 0 ? (
        <p style={{ margin: 0, fontSize: 13, color: "var(--ov-muted)" }}>{t("edit.nosites")}</p>
      ) : (
        bl.sites.map((site) => (
          <div key={site} data-edit-site={site} style={{ display: "flex", alignItems: "center", gap: 10, padding: "8px 10px", borderRadius: 12, border: "1px solid var(--ov-hairline-strong)", background: "#fff", marginBottom: 6 }}>
            <span aria-hidden style={{ width: 26, height: 26, borderRadius: 8, overflow: "hidden", flexShrink: 0 }}>
              <SiteAvatar domain={site} />
            </span>
            <span style={{ flex: 1, minWidth: 0, fontSize: 14, fontWeight: 600, overflow: "hidden", textOverflow: "ellipsis" }}>{site}</span>
            <button type="button" aria-label={fill(t("edit.removesite"), { site })} onClick={() => setBl({ ...bl, sites: bl.sites.filter((x) => x !== site) })} style={{ width: 26, height: 26, borderRadius: 999, border: "none", background: "var(--ov-track)", color: "var(--ov-text-2)", cursor: "pointer" }}>
              ×
            </button>
          </div>
        ))
      )}
    </>
  );
}
