// The backend writes notifications, the tray menu and the window's countdown title itself: it learns the
// interface language once the page has started and at every change.
import { useEffect } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { getLanguage, onLanguageChange } from "./index";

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
