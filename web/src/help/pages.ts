// The help and tutorial pages that ship inside the application (web/public/help, web/public/tutorials), opened
// in a frame of the window. They take the interface's language and the theme they are drawn in.
import { getLanguage, type Language } from "../i18n";
import { loadTheme, type Theme } from "../theme";

/** The theme a framed page draws itself in: the dark theme only inside the signed-in layout (the screens
 * before sign-in stay light), where the frame is spared the layout's inverting filter. */
export function framedPageTheme(): Theme {
  return loadTheme() === "dark" && document.querySelector(".app-root") !== null ? "dark" : "light";
}

export function helpAddress(language: Language = getLanguage(), theme: Theme = framedPageTheme()): string {
  return `help/${language}.html?theme=${theme}`;
}

export function tutorialAddress(page: string, language: Language = getLanguage(), theme: Theme = framedPageTheme()): string {
  return `tutorials/${encodeURIComponent(page)}.html?lang=${language}&theme=${theme}`;
}

/** What a framed page may do: run its own small script, nothing else (no bridge, no storage, no navigation
 * of the window). */
export const FRAMED_PAGE_SANDBOX = "allow-scripts";
