// The account's devices for a focus invitation, read from `device_list`. The shared device store of the
// Devices screen replaces this read once that screen lands; a failed read keeps the last list.
import { invokeCommand, isDesktop } from "../bridge";
import type { DeviceRecord } from "./startRequest";

export interface DeviceListState {
  devices: DeviceRecord[];
  max: number | null;
  thisDeviceId: string | null;
}

export const NO_DEVICES: DeviceListState = { devices: [], max: null, thisDeviceId: null };

export async function loadDevices(previous: DeviceListState): Promise<DeviceListState> {
  if (!isDesktop) return previous;
  try {
    const raw = (await invokeCommand<Record<string, unknown> | null>("device_list")) ?? {};
    const devices = Array.isArray(raw.devices)
      ? (raw.devices.filter((device) => typeof device === "object" && device !== null) as DeviceRecord[])
      : [];
    return {
      devices,
      max: typeof raw.max === "number" ? raw.max : null,
      thisDeviceId: typeof raw.this_device_id === "string" ? raw.this_device_id : null,
    };
  } catch {
    return previous;
  }
}

/** Desktop, phone or tablet: the record's kind, else read from its platform. */
export function deviceKind(device: DeviceRecord): "desktop" | "phone" | "tablet" {
  if (device.kind === "desktop" || device.kind === "phone" || device.kind === "tablet") return device.kind;
  const platform = typeof device.platform === "string" ? device.platform.toLowerCase() : "";
  if (platform === "ipados" || platform === "tablet") return "tablet";
  if (platform === "android" || platform === "ios" || platform === "phone") return "phone";
  return "desktop";
}
