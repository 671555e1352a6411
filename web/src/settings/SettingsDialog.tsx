// The Settings dialog: theme, language, start-up, notifications, end sound, global shortcuts, the update status
// and sign-out. Every change is saved whole, one save after another; a failed save rolls the shown record back
// when it was the latest change. Until the stored record has been read, nothing is saved over it.
import { useCallback, useEffect, useRef, useState } from "react";
import { useMounted } from "../mounted";
import { useAuth } from "../auth";
import { DialogFrame, STILL_BACKDROP, useEscapeLayer } from "../dialog";
import { refreshShortcuts, setAutostart, shortcutsAvailable, signOutBlocker } from "../bridge";
import { useT } from "../i18n";
import { setEndSound } from "../shell/endSound";
import { loadTheme, saveTheme, type Theme } from "../theme";
import { AccountTab } from "./AccountTab";
import { GeneralTab } from "./GeneralTab";
import { NotificationsTab } from "./NotificationsTab";
import { DEFAULT_SETTINGS, loadSettings, saveSettings, type Settings, type ShortcutKey } from "./record";
import { ShortcutsTab } from "./ShortcutsTab";
import { SignOutDialog } from "./SignOutDialog";
import { UpdateStatusPanel } from "./UpdateStatusPanel";
import { updateNotice } from "./updateStatus";
import { useUpdateStatus } from "./useUpdateStatus";

type Tab = "gen" | "not" | "sho" | "acc";

// What outlives one opening: saves still running, the change counter and the last saved record.
let saveChain: Promise<void> = Promise.resolve();
let changeCounter = 0;
let lastSaved: Settings = { ...DEFAULT_SETTINGS };
let latest: Settings = { ...DEFAULT_SETTINGS };

const SHORTCUT_KEYS = new Set<keyof Settings>(["hotkeys", "scStartFocus", "scShowHide", "scPauseSounds"]);

/** Settles once every save queued so far has finished (tests and the sign-out flow wait on it). */
export function settingsSaved(): Promise<void> {
  return saveChain;
}

export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const { email, signOut } = useAuth();
  const { status, version, checking, runCheck } = useUpdateStatus(open);
  const [tab, setTab] = useState<Tab>("gen");
  const [shown, setShown] = useState<Settings | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [readFailed, setReadFailed] = useState(false);
  const [theme, setTheme] = useState<Theme>(loadTheme());
  const [langMenu, setLangMenu] = useState(false);
  const [recording, setRecording] = useState<ShortcutKey | null>(null);
  const [blocker, setBlocker] = useState<string | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [shortcutsWork, setShortcutsWork] = useState(true);
  const live = useMounted();
  const signingOutRef = useRef(false);
  // Whether this opening has read the stored record: a change made over the defaults would replace it.
  const recordRead = useRef(false);

  // The stored record, once saves still running have settled.
  const readRecord = useCallback(() => {
    let current = true;
    void saveChain.then(async () => {
      const loaded = await loadSettings();
      if (!current || !live.current) return;
      setReadFailed(loaded === null);
      if (loaded === null) return;
      recordRead.current = true;
      lastSaved = loaded;
      latest = loaded;
      setShown(loaded);
      setEndSound(loaded.sound);
    });
    return () => {
      current = false;
    };
  }, [live]);


  // Each opening: the first tab, the theme and language again, then the stored record once saves have settled.
  useEffect(() => {
    if (!open) return;
    setTab("gen");
    setTheme(loadTheme());
    setRecording(null);
    setLangMenu(false);
    recordRead.current = false;
    return readRecord();
  }, [open, readRecord]);

  // Whether this session can have global shortcuts at all: asked at each opening.
  useEffect(() => {
    if (!open) return;
    let current = true;
    void shortcutsAvailable().then((available) => current && setShortcutsWork(available));
    return () => {
      current = false;
    };
  }, [open]);

  // The sign-out blocker: now and every 3 s while open.
  useEffect(() => {
    if (!open) return;
    let current = true;
    const read = () => void signOutBlocker().then((text) => current && !signingOutRef.current && setBlocker(text)).catch(() => undefined);
    read();
    const timer = setInterval(read, 3_000);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [open]);

  const applyChange = useCallback((changes: Partial<Settings>) => {
    if (!recordRead.current) return;
    const next: Settings = { ...latest, ...changes };
    const n = ++changeCounter;
    latest = next;
    setShown(next);
    saveChain = saveChain.then(async () => {
      const ok = await saveSettings(next);
      if (!ok) {
        if (changeCounter === n) {
          latest = lastSaved;
          if (live.current) {
            setShown(lastSaved);
            setSaveFailed(true);
          }
        }
        return;
      }
      lastSaved = next;
      if (changeCounter === n && live.current) setSaveFailed(false);
      if ("launch" in changes) await setAutostart(next.launch);
      if ("sound" in changes) setEndSound(next.sound);
      if (Object.keys(changes).some((key) => SHORTCUT_KEYS.has(key as keyof Settings))) await refreshShortcuts();
    });
  }, []);

  const toggle = (key: keyof Settings) => {
    const value = !(latest[key] as boolean);
    if (key === "nStudyRoom") applyChange({ nStudyRoom: value, nStudyRoomChangedAt: Math.max(Date.now(), latest.nStudyRoomChangedAt + 1) });
    else applyChange({ [key]: value } as Partial<Settings>);
  };

  // The language menu is a layer of its own: Escape closes it and leaves the dialog open.
  useEscapeLayer(open && langMenu, () => setLangMenu(false));

  const confirmSignOut = async () => {
    if (signingOutRef.current) return;
    signingOutRef.current = true;
    setSigningOut(true);
    const result = await signOut();
    if (!live.current) return;
    if (!result.ok) {
      setBlocker(result.reason ?? null);
      signingOutRef.current = false;
      setSigningOut(false);
      setConfirmOpen(false);
      return;
    }
    if (result.unpaired === false) setNotice(t("settings.unpair_failed"));
  };

  if (!open) return null;
  const s = shown ?? latest;
  const updateLine = updateNotice(status);
  const current = (status && updateLine !== "settings.updates_unavailable" && status.current) || version || "";
  const tabs: Array<{ id: Tab; key: string }> = [
    { id: "gen", key: "settings.general" },
    { id: "not", key: "settings.notifications" },
    { id: "sho", key: "settings.shortcuts" },
    { id: "acc", key: "settings.account" },
  ];
  const activeTab = tabs.find((entry) => entry.id === tab)!;
  // Where this session cannot have global shortcuts, the Shortcuts tab does not say that they work.
  const activeSub = tab === "sho" && !shortcutsWork ? "settings.shortcuts.sub_x11" : `${activeTab.key}.sub`;

  return (
    <>
      <DialogFrame
        layer={100}
        tint="#1a171440"
        {...STILL_BACKDROP}
        onClose={onClose}
        onEscape={() => (recording ? setRecording(null) : onClose())}
        labelledBy="ov-settings-title"
        marks={{ "data-dialog": "settings" }}
        panelClassName="set-dialog"
        panelStyle={{ width: 780, maxWidth: "100vw", height: 576, maxHeight: "calc(100vh - 96px)", display: "flex", background: "var(--ov-surface)", color: "var(--ov-ink)", borderRadius: 22, boxShadow: "var(--shadow-modal)", overflow: "hidden" }}
      >
        <nav style={{ width: 176, flexShrink: 0, background: "var(--ov-card)", borderRight: "1px solid var(--ov-line)", display: "flex", flexDirection: "column", padding: "22px 10px 14px" }}>
          <div id="ov-settings-title" style={{ fontSize: 18, fontWeight: 650, padding: "0 10px 14px" }}>{t("nav.settings")}</div>
          <div role="tablist" aria-orientation="vertical" style={{ display: "flex", flexDirection: "column", gap: 2 }}>
            {tabs.map((entry) => (
              <button key={entry.id} type="button" role="tab" aria-selected={tab === entry.id} data-tab={entry.id} onClick={() => setTab(entry.id)} style={{ textAlign: "left", border: 0, borderRadius: 10, padding: "9px 10px", fontSize: 14, fontWeight: tab === entry.id ? 650 : 500, background: tab === entry.id ? "var(--ov-surface)" : "transparent", color: "var(--ov-ink)", cursor: "pointer" }}>
                {t(entry.key)}
              </button>
            ))}
          </div>
          <div style={{ marginTop: "auto", padding: "0 10px", fontSize: 12, color: "var(--ov-muted)" }}>Tallowen {current}</div>
        </nav>
        <div style={{ flex: 1, display: "flex", flexDirection: "column", minWidth: 0 }}>
          <header style={{ display: "flex", alignItems: "flex-start", justifyContent: "space-between", padding: "22px 26px 10px" }}>
            <div>
              <h2 style={{ margin: 0, fontSize: 20, fontWeight: 650 }}>{t(activeTab.key)}</h2>
              <p style={{ margin: "3px 0 0", fontSize: 13.5, color: "var(--ov-muted)" }}>{t(activeSub)}</p>
            </div>
            <button type="button" className="set-close" aria-label={t("common.close")} onClick={onClose} style={{ border: 0, background: "transparent", color: "var(--ov-text-2)", fontSize: 20, lineHeight: 1, padding: 6, cursor: "pointer", borderRadius: 8 }}>
              ×
            </button>
          </header>
          <div style={{ flex: 1, overflowY: "auto", padding: "6px 26px 24px" }}>
            {readFailed && (
              <p role="alert" data-settings-read-failed style={{ margin: "0 0 10px", padding: "10px 12px", borderRadius: 10, background: "var(--ov-danger-tint)", color: "var(--ov-danger)", fontSize: 13.5 }}>
                {t("settings.readFailed")}{" "}
                <button type="button" onClick={() => void readRecord()} style={{ border: 0, background: "transparent", padding: 0, color: "inherit", font: "inherit", fontWeight: 650, textDecoration: "underline", cursor: "pointer" }}>
                  {t("settings.retry")}
                </button>
              </p>
            )}
            {tab === "gen" && (
              <GeneralTab
                theme={theme}
                onTheme={(option) => {
                  saveTheme(option);
                  setTheme(option);
                }}
                launch={s.launch}
                onToggleLaunch={() => toggle("launch")}
                langMenu={langMenu}
                onLangMenu={setLangMenu}
                updates={<UpdateStatusPanel status={status} checking={checking} current={current} onCheck={() => void runCheck()} />}
              />
            )}
            {tab === "not" && <NotificationsTab s={s} saveFailed={saveFailed} onToggle={toggle} onSound={(name) => applyChange({ sound: name })} />}
            {tab === "sho" && <ShortcutsTab s={s} available={shortcutsWork} recording={recording} onRecording={setRecording} onChange={applyChange} onToggleHotkeys={() => toggle("hotkeys")} />}
            {tab === "acc" && <AccountTab email={email} blocker={blocker} notice={notice} onSignOut={() => setConfirmOpen(true)} />}
          </div>
        </div>
      </DialogFrame>
      <SignOutDialog open={confirmOpen} busy={signingOut} onCancel={() => setConfirmOpen(false)} onConfirm={() => void confirmSignOut()} />
    </>
  );
}
