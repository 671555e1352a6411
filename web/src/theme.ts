import { readStorage, STORAGE_KEYS } from "./storage";

export type Theme = "light" | "dark";

export function readStoredTheme(): Theme {
  return readStorage(STORAGE_KEYS.theme) === "dark" ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
}
