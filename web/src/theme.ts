import { readStorage, STORAGE_KEYS, writeStorage } from "./storage";

export type Theme = "light" | "dark";

/** "dark" only for exactly "dark" in storage; anything else, or a failing storage, is light. */
export function loadTheme(): Theme {
  return readStorage(STORAGE_KEYS.theme) === "dark" ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
}

export function saveTheme(theme: Theme): void {
  writeStorage(STORAGE_KEYS.theme, theme);
  applyTheme(theme);
}
