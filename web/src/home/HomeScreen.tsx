// The page of the route "/": the greeting, the Start Focus button, the blocklists and presets, the week's
// figures, and every dialog that starts a session. While sessions exist the focus pager covers it. Lists that
// could not be read are said so and nothing is offered that would be saved over them.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { useAuth } from "../auth";
import { useMounted } from "../mounted";
import { BlocklistWizard, buildBlocklist, countLabel, type Blocklist, type BlocklistWizardResult } from "../blocklists";
import { loadStats, saveBlocklists, saveSessionPresets, schedulePush, type WeeklyStats } from "../data/localData";
import { ChipStack, cutToMax, hasTargets, newBlocklistId, type Chip } from "../display";
import { FocusPager } from "../focus/FocusPager";
import { useSessionLock } from "../gate/sessionLock";
import { fill, useT } from "../i18n";
import { LoadFailed } from "../screens/LoadFailed";
import { mainArea } from "../screens/mainArea";
import { StartFocusDialog } from "../start/StartFocusDialog";
import { START_FOCUS_EVENT, takeStartFocusRequest } from "../start/startFocusRequest";
import type { FocusStartRequest, StartBlocklist } from "../start/startRequest";
import { loadHomeLists } from "./homeLists";
import type { SessionPreset } from "./presets";
import { startFocusSession } from "./startFocus";
import { FriendsLauncher } from "./FriendsLauncher";
import { StatsCard } from "./StatsCard";
import { EditDialog } from "../edit";
import { GearButton, PresetActivationDialog, PresetCard, SessionWizard } from "../sessions";
import { FeatureRequestCard } from "../feedback";
import { FocusSoundCard } from "../sounds";
import { TutorialButton } from "../tutorial";

/** The first word of a display name, or "". */
export function firstName(displayName: unknown): string {
  return typeof displayName === "string" ? (displayName.trim().split(/\s+/)[0] ?? "") : "";
}

function useFirstName(userId: string | null): string {
  const [name, setName] = useState("");
  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let busy = false;
    const read = async (refresh: boolean) => {
      if (busy) return;
      busy = true;
      try {
        const profile = await invokeCommand<Record<string, unknown> | null>("auth_profile", { refresh });
        if (live && profile && profile.userId === userId) setName(firstName(profile.displayName));
      } catch {
        // The greeting stays as it was.
      } finally {
        busy = false;
      }
    };
    void read(false).then(() => read(true));
    const onWake = () => void read(true);
    window.addEventListener("focus", onWake);
    window.addEventListener("online", onWake);
    return () => {
      live = false;
      window.removeEventListener("focus", onWake);
      window.removeEventListener("online", onWake);
    };
  }, [userId]);
  return name;
}

type LoadStatus = "loading" | "loaded" | "failed";

export function HomeScreen() {
  const t = useT();
  const { userId } = useAuth();
  const { setLocked } = useSessionLock();
  const [blocklists, setBlocklists] = useState<StartBlocklist[]>([]);
  const [presets, setPresets] = useState<SessionPreset[]>([]);
  const [status, setStatus] = useState<LoadStatus>("loading");
  const [selBl, setSelBl] = useState(0);
  const [startOpen, setStartOpen] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [wizardFromStart, setWizardFromStart] = useState(false);
  const [sessionWizardOpen, setSessionWizardOpen] = useState(false);
  const [editTarget, setEditTarget] = useState<{ kind: "blocklist" | "session"; index: number } | null>(null);
  const [activating, setActivating] = useState<number | null>(null);
  const [sessionsShown, setSessionsShown] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [stats, setStats] = useState<WeeklyStats | null>(null);
  // What the store holds, as JSON; null until the lists were read (nothing is saved before).
  const storedBlocklists = useRef<string | null>(null);
  const storedPresets = useRef<string | null>(null);
  const name = useFirstName(userId);
  const live = useMounted();
  const reading = useRef(false);
  const listsHeading = useRef<HTMLHeadingElement | null>(null);

  // Reads the lists; a failed read adopts nothing, so nothing is saved until a read succeeds.
  const load = useCallback(async () => {
    if (reading.current) return;
    reading.current = true;
    const lists = await loadHomeLists();
    reading.current = false;
    if (!live.current) return;
    if (!lists) {
      setStatus("failed");
      return;
    }
    storedBlocklists.current = lists.storedBlocklists;
    storedPresets.current = lists.storedPresets;
    setBlocklists(lists.blocklists);
    setPresets(lists.presets);
    setStatus("loaded");
  }, [live]);

  useEffect(() => {
    void load();
    void loadStats().then((figures) => live.current && figures && setStats(figures));
  }, [load, live]);

  // A read that succeeds on a retry hands the keyboard to the lists that replaced the Try again button.
  const retriedInto = useRef(false);
  useEffect(() => {
    if (status === "loaded" && retriedInto.current) listsHeading.current?.focus({ preventScroll: true });
    retriedInto.current = status === "failed";
  }, [status]);

  // Every change is saved and pushed to the account; a list adopted as it was stored is neither.
  useEffect(() => {
    const text = JSON.stringify(blocklists);
    if (storedBlocklists.current === null || storedBlocklists.current === text) return;
    storedBlocklists.current = text;
    void saveBlocklists(blocklists).then(() => schedulePush());
  }, [blocklists]);

  useEffect(() => {
    const text = JSON.stringify(presets);
    if (storedPresets.current === null || storedPresets.current === text) return;
    storedPresets.current = text;
    void saveSessionPresets(presets).then(() => schedulePush());
  }, [presets]);

  const loaded = status === "loaded";
  const failed = status === "failed";
  const emptyHanded = loaded && !blocklists.some(hasTargets);
  // Empty-handed, a user without blocklists makes one first; one with only empty lists fills the first.
  const openStart = useCallback(() => {
    if (!emptyHanded) setStartOpen(true);
    else if (blocklists.length === 0) setWizardOpen(true);
    else setEditTarget({ kind: "blocklist", index: 0 });
  }, [emptyHanded, blocklists.length]);

  // The shortcut's request, also one made on another page before this screen mounted, once the lists are read.
  useEffect(() => {
    if (!loaded) return;
    const onRequest = () => {
      if (takeStartFocusRequest()) (emptyHanded ? setWizardOpen(true) : setStartOpen(true));
    };
    onRequest();
    window.addEventListener(START_FOCUS_EVENT, onRequest);
    return () => window.removeEventListener(START_FOCUS_EVENT, onRequest);
  }, [loaded, emptyHanded]);

  const created = useCallback(
    (result: BlocklistWizardResult) => {
      setSelBl(blocklists.length);
      setBlocklists((list) => [...list, buildBlocklist(result) as StartBlocklist]);
      setWizardOpen(false);
      setWizardFromStart(false);
      setStartOpen(true);
    },
    [blocklists.length],
  );

  const startFocus = useCallback((request: FocusStartRequest) => {
    setStartOpen(false);
    setSessionWizardOpen(false);
    void startFocusSession(request).finally(() => setRefresh((count) => count + 1));
  }, []);

  // The edit dialog's hooks act on the record at the edit target's index.
  const editIndex = editTarget?.index ?? -1;
  const saveEditedBlocklist = useCallback((record: Blocklist) => setBlocklists((list) => list.map((item, i) => (i === editIndex ? (record as StartBlocklist) : item))), [editIndex]);
  const saveEditedSession = useCallback((preset: SessionPreset) => setPresets((list) => list.map((item, i) => (i === editIndex ? preset : item))), [editIndex]);
  const deleteEdited = useCallback(() => {
    if (editTarget?.kind === "blocklist") setBlocklists((list) => list.filter((_, i) => i !== editIndex));
    else setPresets((list) => list.filter((_, i) => i !== editIndex));
  }, [editTarget?.kind, editIndex]);
  const duplicateEdited = useCallback(() => {
    if (editTarget?.kind === "blocklist") {
      setBlocklists((list) => {
        const source = list[editIndex];
        if (!source) return list;
        const copy = { ...source, id: newBlocklistId(), name: fill(t("home.copy_name"), { name: source.name ?? "" }) };
        return [...list.slice(0, editIndex + 1), copy, ...list.slice(editIndex + 1)];
      });
    } else {
      setPresets((list) => {
        const source = list[editIndex];
        if (!source) return list;
        const copy = { ...source, title: fill(t("home.copy_name"), { name: String(source.title ?? "") }) };
        return [...list.slice(0, editIndex + 1), copy, ...list.slice(editIndex + 1)];
      });
    }
    setEditTarget(null);
  }, [editTarget?.kind, editIndex, t]);

  const onPagerActive = useCallback(
    (active: boolean) => {
      setSessionsShown(active);
      setLocked(active);
      // A session that just ended is counted in the week's figures.
      if (!active) void loadStats().then((figures) => figures && setStats(figures));
    },
    [setLocked],
  );

  const startLabel = !emptyHanded
    ? t("home.start_focus")
    : t(blocklists.length === 0 ? "home.add_blocklist_and_start" : "home.fill_blocklist_and_start");

  return (
    <main className="ov-scroll ov-fade" data-screen="home" style={{ ...mainArea, position: "relative", padding: "32px 48px", overflowY: sessionsShown ? "hidden" : "auto" }}>
      {!sessionsShown && (
        <>
          <section style={{ maxWidth: 840 }}>
            <div style={{ display: "flex", alignItems: "center", gap: 14, flexWrap: "wrap" }}>
              <h1 data-testid="home-greeting" style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 46, fontWeight: 600, lineHeight: 1.1 }}>
                {name ? fill(t("home.hero_title_named"), { name }) : t("home.hero_title")}
              </h1>
              <TutorialButton id="home" />
            </div>
            <p style={{ margin: "10px 0 22px", fontSize: 16, color: "var(--ov-text-2)", maxWidth: 560 }}>{t("home.hero_subtitle")}</p>
            <button
              type="button"
              className="ov-ihb ov-btn"
              data-action="start-focus"
              // Until the lists are read there is nothing to start with, nor to add a blocklist to.
              disabled={!loaded}
              onClick={openStart}
              style={{ display: "inline-flex", alignItems: "center", gap: 10, border: "none", borderRadius: 999, padding: "14px 26px", background: "var(--ov-ink)", color: "#fff", fontSize: 16, fontWeight: 700, cursor: loaded ? "pointer" : "default", opacity: failed ? 0.5 : 1 }}
            >
              <span className="ov-ihb-dot" aria-hidden="true" style={{ width: 9, height: 9, borderRadius: 999, background: "var(--ov-accent)" }} />
              <span className="ov-ihb-label">{startLabel}</span>
            </button>
            <FriendsLauncher />
            <div style={{ marginTop: 22, maxWidth: 420 }}>
              <FocusSoundCard />
            </div>
          </section>
          <div style={{ display: "grid", gridTemplateColumns: "minmax(0, 1fr) 280px", gap: 40, marginTop: 36 }}>
            <section>
              {failed ? (
                <LoadFailed
                  message={t("home.load_failed")}
                  hint={t("home.load_failed_hint")}
                  retryLabel={t("home.retry")}
                  onRetry={load}
                  style={{ minHeight: 220, borderRadius: 18, background: "#fffefb", boxShadow: "0 0 0 1px var(--ov-line), 0 2px 8px #1a17140f" }}
                />
              ) : (
                <>
                  <h2 ref={listsHeading} tabIndex={-1} style={{ margin: 0, fontSize: 22, fontWeight: 700 }}>
                    {t("home.blocklists_title")}
                  </h2>
                  <p style={{ margin: "4px 0 14px", fontSize: 14, color: "var(--ov-muted)" }}>{t("home.blocklists_subtitle")}</p>
                  {blocklists.map((blocklist, index) => (
                    <div key={blocklist.id ?? index} data-home-blocklist={index} style={{ display: "flex", alignItems: "center", gap: 14, borderRadius: 18, background: "#fff", boxShadow: "var(--shadow-sm, 0 1px 4px #0000000f)", padding: "14px 18px", marginBottom: 10 }}>
                      <span style={{ flex: 1, minWidth: 0 }}>
                        <span style={{ display: "block", fontSize: 16, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{blocklist.name}</span>
                        <span style={{ display: "block", fontSize: 13, color: "var(--ov-muted)" }}>{countLabel(t, blocklist)}</span>
                      </span>
                      <ChipStack items={cutToMax((blocklist.apps ?? []) as Chip[], 5)} size={28} />
                      <GearButton title={t("home.edit_blocklist")} action="edit-blocklist" onClick={() => setEditTarget({ kind: "blocklist", index })} />
                    </div>
                  ))}
                  {/* What is made before the lists are read would have no list to be added to. */}
                  {loaded && (
                    <button type="button" className="ov-btn" data-action="add-blocklist" onClick={() => setWizardOpen(true)} style={{ border: "none", background: "transparent", padding: "4px 0", fontSize: 14.5, fontWeight: 700, color: "var(--ov-accent-ink)", cursor: "pointer" }}>
                      + {t("home.add_blocklist")}
                    </button>
                  )}
                  <h2 style={{ margin: "30px 0 0", fontSize: 22, fontWeight: 700 }}>{t("home.famous_title")}</h2>
                  <p style={{ margin: "4px 0 14px", fontSize: 14, color: "var(--ov-muted)" }}>{t("home.famous_subtitle")}</p>
                  <div style={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(220px, 1fr))", gap: 14 }}>
                    {presets.map((preset, index) => (
                      <PresetCard key={index} s={preset} index={index} onEdit={() => setEditTarget({ kind: "session", index })} onActivate={() => setActivating(index)} />
                    ))}
                    {loaded && (
                      <button type="button" className="ov-btn" data-action="add-session" onClick={() => setSessionWizardOpen(true)} style={{ minHeight: 180, borderRadius: 18, border: "1.5px dashed var(--ov-hairline-strong)", background: "transparent", padding: 18, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 6, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" }}>
                        <span aria-hidden="true" style={{ fontSize: 26, lineHeight: 1 }}>+</span>
                        <span style={{ fontSize: 15, fontWeight: 700 }}>{t("sessions.add_session")}</span>
                        <span style={{ fontSize: 12.5, color: "var(--ov-muted)" }}>{t("sessions.add_session_hint")}</span>
                      </button>
                    )}
                  </div>
                </>
              )}
            </section>
            <aside>
              <StatsCard stats={stats} />
              <div style={{ marginTop: 18 }}>
                <FeatureRequestCard />
              </div>
            </aside>
          </div>
        </>
      )}
      <FocusPager refreshSignal={refresh} onActiveChange={onPagerActive} />
      <StartFocusDialog
        open={startOpen}
        onClose={() => setStartOpen(false)}
        blocklists={blocklists}
        selBl={selBl}
        onSelectBl={setSelBl}
        onStart={startFocus}
        onAddBlocklist={() => {
          setWizardFromStart(true);
          setWizardOpen(true);
        }}
      />
      <SessionWizard open={sessionWizardOpen} onClose={() => setSessionWizardOpen(false)} blocklists={blocklists} onCreate={(preset) => setPresets((list) => [...list, preset])} onStart={startFocus} />
      <PresetActivationDialog
        open={activating !== null}
        session={activating !== null ? (presets[activating] ?? null) : null}
        blocklists={blocklists}
        onClose={() => setActivating(null)}
        onApplied={() => setRefresh((count) => count + 1)}
      />
      <EditDialog
        open={editTarget !== null}
        mode={editTarget?.kind ?? "blocklist"}
        blocklist={editTarget?.kind === "blocklist" ? (blocklists[editIndex] as Partial<Blocklist> | undefined) : null}
        session={editTarget?.kind === "session" ? (presets[editIndex] ?? null) : null}
        blocklists={blocklists}
        onClose={() => setEditTarget(null)}
        onSaveBlocklist={saveEditedBlocklist}
        onSaveSession={saveEditedSession}
        onDelete={deleteEdited}
        onDuplicate={duplicateEdited}
        onStart={startFocus}
      />
      <BlocklistWizard
        open={wizardOpen}
        zIndex={wizardFromStart ? 120 : 80}
        onClose={() => {
          setWizardOpen(false);
          setWizardFromStart(false);
        }}
        onCreate={created}
      />
    </main>
  );
}
