// The Shortcuts tab: the switch for global shortcuts and one row per shortcut, recorded from the next key press.
// Where the desktop session cannot have global shortcuts (Wayland), the tab says so first, leaves out the switch's
// promise that they work anywhere and shows the rows as not working; the combinations can still be changed for a
// session that has them.
import { useT, useTPrefixed } from "../i18n";
import { captureAccelerator, type Settings, type ShortcutKey } from "./record";
import { SwitchRow } from "./rows";

interface ShortcutRowsProps {
  s: Settings;
  /** False when this session cannot have global shortcuts. */
  available: boolean;
  /** The shortcut being recorded, if any. */
  recording: ShortcutKey | null;
  onRecording: (key: ShortcutKey | null) => void;
  onChange: (changes: Partial<Settings>) => void;
}

function ShortcutRow({ shortcut: key, title, s, available, recording, onRecording, onChange }: ShortcutRowsProps & { shortcut: ShortcutKey; title: string }) {
  const t = useT();
  // A key of a shortcut as the keyboards of the language name it ("Maj" for Shift in French); a letter or an
  // F key is itself.
  const keyName = useTPrefixed("settings.key");
  return (
  <div className="set-row" style={{ display: "flex", alignItems: "center", gap: 16, padding: "14px 0", borderBottom: "1px solid var(--ov-line)", opacity: s.hotkeys && available ? 1 : 0.5 }}>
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
        onBlur={() => onRecording(null)}
        onKeyDown={(event) => {
          event.preventDefault();
          event.stopPropagation();
          if (event.key === "Escape") {
            onRecording(null);
            return;
          }
          const accelerator = captureAccelerator(event.nativeEvent);
          if (!accelerator) return;
          onRecording(null);
          onChange({ [key]: accelerator } as Partial<Settings>);
        }}
        style={{ width: 230, border: "1.5px solid var(--ov-accent)", borderRadius: 10, padding: "7px 10px", fontSize: 13, background: "var(--ov-accent-tint)", color: "var(--ov-accent-ink)", outline: "none", textAlign: "center" }}
      />
    ) : (
      <button type="button" className="set-kbd-button" data-shortcut={key} disabled={!s.hotkeys} onClick={() => onRecording(key)} style={{ display: "inline-flex", gap: 4, border: 0, background: "transparent", padding: 0, cursor: s.hotkeys ? "pointer" : "default" }}>
        {s[key].split("+").filter((part) => part !== "").map((part, index) => (
          <kbd key={index} className="set-kbd" style={{ minWidth: 26, padding: "4px 8px", borderRadius: 7, border: "1px solid var(--ov-hairline-strong)", borderBottomWidth: 2, background: "var(--ov-card)", color: "var(--ov-ink)", fontFamily: "inherit", fontSize: 12.5, fontWeight: 600 }}>
            {keyName(part, part)}
          </kbd>
        ))}
      </button>
    )}
  </div>
  );
}

export function ShortcutsTab({ onToggleHotkeys, ...row }: ShortcutRowsProps & { onToggleHotkeys: () => void }) {
  const t = useT();
  const { s } = row;
  return (
    <>
    {!row.available && (
      <div role="status" data-shortcuts="unavailable" style={{ margin: "0 0 8px", padding: "10px 12px", borderRadius: 10, background: "var(--ov-cat-amber-bg)", color: "var(--ov-cat-amber-fg)" }}>
        <div style={{ fontSize: 14, fontWeight: 650 }}>{t("settings.sc.unavailable")}</div>
        <div style={{ fontSize: 13, marginTop: 2, lineHeight: 1.4 }}>{t("settings.sc.unavailable.sub")}</div>
      </div>
    )}
    <SwitchRow setting="hotkeys" title={t("settings.hotkeys")} sub={row.available ? t("settings.hotkeys.sub") : undefined} checked={s.hotkeys} onToggle={onToggleHotkeys} />
    <ShortcutRow shortcut="scStartFocus" title="settings.sc.start" {...row} />
    <ShortcutRow shortcut="scShowHide" title="settings.sc.show" {...row} />
    <ShortcutRow shortcut="scPauseSounds" title="settings.sc.mute" {...row} />
    <p style={{ margin: "12px 0 0", fontSize: 13, color: "var(--ov-muted)" }}>{t("settings.sc.record")}</p>
    </>
  );
}
