// The Notifications tab: a failed save, one switch per notification and the sound at a session's end.
import { useT } from "../i18n";
import type { EndSoundName, Settings } from "./record";
import { choiceButton, SwitchRow } from "./rows";

interface NotificationsTabProps {
  s: Settings;
  saveFailed: boolean;
  onToggle: (key: keyof Settings) => void;
  onSound: (name: EndSoundName) => void;
}

export function NotificationsTab({ s, saveFailed, onToggle, onSound }: NotificationsTabProps) {
  const t = useT();
  return (
    <>
    {saveFailed && <p role="alert" className="set-save-failed" style={{ margin: "0 0 8px", padding: "10px 12px", borderRadius: 10, background: "var(--ov-danger-tint)", color: "var(--ov-danger)", fontSize: 13.5 }}>{t("settings.saveFailed")}</p>}
    <SwitchRow setting="nStart" title={t("settings.n.start")} sub={t("settings.n.start.sub")} checked={s.nStart} onToggle={() => onToggle("nStart")} />
    <SwitchRow setting="nHalf" title={t("settings.n.half")} sub={t("settings.n.half.sub")} checked={s.nHalf} onToggle={() => onToggle("nHalf")} />
    <SwitchRow setting="nLast5" title={t("settings.n.last5")} sub={t("settings.n.last5.sub")} checked={s.nLast5} onToggle={() => onToggle("nLast5")} />
    <SwitchRow setting="nDone" title={t("settings.n.done")} sub={t("settings.n.done.sub")} checked={s.nDone} onToggle={() => onToggle("nDone")} />
    <SwitchRow setting="nStudyRoom" title={t("settings.n.studyRoom")} sub={t("settings.n.studyRoom.sub")} checked={s.nStudyRoom} onToggle={() => onToggle("nStudyRoom")} />
    <SwitchRow setting="nWeekly" title={t("settings.n.weekly")} sub={t("settings.n.weekly.sub")} checked={s.nWeekly} onToggle={() => onToggle("nWeekly")} />
    <div style={{ padding: "16px 0" }}>
      <div style={{ fontSize: 14.5, fontWeight: 600, marginBottom: 10 }}>{t("settings.sound")}</div>
      <div role="radiogroup" aria-label={t("settings.sound")} style={{ display: "flex", gap: 10, flexWrap: "wrap" }}>
        {(["bell", "chime", "none"] as EndSoundName[]).map((name) => (
          <button key={name} type="button" role="radio" aria-checked={s.sound === name} data-sound-choice={name} onClick={() => onSound(name)} style={choiceButton(s.sound === name)}>
            {t(`settings.sound.${name}`)}
          </button>
        ))}
      </div>
    </div>
    </>
  );
}
