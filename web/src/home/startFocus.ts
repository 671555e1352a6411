// The one place that turns a start request into the backend's `StartSessionInput` and starts the session.
import { getAuthStatus, isDesktop, scopeFromStatus, startSession } from "../bridge";
import type { FocusStartRequest } from "../start/startRequest";

export interface StartSessionInput {
  name: string;
  total_seconds: number;
  executables: string[];
  sites: string[];
  hard_lock: boolean;
  breaks_on: boolean;
  break_len_seconds: number;
  break_every_seconds: number;
  invite_device_ids: string[];
}

const secondsOf = (minutes: number | undefined): number => Math.max(0, Math.round((minutes ?? 0) * 60));

export function startSessionInput(request: FocusStartRequest): StartSessionInput {
  return {
    name: request.name,
    total_seconds: Math.max(60, Math.round(request.totalMin * 60)),
    executables: [...(request.appIds ?? [])],
    sites: [...(request.sites ?? [])],
    hard_lock: request.hardLock,
    breaks_on: request.breaksOn,
    break_len_seconds: secondsOf(request.blen),
    break_every_seconds: secondsOf(request.bevery),
    invite_device_ids: [...(request.targetDeviceIds ?? [])],
  };
}

/**
 * Starts the session with a scope drawn from a fresh account status. Every failure ends in silence: the
 * sessions the engine then reports are what the user sees. True when the session started.
 */
export async function startFocusSession(request: FocusStartRequest): Promise<boolean> {
  if (!isDesktop) return false;
  try {
    const scope = scopeFromStatus(await getAuthStatus());
    await startSession(startSessionInput(request), scope);
    return true;
  } catch {
    return false;
  }
}
