// One dialog edits a stored blocklist or a session preset: a rail of three sections with edited-markers, the
// sections in one scrolling column, and a footer to delete, duplicate, cancel, save or save and start.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { isDesktop } from "../bridge";
import { SiteAvatar } from "../display";
import { CloseButton, DialogFrame } from "../dialog";
import { fill, usePlural, useT } from "../i18n";
import { appFromExecutable, BLOCKLIST_COLORS, countLabel, pickExecutable, useInstalledApps, useSiteField, type Blocklist, type InstalledAppView } from "../blocklists";
import type { SessionPreset } from "../home/presets";
import { AppTiles, BreaksCard, CategoryChips, ChipsLine, DurationFields, HardLockCard, PreviewCard, Radio, RunOnRows, SiteEntry, field, label, matchApps, targetChips } from "../sessions/parts";
import { presetTitle, storedTitle } from "../sessions/labels";
import { fieldsMinutes, sessionStartRequest } from "../sessions/presetLogic";
import type { FocusStartRequest, StartBlocklist } from "../start/startRequest";
import {
  blocklistDirty,
  checkSave,
  loadBlocklistWorking,
  loadSessionWorking,
  savedBlocklist,
  savedSession,
  sessionDirty,
  sessionTargets,
  type BlocklistWorking,
  type Sections,
  type SessionWorking,
} from "./editState";

export interface EditDialogProps {
  open: boolean;
  mode: "blocklist" | "session";
  blocklist?: Partial<Blocklist> | null;
  session?: SessionPreset | null;
  blocklists: StartBlocklist[];
  sound?: string | null;
  onClose: () => void;
  onSaveBlocklist: (record: Blocklist) => void;
  onSaveSession: (preset: SessionPreset) => void;
  onDelete: () => void;
  onDuplicate: () => void;
  onStart: (request: FocusStartRequest) => void;
}

const SAVE_DELAY_MS = 600;
const SECTION_GAP = 8;
const CURRENT_SLACK = 34;

export function EditDialog(props: EditDialogProps) {
  const { open, mode, blocklist, session, blocklists, sound = null, onClose, onSaveBlocklist, onSaveSession, onDelete, onDuplicate, onStart } = props;
  const t = useT();
  const p = usePlural();
  const installed = useInstalledApps(open);
  const [bl, setBl] = useState<BlocklistWorking>(() => loadBlocklistWorking(blocklist ?? {}));
  const [blBase, setBlBase] = useState<BlocklistWorking>(bl);
  const [se, setSe] = useState<SessionWorking | null>(() => (session ? loadSessionWorking(session, presetTitle(t, session)) : null));
  const [seBase, setSeBase] = useState<SessionWorking | null>(se);
  const [nameTouched, setNameTouched] = useState(false);
  const [durationTouched, setDurationTouched] = useState(false);
  const [picked, setPicked] = useState<InstalledAppView[]>([]);
  const [query, setQuery] = useState("");
  const siteField = useSiteField();
  const [current, setCurrent] = useState(0);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [saving, setSaving] = useState(false);
  const [needsTargets, setNeedsTargets] = useState(false);
  const column = useRef<HTMLDivElement>(null);
  const sectionRefs = [useRef<HTMLElement>(null), useRef<HTMLElement>(null), useRef<HTMLElement>(null)];
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!open) return;
    const loadedBl = loadBlocklistWorking(blocklist ?? {});
    const loadedSe = session ? loadSessionWorking(session, presetTitle(t, session)) : null;
    setBl(loadedBl);
    setBlBase(loadedBl);
    setSe(loadedSe);
    setSeBase(loadedSe);
    setNameTouched(false);
    setDurationTouched(false);
    setPicked([]);
    setQuery("");
    siteField.clear();
    setCurrent(0);
    setConfirmDelete(false);
    setConfirmDiscard(false);
    setSaving(false);
    setNeedsTargets(false);
    if (column.current) column.current.scrollTop = 0;
    // Loaded once per opening; the host's later copies of the record do not reset the edits.
  }, [open]);

  useEffect(() => () => {
    if (saveTimer.current) clearTimeout(saveTimer.current);
  }, []);

  const sessionMode = mode === "session" && se !== null && seBase !== null;
  const dirty: Sections = sessionMode ? sessionDirty(seBase!, se!) : blocklistDirty(blBase, bl);
  const isDirty = dirty.some(Boolean);

  const installedApps = installed.apps ?? [];
  const device = installed.deviceName || t("blocklists.this_computer");
  // Picked executables first, then the installed apps, then a record for each selected id found in neither.
  const listed = useMemo(() => {
    const seen = new Set<string>();
    const list: InstalledAppView[] = [];
    for (const app of [...picked, ...installedApps]) {
      if (!seen.has(app.id)) {
        seen.add(app.id);
        list.push(app);
      }
    }
    const selectedIds = sessionMode ? (se?.quickApps ?? []) : bl.appIds;
    for (const id of selectedIds) if (!seen.has(id)) list.push(appFromExecutable(id));
    return list;
  }, [picked, installedApps, sessionMode, se, bl.appIds]);

  const close = () => {
    if (isDirty) {
      setConfirmDiscard(true);
      return;
    }
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    onClose();
  };

  if (!open || (mode === "session" && !se)) return null;

  const shownName = sessionMode ? se!.name.trim() : bl.name.trim();
  const fallbackName = t(sessionMode ? "edit.thissession" : "edit.thisblocklist");
  const targets = sessionMode ? sessionTargets(se!, blocklists) : { appIds: bl.appIds, sites: bl.sites };
  const targetCount = targets.appIds.length + targets.sites.length;

  const scrollTo = (index: number) => {
    const scroller = column.current;
    const section = sectionRefs[index]?.current;
    setCurrent(index);
    if (!scroller || !section) return;
    // The column is the sections' offset parent: their offsets are measured from its content top.
    const top = section.offsetTop - SECTION_GAP;
    if (typeof scroller.scrollTo === "function") scroller.scrollTo({ top, behavior: "smooth" });
    else scroller.scrollTop = top;
  };

  const onScroll = () => {
    const scroller = column.current;
    if (!scroller) return;
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2) {
      setCurrent(2);
      return;
    }
    let last = 0;
    sectionRefs.forEach((ref, index) => {
      const section = ref.current;
      if (section && section.offsetTop - scroller.scrollTop <= CURRENT_SLACK) last = index;
    });
    setCurrent(last);
  };

  const save = (start: boolean) => {
    if (saving) return;
    const check = sessionMode
      ? checkSave({ mode: "session", value: se!, start, targets: targetCount })
      : checkSave({ mode: "blocklist", value: bl });
    if (!check.ok) {
      if (check.touch) {
        setNameTouched(true);
        setDurationTouched(true);
      }
      if (check.needsTargets) setNeedsTargets(true);
      scrollTo(check.section);
      return;
    }
    setSaving(true);
    saveTimer.current = setTimeout(() => {
      saveTimer.current = null;
      setSaving(false);
      if (sessionMode) {
        const preset = savedSession(session!, { ...se!, name: storedTitle(t, session!, se!.name) });
        onSaveSession(preset);
        if (start) onStart({ ...sessionStartRequest(se!.name.trim() || "Session", se!, targets.appIds, targets.sites), sound });
      } else {
        onSaveBlocklist(savedBlocklist(blocklist ?? {}, bl, listed));
      }
      onClose();
    }, SAVE_DELAY_MS);
  };

  const addExe = async () => {
    const app = await pickExecutable();
    if (!app) return;
    setPicked((list) => [app, ...list.filter((other) => other.id !== app.id)]);
    if (sessionMode) setSe((value) => (value && !value.quickApps.includes(app.id) ? { ...value, quickApps: [...value.quickApps, app.id] } : value));
    else setBl((value) => (value.appIds.includes(app.id) ? value : { ...value, appIds: [...value.appIds, app.id] }));
  };

  const addSite = () => {
    const domain = siteField.take();
    if (domain !== null) setBl((value) => (value.sites.includes(domain) ? value : { ...value, sites: [...value.sites, domain] }));
  };

  const toggle = (list: string[], id: string) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

  const onPanelKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.defaultPrevented) return;
    if ((event.target as HTMLElement).tagName === "BUTTON") return;
    event.preventDefault();
    if (isDirty && !saving) save(false);
  };

  const sectionTitles = sessionMode
    ? ["edit.section.namecategory", "edit.section.whattoblock", "edit.section.timerrules"]
    : ["edit.section.namecolour", "edit.section.apps", "edit.section.websites"];

  const appsBlock = (selected: string[], onToggle: (id: string) => void) => {
    const shown = matchApps(listed, query);
    return (
      <>
        <div style={{ display: "flex", alignItems: "center", gap: 10, margin: "10px 0" }}>
          <input type="search" aria-label={t("edit.searchapps")} placeholder={t("edit.searchapps")} value={query} onChange={(event) => setQuery(event.target.value)} onKeyDown={(event) => event.key === "Enter" && event.preventDefault()} style={{ ...field, height: 38, flex: 1 }} />
          {isDesktop && (
            <button type="button" className="ov-btn" onClick={() => void addExe()} style={{ height: 38, padding: "0 14px", borderRadius: 10, border: "1px solid var(--ov-hairline-strong)", background: "#fff", color: "var(--ov-ink)", fontSize: 13, fontWeight: 600, cursor: "pointer", whiteSpace: "nowrap" }}>
              {t("blocklists.addexe")}
            </button>
          )}
        </div>
        <div aria-busy={installed.loading}>
          {shown.length === 0 ? (
            <p style={{ margin: 0, padding: 18, borderRadius: 12, border: "1.5px dashed var(--ov-hairline-strong)", textAlign: "center", fontSize: 13.5, color: "var(--ov-text-2)" }}>{query.trim() ? fill(t("blocklists.apps.nomatch"), { query: query.trim() }) : t("sessions.apps.none")}</p>
          ) : (
            <AppTiles apps={shown} selected={new Set(selected)} columns={7} onToggle={onToggle} />
          )}
        </div>
      </>
    );
  };

  const blocklistSections = [
    <>
      <p style={desc}>{t("edit.namecolour.desc")}</p>
      <div style={label}>{t("edit.blname")}</div>
      <input
        aria-label={t("edit.blname")}
        placeholder={t("edit.blname.placeholder")}
        value={bl.name}
        aria-invalid={nameTouched && !bl.name.trim()}
        onChange={(event) => {
          setNameTouched(true);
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
    </>,
    <>
      <p style={desc}>
        {installed.loading ? fill(t("blocklists.apps.scanning"), { device }) : p("edit.scanned", listed.length, { device })}
      </p>
      {appsBlock(bl.appIds, (id) => setBl({ ...bl, appIds: toggle(bl.appIds, id) }))}
    </>,
    <>
      <p style={desc}>{t("edit.websites.desc")}</p>
      <SiteEntry
        value={siteField.text}
        onChange={siteField.change}
        onAdd={addSite}
        aria={t("focus.addsite.aria")}
        placeholder={t("focus.addsite.placeholder")}
        addText={t("focus.add")}
        action="edit-add-site"
      />
      {siteField.error && <p role="alert" style={errorText}>{t(siteField.error)}</p>}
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
    </>,
  ];

  const sessionSections = se
    ? [
        <div style={{ display: "grid", gridTemplateColumns: "minmax(0, 1fr) 260px", gap: 22 }}>
          <div>
            <p style={desc}>{t("edit.namecategory.desc")}</p>
            <div style={label}>{t("edit.sename")}</div>
            <input
              aria-label={t("edit.sename")}
              placeholder={t("edit.sename.placeholder")}
              value={se.name}
              aria-invalid={nameTouched && !se.name.trim()}
              onChange={(event) => {
                setNameTouched(true);
                setSe({ ...se, name: event.target.value });
              }}
              style={{ ...field, borderColor: nameTouched && !se.name.trim() ? "var(--ov-danger)" : undefined }}
            />
            {nameTouched && !se.name.trim() && <p role="alert" style={errorText}>{t("edit.sename.required")}</p>}
            <div style={label}>{t("edit.category")}</div>
            <CategoryChips value={se.catKey} onChange={(catKey) => setSe({ ...se, catKey })} />
          </div>
          <PreviewCard heading={t("edit.livepreview")} catKey={se.catKey} name={se.name} namePlaceholder={t("edit.sename")} chips={targetChips(targets.appIds, targets.sites, listed)} minutes={fieldsMinutes(se.hh, se.mm)} />
        </div>,
        <>
          <p style={desc}>{t("edit.whattoblock.desc")}</p>
          {se.mode === "list" ? (
            <>
              <div style={label}>{t("edit.linkedblocklist")}</div>
              {blocklists.map((item, index) => (
                <button key={item.id ?? index} type="button" data-edit-blocklist={index} aria-pressed={index === se.selBl} onClick={() => setSe({ ...se, selBl: index })} style={row(index === se.selBl)}>
                  <span style={{ flex: 1, minWidth: 0 }}>
                    <span style={{ display: "block", fontSize: 14.5, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{item.name}</span>
                    <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>{countLabel(t, item)}</span>
                  </span>
                  <ChipsLine chips={targetChips(item.appIds ?? [], item.sites ?? [], listed)} size={28} />
                  <Radio on={index === se.selBl} />
                </button>
              ))}
              <button type="button" data-action="custom-selection" onClick={() => setSe({ ...se, mode: "quick" })} style={{ ...row(false), borderStyle: "dashed" }}>
                <span style={{ flex: 1 }}>
                  <span style={{ display: "block", fontSize: 14.5, fontWeight: 700 }}>{t("edit.customselection")}</span>
                  <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>{t("edit.customselection.desc")}</span>
                </span>
              </button>
            </>
          ) : (
            <>
              <button type="button" onClick={() => setSe({ ...se, mode: "list" })} style={{ border: "none", background: "transparent", padding: 0, fontSize: 13.5, fontWeight: 700, color: "var(--ov-accent-ink)", cursor: "pointer" }}>
                ← {t("edit.linksaved")}
              </button>
              <div style={label}>{t("edit.section.apps")}</div>
              {appsBlock(se.quickApps, (id) => setSe({ ...se, quickApps: toggle(se.quickApps, id) }))}
            </>
          )}
        </>,
        <>
          <p style={desc}>{t("edit.timerrules.desc")}</p>
          <div style={label}>{t("edit.duration")}</div>
          <DurationFields
            hh={se.hh}
            mm={se.mm}
            onChange={(hh, mm) => {
              setDurationTouched(true);
              setSe({ ...se, hh, mm });
            }}
            error={durationTouched && fieldsMinutes(se.hh, se.mm) === 0 ? t("edit.durationrequired") : null}
          />
          <BreaksCard title={t("edit.allowbreaks")} sub={t("edit.allowbreaks.desc")} everyText={t("edit.minbreakevery")} value={se} onChange={(value) => setSe({ ...se, ...value })} />
          <HardLockCard title={t("edit.hardlock")} badge={t("edit.recommended")} onText={t("edit.hardlock.on")} offText={t("edit.hardlock.off")} on={se.hardLock} onToggle={() => setSe({ ...se, hardLock: !se.hardLock })} />
          <div style={label}>{t("edit.runon")}</div>
          <RunOnRows labels={{ desktop: t("edit.dev.desktop"), phone: t("edit.dev.phone"), tablet: t("edit.dev.tablet") }} devices={se.devices} onChange={(devices) => setSe({ ...se, devices })} />
        </>,
      ]
    : [];

  const sections = sessionMode ? sessionSections : blocklistSections;
  const counts: ReactNode[] = [
    null,
    <span key="n" style={{ fontFamily: "var(--font-sans)", fontSize: 13, fontWeight: 600, color: "var(--ov-muted)" }}>
      {sessionMode ? targetCount : bl.appIds.length} {p("edit.selected", sessionMode ? targetCount : bl.appIds.length)}
    </span>,
    null,
  ];

  return (
    <DialogFrame
      portal
      marks={{ "data-dialog": "edit" }}
      layer={130}
      onClose={close}
      label={shownName ? `${t("edit.editprefix")}${shownName}` : fallbackName}
      onPanelKeyDown={onPanelKey}
      panelStyle={{ position: "relative", width: 1040, height: 664, maxWidth: "96vw", maxHeight: "94vh", borderRadius: 22, background: "var(--ov-surface)", boxShadow: "var(--shadow-modal)", display: "flex", flexDirection: "column", overflow: "hidden", color: "var(--ov-ink)" }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "18px 24px", borderBottom: "1px solid var(--ov-hairline-strong)" }}>
        <span aria-hidden="true" style={{ width: 40, height: 40, borderRadius: 12, display: "inline-flex", alignItems: "center", justifyContent: "center", background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", fontSize: 18 }}>✎</span>
        <span style={{ flex: 1, minWidth: 0 }}>
          <span style={{ display: "block", fontSize: 11.5, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-text-3)" }}>{t(sessionMode ? "edit.editsession" : "edit.editblocklist")}</span>
          <span data-edit-title style={{ display: "block", fontFamily: "var(--font-serif, serif)", fontSize: 24, fontWeight: 600, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
            {shownName ? `${t("edit.editprefix")}${shownName}` : fallbackName}
          </span>
        </span>
        <CloseButton label={t("edit.close")} onClick={close} corner={false} />
      </div>
      <div style={{ flex: 1, minHeight: 0, display: "flex" }}>
        <nav style={{ width: 184, flex: "0 0 184px", padding: "18px 12px", borderRight: "1px solid var(--ov-hairline-strong)", background: "var(--ov-card)" }}>
          <div style={{ ...label, margin: "0 8px 10px" }}>{t("edit.sections")}</div>
          {sectionTitles.map((key, index) => (
            <button key={key} type="button" data-rail={index} aria-current={current === index ? "true" : undefined} onClick={() => scrollTo(index)} style={{ position: "relative", display: "flex", alignItems: "center", gap: 8, width: "100%", textAlign: "left", border: "none", borderRadius: 10, padding: "9px 10px", marginBottom: 4, cursor: "pointer", fontSize: 13.5, fontWeight: current === index ? 700 : 500, background: current === index ? "#fff" : "transparent", color: "var(--ov-ink)" }}>
              {current === index && <span aria-hidden="true" style={{ position: "absolute", left: 0, top: 8, bottom: 8, width: 3, borderRadius: 3, background: "var(--ov-accent)" }} />}
              <span style={{ flex: 1 }}>{t(key)}</span>
              {dirty[index] && <span data-edited title={t("edit.edited")} style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ov-danger)" }} />}
            </button>
          ))}
        </nav>
        <div ref={column} className="ov-scroll" onScroll={onScroll} style={{ flex: 1, minWidth: 0, overflowY: "auto", padding: "8px 28px 28px", position: "relative" }}>
          {sections.map((content, index) => (
            <section key={index} ref={sectionRefs[index] as React.RefObject<HTMLElement>} data-section={index} style={{ paddingTop: 16, paddingBottom: 14, borderBottom: index < 2 ? "1px solid var(--ov-hairline)" : "none" }}>
              <div style={{ fontSize: 11.5, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-accent-ink)" }}>{fill(t("edit.sectionno"), { number: `0${index + 1}` })}</div>
              <h3 style={{ display: "flex", alignItems: "baseline", gap: 10, margin: "4px 0 0", fontFamily: "var(--font-serif, serif)", fontSize: 24, fontWeight: 600 }}>
                {t(sectionTitles[index]!)} {counts[index]}
              </h3>
              {content}
            </section>
          ))}
        </div>
      </div>
      <div style={{ minHeight: 67, display: "flex", alignItems: "center", gap: 10, padding: "12px 24px", borderTop: "1px solid var(--ov-hairline-strong)" }}>
        {confirmDelete ? (
          <>
            <span style={{ flex: 1, minWidth: 0 }}>
              <span style={{ display: "block", fontSize: 14, fontWeight: 700 }}>{fill(t("edit.deletequestion"), { name: shownName || fallbackName })}</span>
              <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-text-2)" }}>{t("edit.cantundo")}</span>
            </span>
            <button type="button" className="ov-btn" onClick={() => setConfirmDelete(false)} style={ghost}>
              {t("focus.cancel")}
            </button>
            <button
              type="button"
              className="ov-btn"
              data-action="confirm-delete"
              onClick={() => {
                onDelete();
                onClose();
              }}
              style={{ ...solid(true), background: "var(--ov-danger)" }}
            >
              {t("edit.delete")}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="ov-btn" data-action="edit-delete" onClick={() => setConfirmDelete(true)} style={{ ...ghost, color: "var(--ov-danger)" }}>
              {t("edit.delete")}
            </button>
            <button type="button" className="ov-btn" data-action="edit-duplicate" onClick={onDuplicate} style={ghost}>
              {t("edit.duplicate")}
            </button>
            <span style={{ flex: 1 }} />
            {needsTargets && <span role="alert" style={{ fontSize: 12.5, color: "var(--ov-danger)", maxWidth: 260 }}>{t("edit.start_needs_targets")}</span>}
            {isDirty && (
              <span data-unsaved style={{ display: "inline-flex", alignItems: "center", gap: 6, fontSize: 12.5, color: "var(--ov-text-2)", whiteSpace: "nowrap" }}>
                <span aria-hidden="true" style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ov-danger)" }} />
                {t("edit.unsavedchanges")}
              </span>
            )}
            <button type="button" className="ov-btn" onClick={close} style={ghost}>
              {t("focus.cancel")}
            </button>
            {sessionMode && (
              <button type="button" className="ov-btn" data-action="save-start" disabled={!isDirty || saving} onClick={() => save(true)} style={{ ...ghost, opacity: !isDirty || saving ? 0.4 : 1 }}>
                {t("edit.savestart")}
              </button>
            )}
            <button type="button" className="ov-btn" data-action="save-changes" disabled={!isDirty || saving} onClick={() => save(false)} style={solid(isDirty && !saving)}>
              {saving ? (
                <span>
                  {t("edit.saving")}
                  <span className="ov-dots" aria-hidden="true">
                    ...
                  </span>
                </span>
              ) : (
                t("edit.savechanges")
              )}
            </button>
          </>
        )}
      </div>
      {confirmDiscard && (
        <DialogFrame
          portal
          role="alertdialog"
          layer={140}
          tint="#1a171455"
          blur={0}
          onClose={() => setConfirmDiscard(false)}
          labelledBy="ov-discard-title"
          describedBy="ov-discard-body"
          marks={{ "data-discard": "" }}
          panelStyle={{ width: 400, borderRadius: 18, background: "var(--ov-surface)", color: "var(--ov-ink)", boxShadow: "var(--shadow-modal)", padding: 24 }}
        >
          <h3 id="ov-discard-title" style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 24, fontWeight: 600 }}>{t("edit.discardtitle")}</h3>
          <p id="ov-discard-body" style={{ margin: "8px 0 18px", fontSize: 14, color: "var(--ov-text-2)" }}>{fill(t("edit.discardtext"), { name: shownName || fallbackName })}</p>
          <div style={{ display: "flex", justifyContent: "flex-end", gap: 10 }}>
            <button type="button" autoFocus className="ov-btn" onClick={() => setConfirmDiscard(false)} style={ghost}>
              {t("edit.keepediting")}
            </button>
            <button
              type="button"
              className="ov-btn"
              data-action="discard"
              onClick={() => {
                if (saveTimer.current) clearTimeout(saveTimer.current);
                saveTimer.current = null;
                onClose();
              }}
              style={{ ...solid(true), background: "var(--ov-danger)" }}
            >
              {t("edit.discard")}
            </button>
          </div>
        </DialogFrame>
      )}
    </DialogFrame>
  );
}

const desc = { margin: "6px 0 0", fontSize: 13.5, color: "var(--ov-text-2)" } as const;
const errorText = { margin: "6px 0 0", fontSize: 13, color: "var(--ov-danger)" } as const;
const ghost = { height: 40, padding: "0 16px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontSize: 13.5, fontWeight: 600, cursor: "pointer", whiteSpace: "nowrap" } as const;

function solid(enabled: boolean) {
  return { height: 40, padding: "0 18px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontSize: 13.5, fontWeight: 700, cursor: enabled ? "pointer" : "default", opacity: enabled ? 1 : 0.4, whiteSpace: "nowrap" } as const;
}

function row(on: boolean) {
  return { display: "flex", alignItems: "center", gap: 12, width: "100%", textAlign: "left", border: on ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)", borderRadius: 14, background: "#fff", padding: "10px 14px", marginBottom: 8, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" } as const;
}
