// Installed applications as the pickers show them, and the page-wide cache of the list and the device name.
import { useEffect, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";

/** An application as the desktop application reports it. */
export interface InstalledApp {
  id: string;
  name: string;
  path?: string | null;
  icon?: string | null;
}

/** An application as the pickers draw it. */
export interface InstalledAppView {
  id: string;
  name: string;
  icon: string;
  token: string;
  bg: string;
  fg: string;
}

export interface InstalledAppCache {
  apps: InstalledAppView[] | null;
  live: boolean;
  deviceName: string;
}

/** The device name while none is known; the screens then say "this computer" in the interface's language. */
export const DEFAULT_DEVICE_NAME = "";
/** The backend's name for a computer that has none: read as none, so that it shows in the interface's language. */
const UNNAMED_DEVICE = "This computer";

export const APP_PALETTE: ReadonlyArray<[string, string]> = [
  ["#dce8f3", "#44597f"],
  ["#fbe4e0", "#75534c"],
  ["#ddefdc", "#3c684f"],
  ["#ede3f0", "#66506c"],
  ["#ece7df", "#60584f"],
  ["#f9dfc7", "#714c35"],
  ["#e1e5f4", "#4d5482"],
  ["#f4e7d6", "#715731"],
  ["#dbe2ea", "#46525f"],
  ["#e7e1d9", "#3a352d"],
];

// A window frame with a title-bar line and two dots, for applications without an icon of their own.
export const DEFAULT_APP_ICON =
  "data:image/svg+xml;utf8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#8a8175" stroke-width="1.6">' +
      '<rect x="3" y="4" width="18" height="16" rx="2.5"/><line x1="3" y1="9" x2="21" y2="9"/>' +
      '<circle cx="6" cy="6.5" r="0.6" fill="#8a8175"/><circle cx="8.5" cy="6.5" r="0.6" fill="#8a8175"/></svg>',
  );

/** The absolute value of the 32-bit signed h = h * 31 + c over the UTF-16 units. */
export function idHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h);
}

export function initials(name: string): string {
  const words = name.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (words[0]!.charAt(0) + words[1]!.charAt(0)).toUpperCase();
  if (words.length === 1) return words[0]!.charAt(0).toUpperCase() + words[0]!.charAt(1).toLowerCase();
  return "?";
}

function paletteFor(id: string): { bg: string; fg: string } {
  const [bg, fg] = APP_PALETTE[idHash(id) % APP_PALETTE.length]!;
  return { bg, fg };
}

export function toAppView(app: InstalledApp): InstalledAppView {
  return { id: app.id, name: app.name, icon: app.icon || DEFAULT_APP_ICON, token: initials(app.name), ...paletteFor(app.id) };
}

/** A record for an executable name with no installed record: "my_tool-x.EXE" shows as "My Tool X". */
export function appFromExecutable(id: string): InstalledAppView {
  const name =
    id
      .replace(/\.exe$/i, "")
      .split(/[-_]+/)
      .join(" ")
      .split(/\s+/)
      .filter(Boolean)
      .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
      .join(" ") || id;
  return { id, name, icon: DEFAULT_APP_ICON, token: initials(name), ...paletteFor(id) };
}

function isInstalledApp(value: unknown): value is InstalledApp {
  const app = value as InstalledApp | null;
  return typeof app === "object" && app !== null && typeof app.id === "string" && typeof app.name === "string";
}

const UNAVAILABLE: InstalledAppCache = { apps: null, live: false, deviceName: DEFAULT_DEVICE_NAME };

let cached: InstalledAppCache | null = null;
let loading: Promise<InstalledAppCache> | null = null;
const listeners = new Set<(cache: InstalledAppCache) => void>();

async function fetchInstalledApps(): Promise<InstalledAppCache> {
  const name = invokeCommand<unknown>("get_device_name").then(
    (value) => (typeof value === "string" && value && value !== UNNAMED_DEVICE ? value : DEFAULT_DEVICE_NAME),
    () => DEFAULT_DEVICE_NAME,
  );
  try {
    const [list, deviceName] = await Promise.all([invokeCommand<unknown>("list_installed_apps"), name]);
    const apps = Array.isArray(list) ? list.filter(isInstalledApp).map(toAppView) : [];
    return { apps, live: true, deviceName };
  } catch {
    return { ...UNAVAILABLE };
  }
}

/** The list and device name, loaded once for the life of the page; a failure is kept, not retried. */
export function loadInstalledApps(): Promise<InstalledAppCache> {
  if (cached) return Promise.resolve(cached);
  if (!isDesktop) {
    cached = { ...UNAVAILABLE };
    return Promise.resolve(cached);
  }
  loading ??= fetchInstalledApps().then((result) => {
    cached = result;
    for (const listener of [...listeners]) listener(result);
    return result;
  });
  return loading;
}

export function installedAppsSnapshot(): InstalledAppCache | null {
  return cached;
}

export function useInstalledApps(enabled: boolean): InstalledAppCache & { loading: boolean } {
  const [cache, setCache] = useState<InstalledAppCache | null>(cached);
  useEffect(() => {
    listeners.add(setCache);
    if (cached) setCache(cached);
    else if (enabled) void loadInstalledApps().then(setCache);
    return () => {
      listeners.delete(setCache);
    };
  }, [enabled]);
  const current = cache ?? UNAVAILABLE;
  return { ...current, loading: isDesktop && cache === null };
}

/** The desktop's executable chooser; null outside the desktop shell, on cancel and on failure. */
export async function pickExecutable(): Promise<InstalledAppView | null> {
  if (!isDesktop) return null;
  try {
    const picked = await invokeCommand<unknown>("pick_exe_file");
    return isInstalledApp(picked) ? toAppView(picked) : null;
  } catch {
    return null;
  }
}
