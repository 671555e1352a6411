// The backend writes notifications, the tray menu and the window's countdown title itself: it learns the
// interface language once the page has started and at every change. Until the user picks a language, the
// interface speaks the desktop's.
import { useEffect } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { readStorage, STORAGE_KEYS } from "../storage";
import { getLanguage, onLanguageChange, setLanguage } from "./index";

function share(): void {
  invokeCommand("set_interface_language", { language: getLanguage() }).catch(() => undefined);
}

/** Tells the backend the language now and after every change, for as long as the calling component lives
 * (in the desktop shell only). The root calls it, so the account status is asked for first. */
export function useLanguageSharedWithBackend(): void {
  useEffect(() => {
    if (!isDesktop) return;
    share();
    return onLanguageChange(share);
  }, []);
}

/** With no language chosen yet, takes the desktop session's (LANG, LC_MESSAGES) for this run, unstored: a later
 * change of the desktop's language is followed until the user picks one. Failures leave the language as it is. */
export async function adoptDesktopLanguage(): Promise<void> {
  if (!isDesktop || readStorage(STORAGE_KEYS.lang) !== null) return;
  try {
    const answer = await invokeCommand<unknown>("desktop_language");
    if ((answer === "fr" || answer === "en") && readStorage(STORAGE_KEYS.lang) === null) setLanguage(answer, false);
  } catch {
    // An older backend without the command: the interface stays in English.
  }
}
