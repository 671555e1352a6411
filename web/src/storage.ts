// Every key the front end keeps in the web view's local storage. Access never throws: a storage that
// fails reads as absent, and a failed write or removal is ignored.

export const STORAGE_KEYS = {
  lang: "orvane.lang.v1",
  theme: "orvane.theme.v1",
  onboarding: "orvane.onboarding.v2",
  onboardingV1: "orvane.onboarding.v1",
  onboardingResume: "orvane.onboarding.resume.v1",
  funnelTrack: "orvane.funneltrack.v1",
  settings: "orvane.settings.v1",
  blocklists: "orvane.blocklists.v1",
  sessions: "orvane.sessions.v1",
  schedules: "orvane.schedules.v1",
  focusSounds: "orvane_focus_sounds_v2",
  legacyProtectionList: "ov.protection.list.v1",
} as const;

export function tutorialKey(page: string): string {
  return `orvane.tuto.${page}.v1`;
}

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the value lives only for this page.
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing to do: an unreadable storage holds nothing we could remove.
  }
}
