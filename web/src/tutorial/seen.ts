// Whether a page's tutorial was shown: "1" under "orvane.tuto.{page}.v1". A storage that cannot be read
// counts as seen, so a broken storage never opens a tutorial by itself; a failing write is ignored.
import { tutorialKey, writeStorage } from "../storage";

export function tutorialSeen(page: string): boolean {
  try {
    return window.localStorage.getItem(tutorialKey(page)) === "1";
  } catch {
    return true;
  }
}

export function markTutorialSeen(page: string): void {
  writeStorage(tutorialKey(page), "1");
}
