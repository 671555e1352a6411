// The three famous session presets, stored as the preset list when nothing is stored yet.

export interface SessionPreset {
  category: string;
  title: string;
  duration: string;
  startMin?: number;
  endMin?: number;
  tagBg: string;
  tagFg: string;
  catKey: string;
  hardLock?: boolean;
  devices?: { desktop: boolean; phone: boolean; tablet: boolean };
  [field: string]: unknown;
}

const DESKTOP_ONLY = { desktop: true, phone: false, tablet: false };

export const FAMOUS_PRESETS: ReadonlyArray<SessionPreset> = [
  { category: "Morning", title: "Morning Routine", duration: "8h–12h", startMin: 480, endMin: 720, tagBg: "#fdeecd", tagFg: "#7d5f2c", catKey: "morning", hardLock: true, devices: DESKTOP_ONLY },
  { category: "Deep Work", title: "Afternoon Focus", duration: "16h–20h", startMin: 960, endMin: 1200, tagBg: "#ddefdc", tagFg: "#3c684f", catKey: "deepwork", hardLock: true, devices: DESKTOP_ONLY },
  { category: "All day", title: "All-Day Lock", duration: "All day", startMin: 0, endMin: 1440, tagBg: "#ede3f0", tagFg: "#66506c", catKey: "allday", hardLock: true, devices: DESKTOP_ONLY },
];

export function famousPresets(): SessionPreset[] {
  return FAMOUS_PRESETS.map((preset) => ({ ...preset, devices: { ...DESKTOP_ONLY } }));
}
