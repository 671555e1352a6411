// The account's devices: one row per device with its kind (a Linux computer has its own icon), presence and last
// check-in. Devices are removed only from the device itself, so this screen has no remove button.
import { useEffect } from "react";
import { openExternal } from "../bridge";
import { fill, useT } from "../i18n";
import { DOWNLOAD_URL } from "../links";
import { mainArea } from "../screens/mainArea";
import type { DeviceRecord } from "./bindings";
import { ThisDeviceMark } from "./ThisDeviceMark";
import { detailLine, deviceIcon, deviceKey, isOnline, lastSeen, useDeviceStore, type DeviceIcon } from "./deviceStore";

function KindIcon({ kind }: { kind: DeviceIcon }) {
  const t = useT();
  return (
    <svg width={24} height={24} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" role="img" aria-label={t(`devices.icon_${kind}`)} data-kind={kind}>
      <title>{t(`devices.icon_${kind}`)}</title>
      {(kind === "desktop" || kind === "linux") && (
        <>
          <rect x="3" y="4" width="18" height="12" rx="2" />
          <path d="M12 16v4M8 20h8" />
        </>
      )}
      {kind === "linux" && <path d="M7 8l2.5 2L7 12M11.5 12H16" />}
      {kind === "phone" && <rect x="7" y="2.5" width="10" height="19" rx="2.5" />}
      {kind === "tablet" && <rect x="4.5" y="3" width="15" height="18" rx="2.5" />}
    </svg>
  );
}

const card = { background: "#faf7f1", borderRadius: 16, padding: 20 } as const;

function DeviceRow({ device, thisDeviceId, now }: { device: DeviceRecord; thisDeviceId: string | null; now: number }) {
  const t = useT();
  const online = isOnline(device, now);
  const seen = lastSeen(device, now);
  const detail = detailLine(device);
  const isThis = !!thisDeviceId && device.deviceId === thisDeviceId;
  const name = typeof device.name === "string" && device.name.trim() !== "" ? device.name : t("devices.unnamed");
  return (
    <li data-testid="device-row" data-online={online} style={{ ...card, display: "flex", alignItems: "center", gap: 16 }}>
      <span style={{ width: 46, height: 46, flex: "0 0 46px", borderRadius: 12, background: "#fff", display: "inline-flex", alignItems: "center", justifyContent: "center", color: "var(--ov-ink)" }}>
        <KindIcon kind={deviceIcon(device)} />
      </span>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 8, minWidth: 0 }}>
          <span data-testid="device-name" style={{ fontSize: 15.5, fontWeight: 700, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
            {name}
          </span>
          {isThis && <ThisDeviceMark />}
        </div>
        {detail && <div style={{ marginTop: 3, fontSize: 13, color: "var(--ov-muted)", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>{detail}</div>}
      </div>
      <span style={{ flex: "0 0 auto", display: "inline-flex", alignItems: "center", gap: 7, fontSize: 13, color: "var(--ov-text-2)" }}>
        <span aria-hidden="true" style={{ width: 7, height: 7, borderRadius: 999, background: online ? "#4a9d5b" : "#c9c1b4" }} />
        <span data-testid="device-seen">{fill(t(seen.key), { n: seen.n ?? "" })}</span>
      </span>
    </li>
  );
}

export function DevicesScreen() {
  const t = useT();
  const devices = useDeviceStore((state) => state.devices);
  const thisDeviceId = useDeviceStore((state) => state.thisDeviceId);
  const loaded = useDeviceStore((state) => state.loaded);
  const refresh = useDeviceStore((state) => state.refreshAfterRunning);

  // Opening the screen lists afresh, even when a refresh started before it is still running.
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const now = Date.now();
  return (
    <main className="ov-scroll ov-fade" data-screen="devices" style={mainArea}>
      <div style={{ maxWidth: 1120, margin: "0 auto" }}>
        <h1 style={{ margin: 0, fontFamily: "var(--font-serif)", fontSize: 32, fontWeight: 600 }}>{t("devices.title")}</h1>
        <p style={{ margin: "4px 0 24px", fontSize: 15, color: "var(--ov-muted)" }}>{t("devices.subtitle")}</p>
        {!loaded ? (
          <p role="status" style={{ textAlign: "center", color: "var(--ov-muted)", padding: "30px 0" }}>{t("devices.loading")}</p>
        ) : devices.length === 0 ? (
          <p data-testid="devices-none" style={{ border: "1.5px dashed #d9d1c3", borderRadius: 16, padding: 24, color: "var(--ov-text-2)", fontSize: 14, margin: 0 }}>
            {t("devices.none")}
          </p>
        ) : (
          <ul style={{ listStyle: "none", margin: 0, padding: 0, display: "flex", flexDirection: "column", gap: 10 }}>
            {devices.map((device, index) => (
              <DeviceRow key={deviceKey(device, index)} device={device} thisDeviceId={thisDeviceId} now={now} />
            ))}
          </ul>
        )}
        <div style={{ ...card, marginTop: 18, display: "flex", alignItems: "center", gap: 16, flexWrap: "wrap" }}>
          <div style={{ flex: "1 1 260px", minWidth: 0 }}>
            <div style={{ fontSize: 15.5, fontWeight: 700 }}>{t("devices.add_title")}</div>
            <div style={{ marginTop: 3, fontSize: 13.5, color: "var(--ov-text-2)" }}>{t("devices.add_body")}</div>
          </div>
          <button type="button" className="ov-btn" onClick={() => void openExternal(DOWNLOAD_URL)} style={{ border: 0, borderRadius: 999, background: "#A42B1B", color: "#fff", fontSize: 14, fontWeight: 600, padding: "10px 20px", cursor: "pointer" }}>
            {t("devices.download")}
          </button>
        </div>
        <p style={{ marginTop: 18, fontSize: 13, color: "var(--ov-muted)" }}>{t("devices.remove_hint")}</p>
      </div>
    </main>
  );
}
