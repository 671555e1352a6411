// Blocklist identifiers and the counting of what a blocklist or preset blocks.

export interface TargetHolder {
  appIds?: unknown;
  sites?: unknown;
}

const length = (value: unknown) => (Array.isArray(value) ? value.length : 0);

/** "bl_" and 8 lower-case base-36 characters. */
export function newBlocklistId(): string {
  let digits = "";
  // A random number can write fewer than 8 digits after "0."; draw again until it has enough.
  while (digits.length < 8) digits = Math.random().toString(36).slice(2);
  return `bl_${digits.slice(0, 8)}`;
}

/** Gives every record without an `id` a new one; `changed` tells whether any did. */
export function assignMissingIds<T extends { id?: unknown }>(list: T[]): { list: T[]; changed: boolean } {
  let changed = false;
  const result = list.map((item) => {
    if (item.id) return item;
    changed = true;
    return { ...item, id: newBlocklistId() };
  });
  return { list: result, changed };
}

export function targetCount(holder: TargetHolder | null | undefined): number {
  return holder ? length(holder.appIds) + length(holder.sites) : 0;
}

export function hasTargets(holder: TargetHolder | null | undefined): boolean {
  return targetCount(holder) > 0;
}

export function withTargets<T extends TargetHolder>(list: T[]): T[] {
  return list.filter(hasTargets);
}

/** True when the window covers the whole day (a missing minute counts 0). */
export function isAllDay(startMinute?: number | null, endMinute?: number | null): boolean {
  return (startMinute ?? 0) <= 0 && (endMinute ?? 0) >= 1440;
}
