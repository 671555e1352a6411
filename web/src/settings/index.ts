// The user's settings: the record, the Settings dialog and the sign-out confirmation.
export { captureAccelerator, DEFAULT_SETTINGS, loadSettings, normalizeSettings, saveSettings } from "./record";
export type { Settings, ShortcutKey } from "./record";
export { SettingsDialog, settingsSaved } from "./SettingsDialog";
export { updateBadge, updateErrorKey, updateNotice } from "./updateStatus";
export { SignOutDialog } from "./SignOutDialog";
