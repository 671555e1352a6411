// The three-step wizard that makes a session preset: a name and category, what to block (a saved blocklist or
// a new selection), then the timer and rules. It saves the preset and can start it at once.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { SiteAvatar } from "../display";
import { CloseButton, DialogFrame } from "../dialog";
import { fill, usePlural, useT } from "../i18n";
import { SiteFieldNotice, SiteLimitNotice, useInstalledApps, useSiteField } from "../blocklists";
import type { SessionPreset } from "../home/presets";
import type { FocusStartRequest, StartBlocklist } from "../start/startRequest";
import { countsLabel } from "./labels";
import { AppTiles, BreaksCard, CategoryChips, ChipsLine, DurationFields, HardLockCard, PreviewCard, Radio, RunOnRows, SiteEntry, field, label, matchApps, targetChips } from "./parts";
import { buildPreset, DEFAULT_DEVICES, fieldsMinutes, sessionStartRequest, type Devices } from "./presetLogic";

export interface SessionWizardProps {
  open: boolean;
  onClose: () => void;
  blocklists: StartBlocklist[];
  onCreate: (preset: SessionPreset) => void;
  onStart: (request: FocusStartRequest) => void;
  sound?: string | null;
}

const STEPS = ["sessions.step.name", "sessions.step.block", "sessions.step.timer"] as const;
const TOAST_MS = 2_400;

export function SessionWizard({ open, onClose, blocklists, onCreate, onStart, sound = null }: SessionWizardProps) {
  const t = useT();
  const p = usePlural();
  const installed = useInstalledApps(open);
  const [step, setStep] = useState(0);
  const [name, setName] = useState("");
  const [catKey, setCatKey] = useState("social");
  const [mode, setMode] = useState<"list" | "new">("list");
  const [selBl, setSelBl] = useState<number | null>(null);
  const [apps, setApps] = useState<string[]>([]);
  const [sites, setSites] = useState<string[]>([]);
  const siteField = useSiteField();
  const [hh, setHh] = useState("");
  const [mm, setMm] = useState("");
  const [touched, setTouched] = useState(false);
  const [breaks, setBreaks] = useState({ breaksOn: false, breakLen: "5", breakEvery: "60" });
  const [hardLock, setHardLock] = useState(true);
  const [devices, setDevices] = useState<Devices>(DEFAULT_DEVICES);
  const [toast, setToast] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setStep(0);
    setName("");
    setCatKey("social");
    setMode("list");
    setSelBl(null);
    setApps([]);
    setSites([]);
    siteField.clear();
    setHh("");
    setMm("");
    setTouched(false);
    setBreaks({ breaksOn: false, breakLen: "5", breakEvery: "60" });
    setHardLock(true);
    setDevices({ ...DEFAULT_DEVICES });
    setToast(null);
    setQuery("");
    setTimeout(() => nameRef.current?.focus(), 0);
  }, [open]);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  if (!open) return null;

  const installedApps = installed.apps ?? [];
  const linked = selBl === null ? null : (blocklists[selBl] ?? null);
  const targetApps = mode === "list" ? [...(linked?.appIds ?? [])] : apps;
  const targetSites = mode === "list" ? [...(linked?.sites ?? [])] : sites;
  const targetTotal = targetApps.length + targetSites.length;
  const chips = targetChips(targetApps, targetSites, installedApps);
  const minutes = fieldsMinutes(hh, mm);
  const canMove = step === 0 ? name.trim() !== "" : step === 1 ? targetTotal > 0 : minutes > 0;

  const next = () => {
    if (canMove && step < 2) setStep(step + 1);
  };
  const finish = (start: boolean) => {
    if (minutes === 0) {
      setTouched(true);
      return;
    }
    const rules = { hh, mm, ...breaks, hardLock };
    const preset = buildPreset({ ...rules, name, catKey, selBl: mode === "list" ? (selBl ?? 0) : 0, devices });
    onCreate(preset);
    onClose();
    if (start && targetTotal > 0) onStart({ ...sessionStartRequest(preset.title, rules, targetApps, targetSites), sound });
  };
  const addSites = (domains: string[] | null) => {
    if (!domains || domains.length === 0) return;
    setSites((list) => [...list, ...domains.filter((domain) => !list.includes(domain))]);
    if (domains.length === 1) setToast(fill(t("sessions.added"), { site: domains[0]! }));
  };
  const onPanelKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.defaultPrevented) return;
    if ((event.target as HTMLElement).tagName === "BUTTON") return;
    event.preventDefault();
    next();
  };

  return (
    <DialogFrame
      portal
      marks={{ "data-dialog": "session-wizard" }}
      layer={120}
      onClose={onClose}
      label={t("sessions.title")}
      onPanelKeyDown={onPanelKey}
      panelStyle={{ position: "relative", width: 900, height: 632, maxWidth: "94vw", maxHeight: "92vh", borderRadius: 22, background: "var(--ov-surface)", boxShadow: "var(--shadow-modal)", display: "flex", flexDirection: "column", overflow: "hidden", color: "var(--ov-ink)" }}
    >
      <CloseButton label={t("common.close")} onClick={onClose} />
      <div style={{ padding: "22px 30px 0" }}>
        <div style={{ display: "flex", alignItems: "center", gap: 18 }}>
          {STEPS.map((key, index) => (
            <span key={key} data-step={index} aria-current={index === step ? "step" : undefined} style={{ display: "inline-flex", alignItems: "center", gap: 8, fontSize: 13.5, fontWeight: 600, color: index <= step ? "var(--ov-ink)" : "var(--ov-muted)" }}>
              <span style={{ width: 24, height: 24, borderRadius: 999, display: "inline-flex", alignItems: "center", justifyContent: "center", fontSize: 12, fontWeight: 700, background: index <= step ? "var(--ov-ink)" : "var(--ov-track)", color: index <= step ? "#fff" : "var(--ov-text-2)" }}>{index + 1}</span>
              {t(key)}
            </span>
          ))}
        </div>
        <div style={{ marginTop: 14, height: 4, borderRadius: 999, background: "var(--ov-track)" }}>
          <div style={{ width: `${(step / 2) * 100}%`, height: "100%", borderRadius: 999, background: "var(--ov-accent)", transition: "width .25s" }} />
        </div>
      </div>
      <div className="ov-scroll" style={{ flex: 1, minHeight: 0, overflowY: "auto", padding: "18px 30px" }}>
        {step === 0 && (
          <div style={{ display: "grid", gridTemplateColumns: "minmax(0, 1fr) 300px", gap: 28 }}>
            <div>
              <h2 style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 30, fontWeight: 600 }}>{t("sessions.s1.title")}</h2>
              <p style={{ margin: "6px 0 0", fontSize: 14, color: "var(--ov-text-2)" }}>{t("sessions.s1.sub")}</p>
              <div style={label}>{t("sessions.name.label")}</div>
              <input ref={nameRef} aria-label={t("sessions.name.label")} placeholder={t("sessions.name.placeholder")} value={name} onChange={(event) => setName(event.target.value)} style={field} />
              <div style={label}>{t("sessions.category")}</div>
              <CategoryChips value={catKey} onChange={setCatKey} />
            </div>
            <PreviewCard heading={t("sessions.preview")} catKey={catKey} name={name} namePlaceholder={t("sessions.name.label")} chips={chips} minutes={minutes} />
          </div>
        )}
        {step === 1 && (
          <div>
            <h2 style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 30, fontWeight: 600 }}>
              {t("sessions.s2.title")} <span style={{ fontFamily: "var(--font-sans)", fontSize: 14, fontWeight: 600, color: "var(--ov-muted)" }}>{targetTotal} {p("sessions.selected", targetTotal)}</span>
            </h2>
            <p style={{ margin: "6px 0 12px", fontSize: 14, color: "var(--ov-text-2)" }}>{t("sessions.s2.sub")}</p>
            <div data-target-summary style={{ display: "flex", alignItems: "center", gap: 12, minHeight: 34, fontSize: 13.5, color: "var(--ov-text-2)" }}>
              {targetTotal > 0 ? (
                <>
                  <ChipsLine chips={chips} />
                  <span>{countsLabel(targetApps.length, targetSites.length)}</span>
                </>
              ) : (
                <span>{t("sessions.nothing")}</span>
              )}
            </div>
            {mode === "list" ? (
              <>
                <div style={label}>{t("sessions.yourblocklists")}</div>
                {blocklists.map((blocklist, index) => (
                  <button key={blocklist.id ?? index} type="button" data-wizard-blocklist={index} aria-pressed={index === selBl} onClick={() => setSelBl(index)} style={rowStyle(index === selBl)}>
                    <span style={{ flex: 1, minWidth: 0 }}>
                      <span style={{ display: "block", fontSize: 14.5, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{blocklist.name}</span>
                      <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>{countsLabel(blocklist.appIds?.length ?? 0, blocklist.sites?.length ?? 0) || t("sessions.nothing")}</span>
                    </span>
                    <ChipsLine chips={targetChips(blocklist.appIds ?? [], blocklist.sites ?? [], installedApps)} size={28} />
                    <Radio on={index === selBl} />
                  </button>
                ))}
                <button type="button" data-action="new-selection" onClick={() => setMode("new")} style={{ ...rowStyle(false), borderStyle: "dashed" }}>
                  <span style={{ flex: 1 }}>
                    <span style={{ display: "block", fontSize: 14.5, fontWeight: 700 }}>{t("sessions.newselection")}</span>
                    <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>{t("sessions.newselection.sub")}</span>
                  </span>
                </button>
              </>
            ) : (
              <>
                <button type="button" onClick={() => setMode("list")} style={{ border: "none", background: "transparent", padding: 0, fontSize: 13.5, fontWeight: 700, color: "var(--ov-accent-ink)", cursor: "pointer" }}>
                  ← {t("sessions.usesaved")}
                </button>
                <div style={label}>{t("sessions.apps")}</div>
                <input type="search" aria-label={t("sessions.search")} placeholder={t("sessions.search")} value={query} onChange={(event) => setQuery(event.target.value)} onKeyDown={(event) => event.key === "Enter" && event.preventDefault()} style={{ ...field, height: 38, marginBottom: 10 }} />
                {installedApps.length === 0 ? (
                  <p style={{ fontSize: 13, color: "var(--ov-muted)" }}>{t("sessions.apps.none")}</p>
                ) : (
                  <AppTiles apps={matchApps(installedApps, query)} selected={new Set(apps)} columns={6} onToggle={(id) => setApps((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]))} />
                )}
                <div style={label}>{t("sessions.websites")}</div>
                <SiteEntry
                  value={siteField.text}
                  onChange={siteField.change}
                  onAdd={() => addSites(siteField.take(sites))}
                  onPaste={(event) => addSites(siteField.paste(event, sites))}
                  aria={t("sessions.site.aria")}
                  placeholder={t("sessions.site.placeholder")}
                  addText={t("sessions.add")}
                />
                <SiteFieldNotice field={siteField} style={{ margin: "8px 0 0" }} />
                <SiteLimitNotice count={sites.length} style={{ margin: "8px 0 0" }} />
                <div style={{ display: "flex", flexWrap: "wrap", gap: 8, marginTop: 10 }}>
                  {sites.map((site) => (
                    <span key={site} data-site={site} style={{ display: "inline-flex", alignItems: "center", gap: 6, borderRadius: 999, padding: "4px 6px 4px 8px", background: "var(--ov-card)", border: "1px solid var(--ov-hairline-strong)", fontSize: 13 }}>
                      <span aria-hidden style={{ width: 20, height: 20, borderRadius: 999, overflow: "hidden", flexShrink: 0 }}>
                        <SiteAvatar domain={site} fontSize={9} />
                      </span>
                      {site}
                      <button type="button" aria-label={fill(t("sessions.remove"), { site })} onClick={() => setSites((list) => list.filter((x) => x !== site))} style={{ width: 20, height: 20, borderRadius: 999, border: "none", background: "var(--ov-track)", cursor: "pointer", color: "var(--ov-text-2)" }}>
                        ×
                      </button>
                    </span>
                  ))}
                </div>
              </>
            )}
          </div>
        )}
        {step === 2 && (
          <div>
            <h2 style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 30, fontWeight: 600 }}>{t("sessions.s3.title")}</h2>
            <p style={{ margin: "6px 0 0", fontSize: 14, color: "var(--ov-text-2)" }}>{t("sessions.s3.sub")}</p>
            <div style={label}>{t("sessions.duration")}</div>
            <DurationFields
              hh={hh}
              mm={mm}
              onChange={(hours, mins) => {
                setHh(hours);
                setMm(mins);
                setTouched(true);
              }}
              error={touched && minutes === 0 ? t("sessions.dur.err") : null}
            />
            <BreaksCard title={t("sessions.breaks")} sub={t("sessions.breaks.sub")} everyText={t("sessions.breakevery")} value={breaks} onChange={setBreaks} />
            <HardLockCard title={t("sessions.hardlock")} badge={t("sessions.recommended")} onText={t("sessions.hard.on")} offText={t("sessions.hard.off")} on={hardLock} onToggle={() => setHardLock((on) => !on)} />
            <div style={label}>{t("sessions.runon")}</div>
            <RunOnRows labels={{ desktop: t("sessions.dev.desktop"), phone: t("sessions.dev.phone"), tablet: t("sessions.dev.tablet") }} devices={devices} onChange={setDevices} />
          </div>
        )}
      </div>
      {toast && (
        <div role="status" style={{ position: "absolute", left: "50%", bottom: 84, transform: "translateX(-50%)", borderRadius: 999, padding: "8px 16px", background: "var(--ov-ink)", color: "#fff", fontSize: 13, fontWeight: 600 }}>
          {toast}
        </div>
      )}
      <div style={{ display: "flex", alignItems: "center", gap: 12, padding: "14px 30px", borderTop: "1px solid var(--ov-hairline-strong)" }}>
        <button type="button" className="ov-btn" disabled={step === 0} onClick={() => setStep(Math.max(0, step - 1))} style={{ height: 42, padding: "0 18px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontWeight: 600, cursor: step === 0 ? "default" : "pointer", opacity: step === 0 ? 0.4 : 1 }}>
          {t("sessions.back")}
        </button>
        <span style={{ flex: 1, textAlign: "center", fontSize: 13, color: "var(--ov-muted)" }}>{fill(t("sessions.stepof"), { step: step + 1 })}</span>
        {step < 2 ? (
          <button type="button" className="ov-btn" data-action="wizard-continue" disabled={!canMove} onClick={next} style={primary(canMove)}>
            {t("sessions.continue")}
          </button>
        ) : (
          <>
            <button type="button" className="ov-btn" data-action="save-without" onClick={() => finish(false)} style={{ height: 42, padding: "0 18px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontWeight: 600, cursor: "pointer" }}>
              {t("sessions.savewithout")}
            </button>
            <button type="button" className="ov-btn" data-action="create-start" onClick={() => finish(true)} style={primary(true)}>
              {t("sessions.createstart")}
            </button>
          </>
        )}
      </div>
    </DialogFrame>
  );
}

function rowStyle(on: boolean) {
  return { display: "flex", alignItems: "center", gap: 12, width: "100%", textAlign: "left", border: on ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", borderRadius: 14, background: "#fff", padding: "10px 14px", marginBottom: 8, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" } as const;
}

function primary(enabled: boolean) {
  return { height: 42, padding: "0 20px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontWeight: 700, cursor: enabled ? "pointer" : "default", opacity: enabled ? 1 : 0.4 } as const;
}
