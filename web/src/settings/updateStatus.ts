// How the Settings dialog reads an update status: a build that cannot update says so in place of a badge, and a
// failure shows as a sentence of the interface's language (the backend's own text goes to its log).
import { UPDATES_UNAVAILABLE, updateErrorText, type UpdateStatus } from "../bridge";

/** The line shown instead of the badge and the check button: this build has no updater to ask, or its
 * updates are not set up (a build without an update key); none for a build that updates. */
export function updateNotice(status: UpdateStatus | null): "settings.updates_unavailable" | "settings.updates_not_set_up" | null {
  if (status?.stage === "not_set_up") return "settings.updates_not_set_up";
  if (!status || status.stage !== "error" || typeof status.error !== "string") return null;
  return status.error === UPDATES_UNAVAILABLE || /^Command \S+ not found$/.test(status.error) ? "settings.updates_unavailable" : null;
}

/** The start of the failure the blocker service answers when the package installer ran and failed. */
const INSTALLER_FAILED = "installer failed: ";

/** Whether the update status says that the update was installed and the installer failed. */
export function installFailed(status: UpdateStatus | null): boolean {
  return status?.stage === "error" && typeof status.error === "string" && status.error.startsWith(INSTALLER_FAILED);
}

/** The installer's own words after a failed installation (the translated line says that it failed). */
export function installerWords(status: UpdateStatus | null): string {
  return installFailed(status) ? status!.error!.slice(INSTALLER_FAILED.length) : "";
}

interface Badge {
  key: string;
  colour: string;
  background: string;
}

export function updateBadge(status: UpdateStatus | null, checking: boolean): Badge {
  const stage = status?.stage;
  if (checking || stage === "checking") return { key: "settings.checking", colour: "#6b5f1f", background: "#f2ecd6" };
  if (stage === "downloading" || stage === "installing") return { key: "settings.updating", colour: "#6b4a30", background: "#efe1d6" };
  if (stage === "available") return { key: "settings.updateavail", colour: "#6b4a30", background: "#efe1d6" };
  if (stage === "error") return { key: installFailed(status) ? "settings.installfailed" : "settings.checkfailed", colour: "#7a3f3f", background: "#efdcdc" };
  return { key: "settings.uptodate", colour: "#2f6b4a", background: "#ddefdc" };
}

/** The sentence for a failed check, download or installation, chosen from the backend's text. */
export function updateErrorKey(error: string): string {
  const text = updateErrorText(error).toLowerCase();
  if (/download|verify|signature|signed version|debian package/.test(text)) return "settings.update_err.download";
  if (/install|pkexec|hand-over|service/.test(text)) return "settings.update_err.install";
  return "settings.update_err.check";
}
