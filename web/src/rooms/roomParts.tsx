// Small pieces the study room's cards share: a status notice and the line that sums a room up.
import type { ReactNode } from "react";
import { translatePlural } from "../i18n";

export function Notice({ children }: { children: ReactNode }) {
  return (
    <div className="sr-notice" role="status">
      {children}
    </div>
  );
}

// The people shown as `people` ("3", or "2/4" of a capacity), the noun agreeing with `count`.
export function roomLine(t: (key: string) => string, minutes: number, hardLock: boolean, people: string, count: number): string {
  return `${minutes}${t("rooms.minutes_sep")}${hardLock ? t("rooms.hard_lock") : t("rooms.flexible")} · ${people}${translatePlural("rooms.people", count)}`;
}
