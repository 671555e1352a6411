// Schedules a preset for today: picks the blocklist, the devices and the hard lock, warns when today's weekly
// blocks are replaced or the window has passed, and saves today's override for the schedule runner.
import { useEffect, useState } from "react";
import { countLabel } from "../blocklists/blocklist";
import { DialogFrame } from "../dialog";
import { loadSchedules, saveScheduleOverride, todayKey, todaysScheduleTitles } from "../data/localData";
import { fill, useT } from "../i18n";
import { MonitorIcon, PhoneIcon } from "../home/icons";
import type { SessionPreset } from "../home/presets";
import { deviceKind, loadDevices, NO_DEVICES, type DeviceListState } from "../start/devices";
import { CheckMark, Switch } from "../start/StartFocusDialog";
import { deviceKey, toggledKey, type StartBlocklist } from "../start/startRequest";
import { activationWindow, buildOverride, canActivate, linkedIndex, minuteOfDay, windowPassed } from "./presetLogic";
import { presetTitle, windowLabel } from "./labels";

export interface PresetActivationDialogProps {
  open: boolean;
  session: SessionPreset | null;
  blocklists: StartBlocklist[];
  onClose: () => void;
  onApplied: () => void;
  now?: () => Date;
}

const head = { margin: "18px 0 8px", fontSize: 12, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-text-3)" } as const;
const row = { display: "flex", alignItems: "center", gap: 10, width: "100%", textAlign: "left", border: "1px solid var(--ov-hairline-strong)", borderRadius: 14, background: "#fff", padding: "9px 12px", marginBottom: 8, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" } as const;

export function PresetActivationDialog({ open, session, blocklists, onClose, onApplied, now = () => new Date() }: PresetActivationDialogProps) {
  const t = useT();
  const [selected, setSelected] = useState(0);
  const [hard, setHard] = useState(true);
  const [excluded, setExcluded] = useState<ReadonlySet<string>>(new Set());
  const [devices, setDevices] = useState<DeviceListState>(NO_DEVICES);
  const [todayTitles, setTodayTitles] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [openedAt, setOpenedAt] = useState<Date>(() => now());

  useEffect(() => {
    if (!open || !session) return;
    setSelected(linkedIndex(session, blocklists.length));
    setHard(typeof session.hardLock === "boolean" ? session.hardLock : true);
    setExcluded(new Set());
    setBusy(false);
    setTodayTitles([]);
    const at = now();
    setOpenedAt(at);
    let live = true;
    void loadDevices(NO_DEVICES).then((list) => live && setDevices(list));
    void loadSchedules().then((state) => live && state && setTodayTitles(todaysScheduleTitles(state.schedules, at)));
    return () => {
      live = false;
    };
    // Reset only when the dialog opens on a preset.
  }, [open, session]);

  if (!open || !session) return null;

  const nowMinute = minuteOfDay(openedAt);
  const range = activationWindow(session, nowMinute);
  const passed = windowPassed(range, nowMinute);
  const chosen = blocklists[selected] ?? null;
  const chosenEmpty = !!chosen && (chosen.appIds?.length ?? 0) + (chosen.sites?.length ?? 0) === 0;
  const replacing = todayTitles.length > 0;
  const enabled = blocklists.length > 0 && canActivate(chosen, passed, busy);

  const confirm = async () => {
    if (!enabled || !chosen) return;
    setBusy(true);
    const at = now();
    // This device runs the block itself; the others are invited when it starts.
    const deviceIds = devices.devices.map(deviceKey).filter((key) => key !== "" && key !== devices.thisDeviceId && !excluded.has(key));
    const override = buildOverride({ date: todayKey(at), nowMs: at.getTime(), window: range, title: session.title, blocklist: chosen, hard, deviceIds });
    await saveScheduleOverride(override);
    onApplied();
    onClose();
  };

  const toggleDevice = (key: string) => setExcluded((previous) => toggledKey(previous, key));

  return (
    <DialogFrame
      portal
      marks={{ "data-dialog": "activate-preset" }}
      layer={120}
      onClose={onClose}
      label={t("sessions.activate_title")}
      panelClassName="ov-scroll"
      panelStyle={{ width: 480, maxWidth: "94vw", maxHeight: "90vh", overflowY: "auto", borderRadius: 20, background: "var(--ov-surface)", boxShadow: "var(--shadow-modal)", padding: "26px 26px 22px", color: "var(--ov-ink)" }}
    >
      <div style={{ fontSize: 12, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-accent-ink)" }}>{t("sessions.activate_title")}</div>
      <h2 style={{ margin: "6px 0 8px", fontFamily: "var(--font-serif, serif)", fontSize: 26, fontWeight: 600, overflowWrap: "anywhere" }}>{presetTitle(t, session)}</h2>
      <span data-activation-window style={{ display: "inline-flex", borderRadius: 999, padding: "4px 12px", background: "var(--ov-sunken)", fontSize: 13, fontWeight: 600 }}>
        {t("sessions.today")} · {windowLabel(t, range.start, range.end)}
      </span>
      {replacing && (
        <p data-warning="replace" style={{ margin: "14px 0 0", padding: "10px 12px", borderRadius: 12, background: "var(--ov-accent-tint)", fontSize: 13, color: "var(--ov-ink-2)" }}>
          {fill(t("sessions.replace_warn"), { names: todayTitles.map((title) => presetTitle(t, { title })).join(", ") })}
        </p>
      )}
      {passed && (
        <p data-warning="passed" role="alert" style={{ margin: "14px 0 0", padding: "10px 12px", borderRadius: 12, background: "var(--ov-danger-tint)", fontSize: 13, color: "var(--ov-danger)" }}>
          {t("sessions.window_passed")}
        </p>
      )}
      <h3 style={head}>{t("sessions.blocklist")}</h3>
      {blocklists.length === 0 ? (
        <p style={{ margin: 0, fontSize: 13, color: "var(--ov-danger)" }}>{t("sessions.no_blocklist")}</p>
      ) : (
        blocklists.map((blocklist, index) => {
          const record = blocklist as StartBlocklist & { label?: string; bg?: string; fg?: string };
          const empty = (blocklist.appIds?.length ?? 0) + (blocklist.sites?.length ?? 0) === 0;
          return (
            <button key={blocklist.id ?? index} type="button" data-activation-blocklist={index} aria-pressed={index === selected} onClick={() => setSelected(index)} style={row}>
              <span aria-hidden="true" style={{ width: 30, height: 30, flex: "0 0 30px", borderRadius: 9, display: "inline-flex", alignItems: "center", justifyContent: "center", background: record.bg ?? "var(--ov-sunken)", color: record.fg ?? "var(--ov-ink)", fontWeight: 700 }}>{record.label ?? "?"}</span>
              <span style={{ flex: 1, minWidth: 0 }}>
                <span style={{ display: "block", fontSize: 14, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{blocklist.name}</span>
                <span style={{ display: "block", fontSize: 12.5, color: empty ? "var(--ov-danger)" : "var(--ov-muted)" }}>{empty ? t("sessions.empty") : countLabel(t, blocklist)}</span>
              </span>
              <CheckMark on={index === selected} />
            </button>
          );
        })
      )}
      {chosenEmpty && <p style={{ margin: "0 0 4px", fontSize: 13, color: "var(--ov-danger)" }}>{t("sessions.empty_bl")}</p>}
      <h3 style={head}>{t("sessions.devices")}</h3>
      <p style={{ margin: "0 0 10px", fontSize: 12.5, color: "var(--ov-muted)" }}>{t("start.devices_hint")}</p>
      {devices.devices.length === 0 ? (
        <p style={{ margin: 0, fontSize: 13, color: "var(--ov-text-3)" }}>{t("start.nodevices")}</p>
      ) : (
        devices.devices.map((device) => {
          const key = deviceKey(device);
          return (
            <button key={key} type="button" data-activation-device={key} onClick={() => toggleDevice(key)} style={row}>
              <span style={{ display: "inline-flex", color: "var(--ov-text-2)" }}>{deviceKind(device) === "desktop" ? <MonitorIcon /> : <PhoneIcon />}</span>
              <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontSize: 14, fontWeight: 600 }}>{String(device.name ?? key)}</span>
              <CheckMark on={!excluded.has(key)} />
            </button>
          );
        })
      )}
      <div style={{ display: "flex", alignItems: "center", gap: 12, marginTop: 16, padding: "12px 14px", borderRadius: 14, background: "var(--ov-card)" }}>
        <span style={{ flex: 1 }}>
          <span style={{ display: "block", fontSize: 14, fontWeight: 700 }}>{t("sessions.preset_hardlock")}</span>
          <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-text-2)" }}>{t("sessions.preset_hardlock_sub")}</span>
        </span>
        <Switch on={hard} onToggle={() => setHard((on) => !on)} label={t("sessions.preset_hardlock")} />
      </div>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10, marginTop: 20 }}>
        <button type="button" className="ov-btn" onClick={onClose} style={{ height: 42, padding: "0 18px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong)", background: "transparent", color: "var(--ov-ink)", fontSize: 14, fontWeight: 600, cursor: "pointer" }}>
          {t("sessions.cancel")}
        </button>
        <button
          type="button"
          className="ov-btn"
          data-action="confirm-activation"
          disabled={!enabled}
          onClick={() => void confirm()}
          style={{ height: 42, padding: "0 20px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontSize: 14, fontWeight: 700, cursor: enabled ? "pointer" : "default", opacity: enabled ? 1 : 0.4 }}
        >
          {t(replacing ? "sessions.replace_activate" : "sessions.confirm_apply")}
        </button>
      </div>
    </DialogFrame>
  );
}
