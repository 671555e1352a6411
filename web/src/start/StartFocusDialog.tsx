// The Start Focus dialog: duration, breaks, hard lock, one blocklist and the devices to invite. It builds a
// start request and hands it to the home screen's start handler, which closes it.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { countLabel } from "../blocklists/blocklist";
import { ChipStack, cutToMax, type Chip } from "../display";
import { ThisDeviceMark } from "../devices/ThisDeviceMark";
import { CloseButton, DialogFrame } from "../dialog";
import { fill, useT } from "../i18n";
import { MonitorIcon, PhoneIcon } from "../home/icons";
import { deviceKind, loadDevices, NO_DEVICES, type DeviceListState } from "./devices";
import {
  buildStartRequest,
  DEFAULT_TOTAL_MIN,
  deviceKey,
  digitsOnly,
  durationPlaceholders,
  effectiveBlocklist,
  isUsable,
  minutesField,
  padField,
  toggledKey,
  usesDefaultDuration,
  type FocusStartRequest,
  type StartBlocklist,
} from "./startRequest";

export interface StartFocusDialogProps {
  open: boolean;
  onClose: () => void;
  blocklists: StartBlocklist[];
  selBl: number;
  onSelectBl: (index: number) => void;
  onStart: (request: FocusStartRequest) => void;
  onAddBlocklist?: () => void;
  sound?: string | null;
}

const ACCENT = "var(--ov-accent)";
const DANGER = "var(--ov-danger)";

export function Switch({ on, onToggle, label }: { on: boolean; onToggle: () => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className="ov-switch"
      onClick={onToggle}
      style={{ width: 42, height: 24, flex: "0 0 42px", borderRadius: 999, border: "none", padding: 2, cursor: "pointer", background: on ? "var(--ov-ink)" : "var(--ov-track)", transition: "background .2s" }}
    >
      <span className="ov-knob" style={{ display: "block", width: 20, height: 20, borderRadius: 999, background: "#fff", transform: on ? "translateX(18px)" : "none", transition: "transform .2s", boxShadow: "0 1px 3px #0003" }} />
    </button>
  );
}

export function CheckMark({ on }: { on: boolean }) {
  return (
    <span aria-hidden="true" style={{ width: 20, height: 20, flex: "0 0 20px", borderRadius: 999, display: "inline-flex", alignItems: "center", justifyContent: "center", background: on ? "var(--ov-ink)" : "transparent", border: on ? "none" : "1.5px solid var(--ov-hairline-strong)", color: "#fff", fontSize: 12 }}>
      {on ? "✓" : ""}
    </span>
  );
}

const head: CSSProperties = { margin: "18px 0 8px", fontSize: 12, fontWeight: 700, letterSpacing: ".06em", textTransform: "uppercase", color: "var(--ov-text-3)" };
const row: CSSProperties = { display: "flex", alignItems: "center", gap: 10, width: "100%", textAlign: "left", border: "1px solid var(--ov-hairline-strong)", borderRadius: 14, background: "#fff", padding: "10px 12px", marginBottom: 8, cursor: "pointer", color: "var(--ov-ink)", font: "inherit" };
const segment: CSSProperties = { width: 64, height: 60, fontSize: 34, fontWeight: 700, textAlign: "center", border: "1.5px solid var(--ov-hairline-strong)", borderRadius: 14, background: "var(--ov-card)", color: "var(--ov-ink)", outline: "none" };
const mini: CSSProperties = { width: 48, height: 30, textAlign: "center", border: "1px solid var(--ov-hairline-strong)", borderRadius: 8, background: "#fff", color: "var(--ov-ink)", font: "inherit" };

export function StartFocusDialog(props: StartFocusDialogProps) {
  const { open, onClose, blocklists, selBl, onSelectBl, onStart, onAddBlocklist, sound = null } = props;
  const t = useT();
  const navigate = useNavigate();
  const [hours, setHours] = useState("");
  const [minutes, setMinutes] = useState("");
  const [breakLength, setBreakLength] = useState("5");
  const [breakInterval, setBreakInterval] = useState("60");
  const [breaksOn, setBreaksOn] = useState(false);
  const [hardLock, setHardLock] = useState(true);
  const [excluded, setExcluded] = useState<ReadonlySet<string>>(new Set());
  const [devices, setDevices] = useState<DeviceListState>(NO_DEVICES);
  const hoursRef = useRef<HTMLInputElement>(null);
  const minutesRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setHours("");
    setMinutes("");
    setBreakLength("5");
    setBreakInterval("60");
    hoursRef.current?.focus();
    let live = true;
    void loadDevices(NO_DEVICES).then((list) => live && setDevices((previous) => (list === NO_DEVICES ? previous : list)));
    return () => {
      live = false;
    };
  }, [open]);

  if (!open) return null;

  const placeholders = durationPlaceholders(hours, minutes);
  const chosen = effectiveBlocklist(blocklists, selBl);
  const usable = isUsable(chosen);
  const start = () => {
    const request = buildStartRequest(
      { hours, minutes, breaksOn, breakLength, breakInterval, hardLock, excluded },
      blocklists,
      selBl,
      devices.devices,
      devices.thisDeviceId,
      sound,
    );
    if (request) onStart(request);
  };
  const onPanelKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.defaultPrevented) return;
    if ((event.target as HTMLElement).tagName === "BUTTON") return;
    if (hours === "" && minutes === "") return;
    event.preventDefault();
    start();
  };
  const toggleDevice = (key: string) => setExcluded((previous) => toggledKey(previous, key));
  const canAddDevice = devices.max === null || devices.devices.length < devices.max;

  return (
    <DialogFrame
      portal
      marks={{ "data-dialog": "start-focus" }}
      layer={100}
      onClose={onClose}
      label={t("start.title")}
      onPanelKeyDown={onPanelKey}
      panelStyle={{ position: "relative", width: 900, maxWidth: "94vw", maxHeight: "88vh", borderRadius: 20, background: "var(--ov-surface)", boxShadow: "var(--shadow-lg, 0 20px 60px #0003)", display: "flex", overflow: "hidden", color: "var(--ov-ink)" }}
    >
      <CloseButton label={t("start.close")} onClick={onClose} />
      <section className="ov-scroll" style={{ width: "38%", padding: "30px 26px", background: "var(--ov-card)", overflowY: "auto" }}>
        <h2 style={{ margin: 0, fontFamily: "var(--font-serif, serif)", fontSize: 34, fontWeight: 600 }}>{t("start.title")}</h2>
        <p style={{ margin: "6px 0 0", fontSize: 14, color: "var(--ov-text-2)" }}>{t("start.subtitle")}</p>
        <h3 style={head}>{t("start.devices")}</h3>
        <p style={{ margin: "0 0 10px", fontSize: 12.5, color: "var(--ov-muted)" }}>{t("start.devices_hint")}</p>
        {devices.devices.length === 0 ? (
          <p style={{ fontSize: 13, color: "var(--ov-text-3)" }}>{t("start.nodevices")}</p>
        ) : (
          devices.devices.map((device) => {
            const key = deviceKey(device);
            return (
              <button key={key} type="button" data-device={key} aria-pressed={!excluded.has(key)} onClick={() => toggleDevice(key)} style={row}>
                <span style={{ display: "inline-flex", color: "var(--ov-text-2)" }}>{deviceKind(device) === "desktop" ? <MonitorIcon /> : <PhoneIcon />}</span>
                <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontSize: 14, fontWeight: 600 }}>{String(device.name ?? key)}</span>
                {devices.thisDeviceId !== null && device.deviceId === devices.thisDeviceId && <ThisDeviceMark />}
                <CheckMark on={!excluded.has(key)} />
              </button>
            );
          })
        )}
        {canAddDevice && (
          <button
            type="button"
            className="ov-btn"
            onClick={() => {
              onClose();
              navigate("/devices");
            }}
            style={{ ...row, justifyContent: "center", borderStyle: "dashed", background: "transparent", fontWeight: 600, fontSize: 13.5 }}
          >
            {t("start.adddevice")}
          </button>
        )}
      </section>
      <section className="ov-scroll" style={{ width: "62%", padding: "30px 30px 24px", overflowY: "auto" }}>
        <h3 style={{ ...head, marginTop: 4 }}>{t("start.duration")}</h3>
        <div className="ov-chrono" style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <input
            ref={hoursRef}
            className={`ov-scseg${hours ? " filled" : ""}`}
            aria-label={t("start.hours")}
            placeholder={placeholders.hours}
            inputMode="numeric"
            maxLength={2}
            value={hours}
            onChange={(event) => {
              const value = digitsOnly(event.target.value);
              setHours(value);
              if (value.length === 2) minutesRef.current?.focus();
            }}
            onBlur={() => setHours((value) => padField(value))}
            style={segment}
          />
          <span className="ov-scunit" style={{ fontSize: 18, fontWeight: 600, color: "var(--ov-text-3)" }}>h</span>
          <input
            ref={minutesRef}
            className={`ov-scseg${minutes ? " filled" : ""}`}
            aria-label={t("start.minutes")}
            placeholder={placeholders.minutes}
            inputMode="numeric"
            maxLength={2}
            value={minutes}
            onChange={(event) => setMinutes(minutesField(event.target.value))}
            onBlur={() => setMinutes((value) => padField(value))}
            style={segment}
          />
          <span className="ov-scunit" style={{ fontSize: 18, fontWeight: 600, color: "var(--ov-text-3)" }}>m</span>
        </div>
        {usesDefaultDuration(hours, minutes) && (
          <p data-testid="default-duration" style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>
            {fill(t("start.default_duration"), { hours: DEFAULT_TOTAL_MIN / 60 })}
          </p>
        )}
        <div style={{ display: "flex", alignItems: "center", gap: 12, marginTop: 16 }}>
          <span style={{ flex: 1, fontSize: 14, fontWeight: 600 }}>{t("start.allowbreaks")}</span>
          <Switch on={breaksOn} onToggle={() => setBreaksOn((on) => !on)} label={t("start.allowbreaks")} />
        </div>
        {breaksOn && (
          <div style={{ display: "flex", alignItems: "center", gap: 8, marginTop: 10, fontSize: 13.5, color: "var(--ov-text-2)" }}>
            <input className="ov-mini" aria-label={t("start.breaklength")} maxLength={3} value={breakLength} onChange={(event) => setBreakLength(event.target.value)} style={mini} />
            <span>{t("start.minevery")}</span>
            <input className="ov-mini" aria-label={t("start.interval")} maxLength={3} value={breakInterval} onChange={(event) => setBreakInterval(event.target.value)} style={mini} />
            <span>{t("start.min")}</span>
          </div>
        )}
        <h3 style={head}>{t("start.blocklist")}</h3>
        {blocklists.map((blocklist, index) => (
          <button key={blocklist.id ?? index} type="button" data-blocklist={index} onClick={() => onSelectBl(index)} style={row}>
            <span style={{ flex: 1, minWidth: 0 }}>
              <span style={{ display: "block", fontSize: 14.5, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{blocklist.name}</span>
              <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-muted)" }}>{countLabel(t, blocklist)}</span>
            </span>
            <ChipStack items={cutToMax((blocklist.apps ?? []) as Chip[], 5)} size={26} />
            <CheckMark on={index === selBl} />
          </button>
        ))}
        {onAddBlocklist && (
          <button type="button" className="ov-btn" onClick={onAddBlocklist} style={{ ...row, justifyContent: "center", borderStyle: "dashed", background: "transparent", fontWeight: 600, fontSize: 13.5 }}>
            + {t("start.addblocklist")}
          </button>
        )}
        <div className={`ov-hardcard${hardLock ? " locked" : ""}`} style={{ marginTop: 14, borderRadius: 16, padding: "14px 16px", background: hardLock ? "var(--ov-accent-tint)" : "var(--ov-card)", border: "1px solid var(--ov-hairline-strong)" }}>
          <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden="true">
              <rect x="5" y="11" width="14" height="10" rx="2.5" />
              <path className="ov-shackle" d="M8 11V8a4 4 0 0 1 8 0v3" style={{ transformOrigin: "16px 11px", transform: hardLock ? "none" : "rotate(25deg)", transition: "transform .25s" }} />
            </svg>
            <span style={{ fontSize: 14.5, fontWeight: 700 }}>{t("start.hardlock")}</span>
            <span style={{ fontSize: 11, fontWeight: 700, borderRadius: 999, padding: "2px 8px", background: "#fff", color: "var(--ov-accent-ink)" }}>{t("start.recommended")}</span>
            <span style={{ flex: 1 }} />
            <Switch on={hardLock} onToggle={() => setHardLock((on) => !on)} label={t("start.hardlock")} />
          </div>
          <p style={{ margin: "8px 0 0", fontSize: 13, color: "var(--ov-text-2)" }}>{t(hardLock ? "start.hardlock.on" : "start.hardlock.off")}</p>
        </div>
        {!usable && (
          <p role="alert" style={{ margin: "12px 0 0", fontSize: 13, color: DANGER }}>
            {t(blocklists.length === 0 ? "start.need_blocklist" : "start.blocklist_empty")}
          </p>
        )}
        <button
          type="button"
          className="ov-btn"
          data-action="start"
          disabled={!usable}
          onClick={start}
          style={{ marginTop: 16, width: "100%", height: 50, borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "#fff", fontSize: 16, fontWeight: 700, cursor: usable ? "pointer" : "default", opacity: usable ? 1 : 0.4, display: "flex", alignItems: "center", justifyContent: "center", gap: 10 }}
        >
          <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 999, background: ACCENT }} />
          {t("start.start")}
        </button>
      </section>
    </DialogFrame>
  );
}
