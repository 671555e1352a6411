// One dialog edits a stored blocklist or a session preset: a rail of three sections with edited-markers, the
// sections in one scrolling column, and a footer to delete, duplicate, cancel, save or save and start.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { CloseButton, DialogFrame } from "../dialog";
import { fill, usePlural, useT } from "../i18n";
import { appFromExecutable, pickExecutable, useInstalledApps, useSiteField, type Blocklist, type InstalledAppView } from "../blocklists";
import type { SessionPreset } from "../home/presets";
import { presetTitle, storedTitle } from "../sessions/labels";
import { sessionStartRequest } from "../sessions/presetLogic";
import type { FocusStartRequest, StartBlocklist } from "../start/startRequest";
import { AppsBlock } from "./AppsBlock";
import { BlocklistAppsSection, BlocklistNameSection, BlocklistSitesSection } from "./BlocklistSections";
import { DiscardQuestion } from "./DiscardQuestion";
import { SectionRail } from "./SectionRail";
import { EditFooter } from "./EditFooter";
import { useSectionColumn } from "./useSectionColumn";
import { SessionNameSection, SessionTargetsSection, SessionTimerSection } from "./SessionSections";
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
  const { column, sectionRefs, current, scrollTo, onScroll, reset: resetColumn } = useSectionColumn();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [saving, setSaving] = useState(false);
  const [needsTargets, setNeedsTargets] = useState(false);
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
    setConfirmDelete(false);
    setConfirmDiscard(false);
    setSaving(false);
    setNeedsTargets(false);
    resetColumn();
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

  const addSites = (domains: string[] | null) => {
    if (domains && domains.length > 0) setBl((value) => ({ ...value, sites: [...value.sites, ...domains.filter((domain) => !value.sites.includes(domain))] }));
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

  const appsBlock = (selected: string[], onToggle: (id: string) => void) => (
    <AppsBlock listed={listed} query={query} onQuery={setQuery} loading={installed.loading} onAddExe={() => void addExe()} selected={selected} onToggle={onToggle} />
  );

  const touchName = () => setNameTouched(true);
  const blocklistSections = [
    <BlocklistNameSection bl={bl} setBl={setBl} nameTouched={nameTouched} onNameTouched={touchName} />,
    <BlocklistAppsSection
      loading={installed.loading}
      device={device}
      appCount={listed.length}
      apps={appsBlock(bl.appIds, (id) => setBl({ ...bl, appIds: toggle(bl.appIds, id) }))}
    />,
    <BlocklistSitesSection bl={bl} setBl={setBl} siteField={siteField} onAddSites={addSites} />,
  ];

  const sessionSections = se
    ? [
        <SessionNameSection se={se} setSe={setSe} nameTouched={nameTouched} onNameTouched={touchName} targets={targets} listed={listed} />,
        <SessionTargetsSection
          se={se}
          setSe={setSe}
          blocklists={blocklists}
          listed={listed}
          apps={appsBlock(se.quickApps, (id) => setSe({ ...se, quickApps: toggle(se.quickApps, id) }))}
        />,
        <SessionTimerSection se={se} setSe={setSe} durationTouched={durationTouched} onDurationTouched={() => setDurationTouched(true)} />,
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
        <SectionRail titles={sectionTitles} current={current} edited={dirty} onChoose={scrollTo} />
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
      <EditFooter
        name={shownName || fallbackName}
        sessionMode={sessionMode}
        isDirty={isDirty}
        saving={saving}
        needsTargets={needsTargets}
        confirmDelete={confirmDelete}
        setConfirmDelete={setConfirmDelete}
        onDelete={onDelete}
        onDuplicate={onDuplicate}
        onCancel={close}
        onClose={onClose}
        onSave={save}
      />
      {confirmDiscard && (
        <DiscardQuestion
          name={shownName || fallbackName}
          onKeep={() => setConfirmDiscard(false)}
          onDiscard={() => {
            if (saveTimer.current) clearTimeout(saveTimer.current);
            saveTimer.current = null;
            onClose();
          }}
        />
      )}
    </DialogFrame>
  );
}
