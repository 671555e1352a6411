// Blocklists: the new-blocklist wizard, the app picker and its cache, the site rule and the stored record.
export { BlocklistWizard, type BlocklistWizardProps, type BlocklistWizardResult } from "./BlocklistWizard";
export { AppPicker, type AppPickerProps } from "./AppPicker";
export {
  buildBlocklist,
  isUsableBlocklist,
  countText,
  countLabel,
  countsLabel,
  colorPair,
  colorKeyOf,
  recordAppChip,
  recordSiteChip,
  BLOCKLIST_COLORS,
  type Blocklist,
  type BlocklistDraft,
  type RecordChip,
} from "./blocklist";
export { checkSite, normalizeSite, readSiteList, splitSiteList, INFRA_DOMAINS, MAX_SESSION_SITES, type SiteCheck, type SiteErrorKey } from "./siteRule";
export { useSiteField, type SiteField, type SiteNotice } from "./useSiteField";
export { SiteFieldNotice, SiteLimitNotice } from "./SiteNotices";
export {
  loadInstalledApps,
  useInstalledApps,
  installedAppsSnapshot,
  pickExecutable,
  appFromExecutable,
  toAppView,
  initials,
  DEFAULT_DEVICE_NAME,
  type InstalledApp,
  type InstalledAppView,
  type InstalledAppCache,
} from "./installedApps";
export { COMMON_SITES, SITE_CATEGORIES, type NamedSite, type SiteCategory } from "./siteTables";
