// The Settings dialog: theme, language, start-up, notifications, end sound, global shortcuts, the update status
// and sign-out. Every change is saved whole, one save after another; a failed save rolls the shown record back
// when it was the latest change.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useAuth } from "../auth";
import { DialogFrame, STILL_BACKDROP, useEscapeLayer } from "../dialog";
import { checkForUpdates, getAppVersion, getUpdateStatus, onUpdateEvent, refreshShortcuts, setAutostart, signOutBlocker, type UpdateStatus } from "../bridge";
import { fill, getLanguage, LANGUAGES, setLanguage, useLanguage, useT, useTPrefixed, type Language } from "../i18n";
import { setEndSound } from "../shell/endSound";
import { loadTheme, saveTheme, type Theme } from "../theme";
import { captureAccelerator, DEFAULT_SETTINGS, loadSettings, saveSettings, type EndSoundName, type Settings, type ShortcutKey } from "./record";
import { SignOutDialog } from "./SignOutDialog";
import { installerWords, installFailed, updateBadge, updateErrorKey, updateNotice } from "./updateStatus";
import { signOutReasonText } from "../gate/signOutReason";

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

function SwitchRow({ setting, title, sub, checked, onToggle, disabled = false }: { setting: string; title: string; sub?: string; checked: boolean; onToggle: () => void; disabled?: boolean }) {
  return (
    <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)" }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 14.5, fontWeight: 600 }}>{title}</div>
        {sub && <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2, lineHeight: 1.4 }}>{sub}</div>}
      </div>
      <button type="button" role="switch" aria-checked={checked} aria-label={title} data-setting={setting} disabled={disabled} onClick={onToggle} className="set-switch" style={{ width: 42, height: 24, borderRadius: 999, border: 0, padding: 2, background: checked ? "var(--ov-accent)" : "var(--ov-track)", cursor: disabled ? "default" : "pointer", flexShrink: 0, display: "flex", justifyContent: checked ? "flex-end" : "flex-start", transition: "background .15s" }}>
        <span style={{ width: 20, height: 20, borderRadius: "50%", background: "#fff", boxShadow: "0 1px 2px #0003" }} />
      </button>
    </div>
  );
}

function Section({ title, sub, children }: { title: string; sub?: string; children: ReactNode }) {
  return (
    <section style={{ marginBottom: 22 }}>
      <h3 style={{ margin: 0, fontSize: 15, fontWeight: 650 }}>{title}</h3>
      {sub && <p style={{ margin: "2px 0 10px", fontSize: 13, color: "var(--ov-muted)" }}>{sub}</p>}
      {children}
    </section>
  );
}

const choiceButton = (active: boolean): CSSProperties => ({
  border: active ? "1.5px solid var(--ov-ink)" : "1px solid var(--ov-hairline-strong)",
  borderRadius: 12,
  background: active ? "var(--ov-card)" : "transparent",
  color: "var(--ov-ink)",
  fontSize: 14,
  fontWeight: active ? 650 : 500,
  padding: "9px 16px",
  cursor: "pointer",
});

export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  // A key of a shortcut as the keyboards of the language name it ("Maj" for Shift in French); a letter or an
  // F key is itself.
  const keyName = useTPrefixed("settings.key");
  const language = useLanguage();
  const { email, signOut } = useAuth();
  const [tab, setTab] = useState<Tab>("gen");
  const [shown, setShown] = useState<Settings | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [theme, setTheme] = useState<Theme>(loadTheme());
  const [langMenu, setLangMenu] = useState(false);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [recording, setRecording] = useState<ShortcutKey | null>(null);
  const [blocker, setBlocker] = useState<string | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const live = useRef(true);
  const signingOutRef = useRef(false);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Each opening: the first tab, the theme and language again, then the stored record once saves have settled.
  useEffect(() => {
    if (!open) return;
    setTab("gen");
    setTheme(loadTheme());
    setStatus(null);
    setRecording(null);
    setLangMenu(false);
    let current = true;
    void saveChain.then(async () => {
      const loaded = await loadSettings();
      if (!current) return;
      lastSaved = loaded;
      latest = loaded;
      setShown(loaded);
      setEndSound(loaded.sound);
    });
    return () => {
      current = false;
    };
  }, [open]);

  // The update status while open: the answer, then every event.
  useEffect(() => {
    if (!open) return;
    let current = true;
    let stop: (() => void) | null = null;
    void getUpdateStatus().then((answer) => current && setStatus(answer));
    void getAppVersion().then((value) => current && setVersion(value));
    void onUpdateEvent((payload) => {
      if (current && typeof payload === "object" && payload !== null) setStatus(payload as UpdateStatus);
    }).then((unsubscribe) => (current ? (stop = unsubscribe) : unsubscribe()));
    return () => {
      current = false;
      stop?.();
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

  const runCheck = async () => {
    if (checking) return;
    setChecking(true);
    const answer = await checkForUpdates();
    if (!live.current) return;
    setStatus(answer);
    setChecking(false);
  };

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
  const badge = updateBadge(status, checking);
  const available = typeof status?.available === "string" ? status.available : null;
  const tabs: Array<{ id: Tab; key: string }> = [
    { id: "gen", key: "settings.general" },
    { id: "not", key: "settings.notifications" },
    { id: "sho", key: "settings.shortcuts" },
    { id: "acc", key: "settings.account" },
  ];
  const activeTab = tabs.find((entry) => entry.id === tab)!;
  const languageLabel = LANGUAGES.find((entry) => entry.code === language)?.label ?? "English";

  const shortcutRow = (key: ShortcutKey, title: string) => (
    <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)", opacity: s.hotkeys ? 1 : 0.5 }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 14.5, fontWeight: 600 }}>{t(title)}</div>
        <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2 }}>{t(`${title}.sub`)}</div>
      </div>
      {recording === key ? (
        <input
          className="set-kbd-rec"
          data-shortcut={key}
          autoFocus
          readOnly
          value={t("settings.sc.recording")}
          onBlur={() => setRecording(null)}
          onKeyDown={(event) => {
            event.preventDefault();
            event.stopPropagation();
            if (event.key === "Escape") {
              setRecording(null);
              return;
            }
            const accelerator = captureAccelerator(event.nativeEvent);
            if (!accelerator) return;
            setRecording(null);
            applyChange({ [key]: accelerator } as Partial<Settings>);
          }}
          style={{ width: 230, border: "1.5px solid var(--ov-accent)", borderRadius: 10, padding: "7px 10px", fontSize: 13, background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", outline: "none", textAlign: "center" }}
        />
      ) : (
        <button type="button" className="set-kbd-button" data-shortcut={key} disabled={!s.hotkeys} onClick={() => setRecording(key)} style={{ display: "inline-flex", gap: 4, border: 0, background: "transparent", padding: 0, cursor: s.hotkeys ? "pointer" : "default" }}>
          {s[key].split("+").filter((part) => part !== "").map((part, index) => (
            <kbd key={index} className="set-kbd" style={{ minWidth: 26, padding: "4px 8px", borderRadius: 7, border: "1px solid var(--ov-hairline-strong)", borderBottomWidth: 2, background: "var(--ov-card)", color: "var(--ov-ink)", fontFamily: "inherit", fontSize: 12.5, fontWeight: 600 }}>
              {keyName(part, part)}
            </kbd>
          ))}
        </button>
      )}
    </div>
  );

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
              <p style={{ margin: "3px 0 0", fontSize: 13.5, color: "var(--ov-muted)" }}>{t(`${activeTab.key}.sub`)}</p>
            </div>
            <button type="button" className="set-close" aria-label={t("common.close")} onClick={onClose} style={{ border: 0, background: "transparent", color: "var(--ov-text-2)", fontSize: 20, lineHeight: 1, padding: 6, cursor: "pointer", borderRadius: 8 }}>
              ×
            </button>
          </header>
          <div style={{ flex: 1, overflowY: "auto", padding: "6px 26px 24px" }}>
            {tab === "gen" && (
              <>
                <Section title={t("settings.appearance")} sub={t("settings.appearance.sub")}>
                  <div style={{ display: "flex", gap: 10 }}>
                    {(["light", "dark"] as const).map((option) => (
                      <button key={option} type="button" data-theme-choice={option} aria-pressed={theme === option} onClick={() => { saveTheme(option); setTheme(option); }} style={choiceButton(theme === option)}>
                        {option === "light" ? "☀ " : "☾ "}
                        {t(option === "light" ? "settings.light" : "settings.dark")}
                      </button>
                    ))}
                  </div>
                </Section>
                <SwitchRow setting="launch" title={t("settings.launch")} sub={t("settings.launch.sub")} checked={s.launch} onToggle={() => toggle("launch")} />
                <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)", position: "relative" }}>
                  <div style={{ flex: 1 }}>
                    <div style={{ fontSize: 14.5, fontWeight: 600 }}>{t("settings.language")}</div>
                    <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2 }}>{t("settings.language.sub")}</div>
                  </div>
                  <button type="button" className="set-lang" aria-haspopup="listbox" aria-expanded={langMenu} onClick={() => setLangMenu((value) => !value)} style={{ ...choiceButton(false), display: "inline-flex", alignItems: "center", gap: 8 }}>
                    {languageLabel} <span aria-hidden="true">▾</span>
                  </button>
                  {langMenu && (
                    <div role="listbox" style={{ position: "absolute", right: 0, top: "100%", zIndex: 2, background: "var(--ov-surface)", border: "1px solid var(--ov-hairline-strong)", borderRadius: 12, boxShadow: "var(--shadow-modal)", padding: 4, minWidth: 160 }}>
                      {LANGUAGES.map((entry) => (
                        <button key={entry.code} type="button" role="option" aria-selected={entry.code === getLanguage()} data-lang={entry.code} onClick={() => { setLanguage(entry.code as Language); setLangMenu(false); }} style={{ display: "block", width: "100%", textAlign: "left", border: 0, borderRadius: 8, padding: "8px 10px", background: entry.code === language ? "var(--ov-card)" : "transparent", color: "var(--ov-ink)", fontSize: 14, cursor: "pointer" }}>
                          {entry.label}
                        </button>
                      ))}
                    </div>
                  )}
                </div>
                <div className="set-update" style={{ padding: "16px 0" }}>
                  <div style={{ display: "flex", alignItems: "center", gap: 10, flexWrap: "wrap" }}>
                    {!updateLine && (
                      <span className="set-update-badge" style={{ fontSize: 12, fontWeight: 650, padding: "3px 10px", borderRadius: 999, color: badge.colour, background: badge.background }}>
                        {t(badge.key)}
                      </span>
                    )}
                    <span style={{ fontSize: 13.5, color: "var(--ov-text-2)" }}>
                      {t("settings.version")} {current || "—"}
                    </span>
                  </div>
                  {updateLine ? (
                    <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-muted)" }}>{t(updateLine)}</p>
                  ) : (
                    <>
                      {available && status?.stage !== "error" && (
                        <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{fill(t(status?.blocked_by_session ? "settings.updatewait" : "settings.updateready"), { v: available })}</p>
                      )}
                      {installFailed(status) ? (
                        <>
                          <p className="set-update-line" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{t("settings.installfailed.line")}</p>
                          <p className="set-update-error" style={{ margin: "8px 0 0", fontSize: 13, color: "#7a3f3f" }}>{installerWords(status)}</p>
                        </>
                      ) : (
                        status?.stage === "error" && status.error && <p className="set-update-error" style={{ margin: "8px 0 0", fontSize: 13, color: "#7a3f3f" }}>{t(updateErrorKey(status.error))}</p>
                      )}
                      <p style={{ margin: "8px 0 10px", fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.autoupdatealways")}</p>
                      <button type="button" className="set-check" disabled={checking} onClick={() => void runCheck()} style={{ ...choiceButton(false), opacity: checking ? 0.6 : 1, cursor: checking ? "default" : "pointer" }}>
                        {checking ? t("settings.checking") : t("settings.checkupdates")}
                      </button>
                    </>
                  )}
                </div>
              </>
            )}
            {tab === "not" && (
              <>
                {saveFailed && <p role="alert" className="set-save-failed" style={{ margin: "0 0 8px", padding: "10px 12px", borderRadius: 10, background: "var(--ov-danger-tint)", color: "var(--ov-danger)", fontSize: 13.5 }}>{t("settings.saveFailed")}</p>}
                <SwitchRow setting="nStart" title={t("settings.n.start")} sub={t("settings.n.start.sub")} checked={s.nStart} onToggle={() => toggle("nStart")} />
                <SwitchRow setting="nHalf" title={t("settings.n.half")} sub={t("settings.n.half.sub")} checked={s.nHalf} onToggle={() => toggle("nHalf")} />
                <SwitchRow setting="nLast5" title={t("settings.n.last5")} sub={t("settings.n.last5.sub")} checked={s.nLast5} onToggle={() => toggle("nLast5")} />
                <SwitchRow setting="nDone" title={t("settings.n.done")} sub={t("settings.n.done.sub")} checked={s.nDone} onToggle={() => toggle("nDone")} />
                <SwitchRow setting="nStudyRoom" title={t("settings.n.studyRoom")} sub={t("settings.n.studyRoom.sub")} checked={s.nStudyRoom} onToggle={() => toggle("nStudyRoom")} />
                <SwitchRow setting="nWeekly" title={t("settings.n.weekly")} sub={t("settings.n.weekly.sub")} checked={s.nWeekly} onToggle={() => toggle("nWeekly")} />
                <div style={{ padding: "16px 0" }}>
                  <div style={{ fontSize: 14.5, fontWeight: 600, marginBottom: 10 }}>{t("settings.sound")}</div>
                  <div role="radiogroup" aria-label={t("settings.sound")} style={{ display: "flex", gap: 10, flexWrap: "wrap" }}>
                    {(["bell", "chime", "none"] as EndSoundName[]).map((name) => (
                      <button key={name} type="button" role="radio" aria-checked={s.sound === name} data-sound-choice={name} onClick={() => applyChange({ sound: name })} style={choiceButton(s.sound === name)}>
                        {t(`settings.sound.${name}`)}
                      </button>
                    ))}
                  </div>
                </div>
              </>
            )}
            {tab === "sho" && (
              <>
                <SwitchRow setting="hotkeys" title={t("settings.hotkeys")} sub={t("settings.hotkeys.sub")} checked={s.hotkeys} onToggle={() => toggle("hotkeys")} />
                {shortcutRow("scStartFocus", "settings.sc.start")}
                {shortcutRow("scShowHide", "settings.sc.show")}
                {shortcutRow("scPauseSounds", "settings.sc.mute")}
                <p style={{ margin: "12px 0 0", fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.sc.record")}</p>
              </>
            )}
            {tab === "acc" && (
              <>
                <div style={{ display: "flex", alignItems: "center", gap: 14, padding: "6px 0 16px", borderBottom: "1px solid var(--ov-line)" }}>
                  <span aria-hidden="true" style={{ width: 42, height: 42, borderRadius: "50%", background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", display: "inline-flex", alignItems: "center", justifyContent: "center", fontWeight: 700, fontSize: 17 }}>
                    {email ? email.charAt(0).toUpperCase() : "?"}
                  </span>
                  <div>
                    <div className="set-email" style={{ fontSize: 15, fontWeight: 600 }}>{email ?? t("settings.signedin.unknown")}</div>
                    <div style={{ fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.signedin")}</div>
                  </div>
                </div>
                <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "16px 0" }}>
                  <div style={{ flex: 1 }}>
                    <div style={{ fontSize: 14.5, fontWeight: 600 }}>{t("settings.confirm")}</div>
                    <div style={{ fontSize: 13, color: "var(--ov-muted)", marginTop: 2, lineHeight: 1.4 }}>{t("settings.body")}</div>
                  </div>
                  <button type="button" className="set-signout" disabled={blocker !== null} onClick={() => setConfirmOpen(true)} style={{ border: "1px solid var(--ov-danger)", borderRadius: 12, background: "transparent", color: "var(--ov-danger)", fontSize: 14, fontWeight: 600, padding: "9px 14px", cursor: blocker ? "default" : "pointer", opacity: blocker ? 0.45 : 1, flexShrink: 0 }}>
                    {t("settings.confirm")}
                  </button>
                </div>
                {blocker && (
                  <p className="set-signout-blocker" style={{ margin: 0, fontSize: 13, color: "var(--ov-text-2)", display: "flex", gap: 6, alignItems: "center" }}>
                    <span aria-hidden="true">🔒</span>
                    {signOutReasonText(blocker, t)}
                  </p>
                )}
                {notice && <p role="status" style={{ margin: "10px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{notice}</p>}
              </>
            )}
          </div>
        </div>
      </DialogFrame>
      <SignOutDialog open={confirmOpen} busy={signingOut} onCancel={() => setConfirmOpen(false)} onConfirm={() => void confirmSignOut()} />
    </>
  );
}
