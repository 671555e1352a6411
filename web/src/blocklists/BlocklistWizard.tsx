import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { isDesktop } from "../bridge";
import { DialogFrame, STILL_BACKDROP } from "../dialog";
import { SiteAvatar } from "../display";
import { fill, useT } from "../i18n";
import { AppPicker } from "./AppPicker";
import { BLOCKLIST_COLORS } from "./blocklist";
import { pickExecutable, useInstalledApps, type InstalledAppView } from "./installedApps";
import { normalizeSite } from "./siteRule";
import { COMMON_SITES, SITE_CATEGORIES } from "./siteTables";
import { useSiteField } from "./useSiteField";
import { SiteFieldNotice, SiteLimitNotice } from "./SiteNotices";

export interface BlocklistWizardResult {
  name: string;
  color: string;
  apps: InstalledAppView[];
  sites: string[];
}

export interface BlocklistWizardProps {
  open: boolean;
  onClose: () => void;
  onCreate: (result: BlocklistWizardResult) => void;
  zIndex?: number;
}

const STEP_KEYS = ["blocklists.step.name", "blocklists.step.apps", "blocklists.step.websites"] as const;
// The app skeleton stays at least this long after opening, so the grid does not flash in.
const HOLD_LIVE_MS = 900;
const HOLD_OFFLINE_MS = 1_700;

/** The three-step dialog that makes a new blocklist: a name and colour, apps, then websites. */
export function BlocklistWizard({ open, onClose, onCreate, zIndex = 80 }: BlocklistWizardProps) {
  const t = useT();
  const installed = useInstalledApps(open);
  const [step, setStep] = useState(0);
  const [name, setName] = useState("");
  const [color, setColor] = useState("blue");
  const [selected, setSelected] = useState<string[]>([]);
  const [sites, setSites] = useState<string[]>([]);
  const [picked, setPicked] = useState<InstalledAppView[]>([]);
  const siteField = useSiteField();
  const [holding, setHolding] = useState(true);

  useEffect(() => {
    if (!open) return;
    setStep(0);
    setName("");
    setColor("blue");
    setSelected([]);
    setSites([]);
    setPicked([]);
    siteField.clear();
    setHolding(true);
    const timer = setTimeout(() => setHolding(false), installed.live ? HOLD_LIVE_MS : HOLD_OFFLINE_MS);
    return () => clearTimeout(timer);
    // The hold is fixed when the dialog opens; a later answer of the cache does not restart it.
  }, [open]);

  if (!open) return null;

  const pickedIds = new Set(picked.map((app) => app.id));
  const apps = [...picked, ...(installed.apps ?? []).filter((app) => !pickedIds.has(app.id))];
  const canContinue = step === 0 ? name.trim() !== "" : step === 1 ? true : selected.length + sites.length > 0;

  const toggleApp = (id: string) => setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));

  const addExe = async () => {
    const app = await pickExecutable();
    if (!app) return;
    setPicked((list) => [app, ...list.filter((other) => other.id !== app.id)]);
    setSelected((ids) => (ids.includes(app.id) ? ids : [...ids, app.id]));
  };

  const addSites = (domains: string[] | null) => {
    if (domains && domains.length > 0) setSites((list) => [...list, ...domains.filter((domain) => !list.includes(domain))]);
  };
  const addSite = () => addSites(siteField.take(sites));

  const toggleCommon = (domain: string) => {
    const site = normalizeSite(domain);
    setSites((list) => (list.includes(site) ? list.filter((x) => x !== site) : [...list, site]));
  };

  const toggleCategory = (domains: string[]) => {
    setSites((list) => {
      const allIn = domains.every((domain) => list.includes(domain));
      return allIn ? list.filter((site) => !domains.includes(site)) : [...list, ...domains.filter((domain) => !list.includes(domain))];
    });
  };

  const create = () => {
    const chosen = selected.map((id) => apps.find((app) => app.id === id)).filter((app): app is InstalledAppView => Boolean(app));
    onCreate({ name: name.trim() || t("blocklists.untitled"), color, apps: chosen.map((app) => ({ ...app })), sites: [...sites] });
    onClose();
  };

  const next = () => {
    if (!canContinue) return;
    if (step < 2) setStep(step + 1);
    else create();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Enter" && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      next();
    }
  };

  return (
    <DialogFrame
      portal
      layer={zIndex}
      tint="rgba(26,23,20,0.38)"
      {...STILL_BACKDROP}
      onClose={onClose}
      label={t("blocklists.dialog.label")}
      marks={{ "data-dialog": "blocklist-wizard" }}
      onPanelKeyDown={onKeyDown}
      panelStyle={{
        width: "min(900px, calc(100vw - 32px))",
        height: "min(624px, calc(100vh - 32px))",
        background: "var(--ov-surface)",
        borderRadius: 22,
        boxShadow: "var(--shadow-modal)",
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
      }}
    >
      <StepHeader step={step} onClose={onClose} />
      <div style={{ flex: 1, minHeight: 0, padding: "22px 32px 10px", display: "flex", flexDirection: "column" }}>
        {step === 0 && <NameStep name={name} setName={setName} color={color} setColor={setColor} />}
        {step === 1 && (
          <AppPicker
            loading={installed.loading || holding}
            apps={apps}
            deviceName={installed.deviceName}
            sel={new Set(selected)}
            onToggle={toggleApp}
            selAppCount={selected.length}
            onAddExe={isDesktop ? () => void addExe() : undefined}
          />
        )}
        {step === 2 && (
          <div style={{ display: "flex", gap: 24, flex: 1, minHeight: 0 }}>
            <div style={{ flex: 1, minWidth: 0, display: "flex", flexDirection: "column", gap: 12 }}>
              <div>
                <h2 style={titleStyle}>{t("blocklists.sites.title")}</h2>
                <p style={subtitleStyle}>{t("blocklists.sites.subtitle")}</p>
              </div>
              <div style={{ display: "flex", gap: 8 }}>
                <input
                  value={siteField.text}
                  placeholder={t("blocklists.sites.placeholder")}
                  aria-label={t("blocklists.sites.addlabel")}
                  onChange={(event) => siteField.change(event.target.value)}
                  onPaste={(event) => addSites(siteField.paste(event, sites))}
                  onKeyDown={(event) => {
                    if (event.key !== "Enter") return;
                    event.preventDefault();
                    event.stopPropagation();
                    addSite();
                  }}
                  style={{ ...fieldStyle, flex: 1 }}
                />
                <button type="button" className="ov-btn" onClick={addSite} style={{ ...primaryButton, height: 42, padding: "0 18px" }}>
                  {t("blocklists.sites.add")}
                </button>
              </div>
              <SiteFieldNotice field={siteField} />
              <SiteLimitNotice count={sites.length} />
              <div style={{ overflowY: "auto", minHeight: 0, flex: 1, display: "flex", flexDirection: "column", gap: 6 }}>
                {sites.length === 0 ? (
                  <div style={{ fontSize: 13, color: "var(--ov-muted)", padding: "10px 2px", lineHeight: 1.5 }}>{t("blocklists.sites.empty")}</div>
                ) : (
                  sites.map((site) => (
                    <div key={site} data-site={site} style={{ display: "flex", alignItems: "center", gap: 10, padding: "7px 10px", borderRadius: 10, background: "var(--ov-card)" }}>
                      <span aria-hidden style={{ width: 24, height: 24, borderRadius: 7, overflow: "hidden", flexShrink: 0 }}>
                        <SiteAvatar domain={site} />
                      </span>
                      <span style={{ flex: 1, fontSize: 14, color: "var(--ov-ink)", overflow: "hidden", textOverflow: "ellipsis" }}>{site}</span>
                      <button
                        type="button"
                        aria-label={fill(t("blocklists.sites.remove"), { site })}
                        onClick={() => setSites((list) => list.filter((x) => x !== site))}
                        style={{ border: 0, background: "transparent", color: "var(--ov-muted)", fontSize: 16, cursor: "pointer" }}
                      >
                        ×
                      </button>
                    </div>
                  ))
                )}
              </div>
            </div>
            <div style={{ width: 316, flexShrink: 0, overflowY: "auto", background: "var(--ov-card)", borderRadius: 14, padding: 14 }}>
              <div style={eyebrowStyle}>{t("blocklists.sites.common")}</div>
              <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 3, marginBottom: 12 }}>
                {COMMON_SITES.map((site) => {
                  const on = sites.includes(site.domain);
                  return (
                    <button
                      key={site.domain}
                      type="button"
                      aria-pressed={on}
                      onClick={() => toggleCommon(site.domain)}
                      style={{ display: "flex", alignItems: "center", gap: 7, padding: "3px 6px", border: 0, borderRadius: 8, background: on ? "var(--ov-sunken)" : "transparent", cursor: "pointer", minWidth: 0, textAlign: "left" }}
                    >
                      <span aria-hidden style={{ width: 18, height: 18, borderRadius: 5, overflow: "hidden", flexShrink: 0 }}>
                        <SiteAvatar domain={site.domain} fontSize={9} />
                      </span>
                      <span style={{ flex: 1, fontSize: 12.5, color: "var(--ov-ink)", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{site.name}</span>
                      {on && <span aria-hidden style={{ fontSize: 11, color: "var(--ov-ink)" }}>✓</span>}
                    </button>
                  );
                })}
              </div>
              <div style={eyebrowStyle}>{t("blocklists.sites.category")}</div>
              <div style={{ display: "flex", flexWrap: "wrap", gap: 6 }}>
                {SITE_CATEGORIES.map((category) => {
                  const on = category.domains.every((domain) => sites.includes(domain));
                  return (
                    <button
                      key={category.key}
                      type="button"
                      aria-pressed={on}
                      onClick={() => toggleCategory(category.domains)}
                      style={{ display: "flex", alignItems: "center", gap: 6, padding: "5px 10px", borderRadius: 999, border: on ? "1px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", background: on ? "var(--ov-ink)" : "var(--ov-surface)", color: on ? "#fff" : "var(--ov-ink)", fontSize: 12.5, cursor: "pointer" }}
                    >
                      {t(category.key)}
                      <span style={{ fontSize: 11, opacity: 0.7 }}>{category.domains.length}</span>
                    </button>
                  );
                })}
              </div>
            </div>
          </div>
        )}
      </div>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", padding: "14px 32px 22px" }}>
        <button type="button" disabled={step === 0} onClick={() => setStep(Math.max(0, step - 1))} style={{ ...secondaryButton, opacity: step === 0 ? 0.4 : 1, cursor: step === 0 ? "default" : "pointer" }}>
          {t("blocklists.back")}
        </button>
        <span style={{ fontSize: 13, color: "var(--ov-muted)" }}>
          {t("blocklists.progress.step")} {step + 1} {t("blocklists.progress.of")} 3
        </span>
        <button type="button" className="ov-btn" aria-disabled={!canContinue} onClick={next} style={{ ...primaryButton, opacity: canContinue ? 1 : 0.4 }}>
          {step === 2 ? t("blocklists.create") : t("blocklists.continue")}
        </button>
      </div>
    </DialogFrame>
  );
}

function StepHeader({ step, onClose }: { step: number; onClose: () => void }) {
  const t = useT();
  return (
    <div style={{ padding: "22px 32px 0", position: "relative" }}>
      <button type="button" aria-label={t("blocklists.close")} onClick={onClose} style={{ position: "absolute", right: 18, top: 16, width: 32, height: 32, borderRadius: 16, border: 0, background: "var(--ov-sunken)", color: "var(--ov-text-2)", fontSize: 18, cursor: "pointer" }}>
        ×
      </button>
      <div style={{ display: "flex", gap: 22, alignItems: "center" }}>
        {STEP_KEYS.map((key, index) => (
          <div key={key} style={{ display: "flex", alignItems: "center", gap: 8 }}>
            <span
              aria-hidden
              style={{
                width: 24,
                height: 24,
                borderRadius: 12,
                display: "flex",
                alignItems: "center",
                justifyContent: "center",
                fontSize: 12,
                fontWeight: 700,
                background: index <= step ? "var(--ov-ink)" : "var(--ov-track)",
                color: index <= step ? "#fff" : "var(--ov-muted)",
              }}
            >
              {index < step ? "✓" : index + 1}
            </span>
            <span style={{ fontSize: 13, fontWeight: 600, color: index === step ? "var(--ov-ink)" : "var(--ov-muted)" }}>{t(key)}</span>
          </div>
        ))}
      </div>
      <div style={{ marginTop: 14, height: 3, borderRadius: 2, background: "var(--ov-track)" }}>
        <div data-testid="abl-progress" style={{ width: `${(step / 2) * 100}%`, height: "100%", borderRadius: 2, background: "var(--ov-ink)", transition: "width 0.25s" }} />
      </div>
    </div>
  );
}

function NameStep({ name, setName, color, setColor }: { name: string; setName: (v: string) => void; color: string; setColor: (v: string) => void }) {
  const t = useT();
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 14, maxWidth: 520 }}>
      <div>
        <h2 style={titleStyle}>{t("blocklists.name.title")}</h2>
        <p style={subtitleStyle}>{t("blocklists.name.subtitle")}</p>
      </div>
      <input ref={field} value={name} placeholder={t("blocklists.name.placeholder")} aria-label={t("blocklists.name.arialabel")} onChange={(event) => setName(event.target.value)} style={fieldStyle} />
      <div style={{ ...eyebrowStyle, marginTop: 8 }}>{t("blocklists.name.color")}</div>
      <div style={{ display: "flex", gap: 12 }}>
        {BLOCKLIST_COLORS.map((entry) => (
          <button
            key={entry.key}
            type="button"
            aria-pressed={color === entry.key}
            aria-label={t(`blocklists.color.${entry.key}`)}
            onClick={() => setColor(entry.key)}
            style={{
              width: 34,
              height: 34,
              borderRadius: 17,
              border: 0,
              background: entry.bg,
              color: entry.fg,
              fontWeight: 700,
              fontSize: 14,
              cursor: "pointer",
              boxShadow: color === entry.key ? "0 0 0 2px var(--ov-surface), 0 0 0 4px var(--ov-ink)" : "none",
            }}
          >
            {name.trim().charAt(0).toUpperCase()}
          </button>
        ))}
      </div>
    </div>
  );
}

const titleStyle: CSSProperties = { margin: 0, fontFamily: "var(--font-serif)", fontSize: 26, fontWeight: 600, color: "var(--ov-ink)" };
const subtitleStyle: CSSProperties = { margin: "4px 0 0", fontSize: 13.5, color: "var(--ov-text-2)", lineHeight: 1.5 };
const eyebrowStyle: CSSProperties = { fontSize: 11, fontWeight: 700, letterSpacing: "0.06em", textTransform: "uppercase", color: "var(--ov-muted)", marginBottom: 8 };
const fieldStyle: CSSProperties = {
  height: 42,
  borderRadius: 11,
  border: "1px solid var(--ov-hairline-strong)",
  background: "var(--ov-surface)",
  padding: "0 14px",
  fontSize: 15,
  color: "var(--ov-ink)",
  outline: "none",
};
const primaryButton: CSSProperties = { height: 40, padding: "0 22px", borderRadius: 11, border: 0, background: "var(--ov-ink)", color: "#fff", fontSize: 14, fontWeight: 600, cursor: "pointer" };
const secondaryButton: CSSProperties = { height: 40, padding: "0 18px", borderRadius: 11, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, cursor: "pointer" };

