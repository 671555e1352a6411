// The three device commands as the screens call them; the browser preview calls none.
import { invokeCommand, isDesktop } from "../bridge";

export interface DeviceRecord {
  deviceId?: string;
  id?: string;
  name?: string;
  kind?: string;
  platform?: string;
  lastSeenAt?: string;
  model?: string;
  osVersion?: string;
  [field: string]: unknown;
}

export interface DeviceListing {
  devices: DeviceRecord[];
  max: number | null;
  thisDeviceId: string | null;
}

export async function registerThisDevice(): Promise<void> {
  if (!isDesktop) return;
  await invokeCommand("register_device_cmd").catch(() => undefined);
}

/** True when this computer was removed from the account. */
export async function unpairThisDevice(): Promise<boolean> {
  if (!isDesktop) return false;
  try {
    await invokeCommand("unpair_device");
    return true;
  } catch {
    return false;
  }
}

/** The account's devices; null when the list could not be read. */
export async function listDevices(): Promise<DeviceListing | null> {
  if (!isDesktop) return null;
  try {
    const raw = (await invokeCommand<Record<string, unknown> | null>("device_list")) ?? {};
    return {
      devices: Array.isArray(raw.devices) ? (raw.devices as DeviceRecord[]) : [],
      max: typeof raw.max === "number" ? raw.max : null,
      thisDeviceId: typeof raw.this_device_id === "string" ? raw.this_device_id : null,
    };
  } catch {
    return null;
  }
}
