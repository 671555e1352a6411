// The account's devices as the page knows them: one store per page, filled by `refresh`, emptied by `reset`
// (every gate load, every sign-out, and an account change seen during a refresh).
import { create } from "zustand";
import { getAuthStatus, scopeFromStatus, type AuthScope } from "../bridge";
import { listDevices, type DeviceListing, type DeviceRecord } from "./bindings";

export interface DeviceState {
  devices: DeviceRecord[];
  max: number | null;
  thisDeviceId: string | null;
  loaded: boolean;
  loading: boolean;
  resets: number;
  reset: () => void;
  refresh: () => Promise<void>;
  refreshAfterRunning: () => Promise<void>;
}

const EMPTY = { devices: [], max: null, thisDeviceId: null, loaded: false, loading: false };

async function currentScope(): Promise<AuthScope> {
  return scopeFromStatus(await getAuthStatus());
}

export const useDeviceStore = create<DeviceState>((set, get) => ({
  ...EMPTY,
  resets: 0,
  reset: () => set((state) => ({ ...EMPTY, resets: state.resets + 1 })),
  refresh: async () => {
    const resets = get().resets;
    if (get().loading) return;
    set({ loading: true });
    const finish = (listing: DeviceListing | null) => {
      if (listing) set({ devices: listing.devices, max: listing.max, thisDeviceId: listing.thisDeviceId });
      set({ loaded: true, loading: false });
    };
    try {
      const before = await currentScope();
      const listing = await listDevices();
      const after = await getAuthStatus();
      if (get().resets !== resets) return;
      if (after.userId !== before.userId || after.generation !== before.generation || !after.authenticated) {
        get().reset();
        return;
      }
      finish(listing);
    } catch {
      if (get().resets !== resets) return;
      finish(null);
    }
  },
  // A refresh that must see the list as it is now (this computer just registered, the screen just opened): one
  // already running may have listed before, so this one waits for it to end and lists again.
  refreshAfterRunning: async () => {
    if (get().loading) {
      await new Promise<void>((resolve) => {
        const stop = useDeviceStore.subscribe((state) => {
          if (state.loading) return;
          stop();
          resolve();
        });
      });
    }
    await get().refresh();
  },
}));

export const deviceStore = useDeviceStore;

/** 6 minutes: a device seen more recently is online. */
export const ONLINE_WINDOW_MS = 360_000;

export type DeviceKind = "desktop" | "phone" | "tablet";

export function deviceKind(device: DeviceRecord): DeviceKind {
  if (device.kind === "desktop" || device.kind === "phone" || device.kind === "tablet") return device.kind;
  const platform = typeof device.platform === "string" ? device.platform.toLowerCase() : "";
  if (platform === "ipados" || platform === "tablet") return "tablet";
  if (platform === "android" || platform === "ios" || platform === "phone") return "phone";
  return "desktop";
}

export type DeviceIcon = DeviceKind | "linux";

/** The row's icon: a Linux computer has its own, any other device its kind's. */
export function deviceIcon(device: DeviceRecord): DeviceIcon {
  const kind = deviceKind(device);
  const platform = typeof device.platform === "string" ? device.platform.toLowerCase() : "";
  return kind === "desktop" && platform === "linux" ? "linux" : kind;
}

function seenAt(device: DeviceRecord): number | null {
  if (typeof device.lastSeenAt !== "string") return null;
  const at = Date.parse(device.lastSeenAt);
  return Number.isNaN(at) ? null : at;
}

export function isOnline(device: DeviceRecord, now: number): boolean {
  const at = seenAt(device);
  return at !== null && now - at < ONLINE_WINDOW_MS;
}

/** The last-seen text as a key and its number. */
export function lastSeen(device: DeviceRecord, now: number): { key: string; n?: number } {
  const at = seenAt(device);
  if (at === null) return { key: "devices.never_seen" };
  const ago = now - at;
  if (ago < ONLINE_WINDOW_MS) return { key: "devices.active_now" };
  const minutes = Math.floor(ago / 60_000);
  if (minutes < 60) return { key: "devices.seen_min", n: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: "devices.seen_hour", n: hours };
  const days = Math.floor(hours / 24);
  return days === 1 ? { key: "devices.seen_yesterday" } : { key: "devices.seen_days", n: days };
}

/** The model and the system, each when known; a model that only repeats the device's name (what a computer
 * without a firmware model sends) is left out. */
export function detailLine(device: DeviceRecord): string {
  const same = (a: string, b: unknown) => typeof b === "string" && a.trim().toLowerCase() === b.trim().toLowerCase();
  return [device.model, device.osVersion]
    .filter((value): value is string => typeof value === "string" && value.trim() !== "")
    .filter((value, index) => index > 0 || !same(value, device.name))
    .join(" · ");
}

export function deviceKey(device: DeviceRecord, index: number): string {
  return device.deviceId ?? device.id ?? `device-${index}`;
}
