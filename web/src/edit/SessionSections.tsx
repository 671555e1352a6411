// The three sections of a session preset in the edit dialog: its name and category, what it blocks, its timer
// and rules.
import type { ReactNode } from "react";
import { useT } from "../i18n";
import { countLabel, type InstalledAppView } from "../blocklists";
import { BreaksCard, CategoryChips, ChipsLine, DurationFields, HardLockCard, PreviewCard, Radio, RunOnRows, field, label, targetChips } from "../sessions/parts";
import { fieldsMinutes } from "../sessions/presetLogic";
import type { StartBlocklist } from "../start/startRequest";
import type { SessionWorking } from "./editState";
import { desc, errorText, row } from "./editStyles";

interface Edited {
  se: SessionWorking;
  setSe: (value: SessionWorking) => void;
}

export function SessionNameSection(props: Edited & { nameTouched: boolean; onNameTouched: () => void; targets: { appIds: string[]; sites: string[] }; listed: InstalledAppView[] }) {
  const { se, setSe, nameTouched, onNameTouched, targets, listed } = props;
  const t = useT();
  return (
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
            onNameTouched();
            setSe({ ...se, name: event.target.value });
          }}
          style={{ ...field, borderColor: nameTouched && !se.name.trim() ? "var(--ov-danger)" : undefined }}
        />
        {nameTouched && !se.name.trim() && <p role="alert" style={errorText}>{t("edit.sename.required")}</p>}
        <div style={label}>{t("edit.category")}</div>
        <CategoryChips value={se.catKey} onChange={(catKey) => setSe({ ...se, catKey })} />
      </div>
      <PreviewCard heading={t("edit.livepreview")} catKey={se.catKey} name={se.name} namePlaceholder={t("edit.sename")} chips={targetChips(targets.appIds, targets.sites, listed)} minutes={fieldsMinutes(se.hh, se.mm)} />
    </div>
  );
}

export function SessionTargetsSection({ se, setSe, blocklists, listed, apps }: Edited & { blocklists: StartBlocklist[]; listed: InstalledAppView[]; apps: ReactNode }) {
  const t = useT();
  return (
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
          {apps}
        </>
      )}
    </>
  );
}

export function SessionTimerSection({ se, setSe, durationTouched, onDurationTouched }: Edited & { durationTouched: boolean; onDurationTouched: () => void }) {
  const t = useT();
  return (
    <>
      <p style={desc}>{t("edit.timerrules.desc")}</p>
      <div style={label}>{t("edit.duration")}</div>
      <DurationFields
        hh={se.hh}
        mm={se.mm}
        onChange={(hh, mm) => {
          onDurationTouched();
          setSe({ ...se, hh, mm });
        }}
        error={durationTouched && fieldsMinutes(se.hh, se.mm) === 0 ? t("edit.durationrequired") : null}
      />
      <BreaksCard title={t("edit.allowbreaks")} sub={t("edit.allowbreaks.desc")} everyText={t("edit.minbreakevery")} value={se} onChange={(value) => setSe({ ...se, ...value })} />
      <HardLockCard title={t("edit.hardlock")} badge={t("edit.recommended")} onText={t("edit.hardlock.on")} offText={t("edit.hardlock.off")} on={se.hardLock} onToggle={() => setSe({ ...se, hardLock: !se.hardLock })} />
      <div style={label}>{t("edit.runon")}</div>
      <RunOnRows labels={{ desktop: t("edit.dev.desktop"), phone: t("edit.dev.phone"), tablet: t("edit.dev.tablet") }} devices={se.devices} onChange={(devices) => setSe({ ...se, devices })} />
    </>
  );
}
