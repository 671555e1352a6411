// Adds apps and sites to a running session: the installed apps not blocked yet, an executable picked from
// disk, and typed sites through the site rule.
import { useEffect, useState, type CSSProperties, type KeyboardEvent } from "react";
import { AppPicker, checkSite, pickExecutable, useInstalledApps, type InstalledAppView } from "../blocklists";
import { isDesktop } from "../bridge";
import { DialogFrame } from "../dialog";
import { fill, useT } from "../i18n";

export interface AddTargetsDialogProps {
  open: boolean;
  onClose: () => void;
  onAdd: (apps: InstalledAppView[], sites: string[]) => void;
  blockedApps: readonly string[];
  blockedSites: readonly string[];
}

const HOLD_LOADED_MS = 700;
const HOLD_LOADING_MS = 1_200;

/** The site, or one it lies under, is blocked already. */
export function coveredBy(site: string, blocked: readonly string[]): boolean {
  return blocked.some((domain) => site === domain || site.endsWith(`.${domain}`));
}

/** Picked executables first, then installed apps; ids blocked already or repeated are left out. */
export function offeredApps(picked: InstalledAppView[], installed: InstalledAppView[], blockedApps: readonly string[]): InstalledAppView[] {
  const seen = new Set(blockedApps.map((id) => id.toLowerCase()));
  return [...picked, ...installed].filter((app) => {
    const id = app.id.toLowerCase();
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  });
}

const button: CSSProperties = { border: "none", borderRadius: 999, padding: "10px 18px", fontSize: 14, fontWeight: 600, cursor: "pointer" };

export function AddTargetsDialog({ open, onClose, onAdd, blockedApps, blockedSites }: AddTargetsDialogProps) {
  const t = useT();
  const cache = useInstalledApps(open);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [pending, setPending] = useState<string[]>([]);
  const [siteText, setSiteText] = useState("");
  const [siteError, setSiteError] = useState<string | null>(null);
  const [picked, setPicked] = useState<InstalledAppView[]>([]);
  const [holding, setHolding] = useState(false);

  useEffect(() => {
    if (!open) return;
    setSelected(new Set());
    setPending([]);
    setSiteText("");
    setSiteError(null);
    setPicked([]);
    setHolding(true);
    const timer = setTimeout(() => setHolding(false), cache.apps ? HOLD_LOADED_MS : HOLD_LOADING_MS);
    return () => clearTimeout(timer);
    // The hold is chosen at opening, from whether the list was loaded then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;

  const apps = offeredApps(picked, cache.apps ?? [], blockedApps);
  const chosenApps = apps.filter((app) => selected.has(app.id));
  const shownPending = pending.filter((site) => !coveredBy(site, blockedSites));
  const count = chosenApps.length + shownPending.length;

  const addSite = () => {
    const check = checkSite(siteText);
    if (!check.ok) return setSiteError(t(check.error));
    if (coveredBy(check.domain, blockedSites)) return setSiteError(t("focus.addtosession.alreadyblocked"));
    setPending((list) => (list.includes(check.domain) ? list : [...list, check.domain]));
    setSiteText("");
    setSiteError(null);
  };
  const toggle = (id: string) =>
    setSelected((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const addExe = async () => {
    const app = await pickExecutable();
    if (!app || blockedApps.some((id) => id.toLowerCase() === app.id.toLowerCase())) return;
    setPicked((list) => [app, ...list.filter((each) => each.id !== app.id)]);
    setSelected((current) => new Set(current).add(app.id));
  };
  const confirm = () => {
    if (count === 0) return;
    onAdd(chosenApps, shownPending);
    onClose();
  };
  const onPanelKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || (event.target as HTMLElement).tagName === "BUTTON") return;
    event.preventDefault();
    if ((event.target as HTMLElement).getAttribute("aria-label") === t("focus.addsite.aria")) addSite();
    else confirm();
  };

  return (
    <DialogFrame
      portal
      fade={false}
      layer={90}
      onClose={onClose}
      label={t("focus.addtosession.aria")}
      onPanelKeyDown={onPanelKey}
      panelStyle={{ width: 720, height: 620, maxWidth: "94vw", maxHeight: "90vh", borderRadius: 20, background: "var(--ov-surface)", color: "var(--ov-ink)", display: "flex", flexDirection: "column", overflow: "hidden" }}
    >
      <div className="ov-scroll" style={{ flex: 1, overflowY: "auto", padding: "24px 26px" }}>
        <div style={{ display: "flex", gap: 8 }}>
          <input
            aria-label={t("focus.addsite.aria")}
            placeholder={t("focus.addsite.placeholder")}
            value={siteText}
            onChange={(event) => setSiteText(event.target.value)}
            style={{ flex: 1, height: 40, borderRadius: 12, border: "1px solid var(--ov-hairline-strong)", padding: "0 12px", font: "inherit", background: "#fff", color: "var(--ov-ink)" }}
          />
          <button type="button" className="ov-btn" onClick={addSite} style={{ ...button, background: "var(--ov-ink)", color: "#fff" }}>
            {t("focus.add")}
          </button>
        </div>
        {siteError && (
          <p role="alert" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-danger)" }}>
            {siteError}
          </p>
        )}
        <div style={{ display: "flex", flexWrap: "wrap", gap: 6, margin: "10px 0 16px" }}>
          {shownPending.map((site) => (
            <span key={site} data-pending-site={site} style={{ display: "inline-flex", alignItems: "center", gap: 6, borderRadius: 999, padding: "4px 6px 4px 12px", background: "var(--ov-sunken)", fontSize: 13 }}>
              {site}
              <button type="button" aria-label={`${t("focus.remove")} ${site}`} onClick={() => setPending((list) => list.filter((each) => each !== site))} style={{ border: "none", background: "transparent", cursor: "pointer", color: "var(--ov-text-3)" }}>
                ×
              </button>
            </span>
          ))}
        </div>
        <AppPicker
          loading={holding || cache.loading}
          apps={apps}
          deviceName={cache.deviceName}
          sel={selected}
          onToggle={toggle}
          selAppCount={chosenApps.length}
          onAddExe={isDesktop ? () => void addExe() : undefined}
          emptyMessage={t("focus.addtosession.noapps")}
        />
      </div>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10, padding: "14px 26px", borderTop: "1px solid var(--ov-hairline-strong)" }}>
        <button type="button" className="ov-btn" onClick={onClose} style={{ ...button, background: "var(--ov-sunken)", color: "var(--ov-ink)" }}>
          {t("focus.cancel")}
        </button>
        <button type="button" className="ov-btn" disabled={count === 0} onClick={confirm} style={{ ...button, background: "var(--ov-ink)", color: "#fff", opacity: count === 0 ? 0.4 : 1 }}>
          {count === 0 ? t("focus.addtosession.add_none") : fill(t("focus.addtosession.add_count"), { count })}
        </button>
      </div>
    </DialogFrame>
  );
}
