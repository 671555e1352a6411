// The onboarding answers and the account bookkeeping around them, kept in local storage under
// "orvane.onboarding.v2" as {"state": {...}, "version": 0}. The gate reads `submitted`, `unverifiedUserId`
// and `ownerUserId`; the account and verification steps mark and clear the unverified account.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { readStorage, removeStorage, STORAGE_KEYS, writeStorage } from "../storage";

export interface OnboardingAnswers {
  displayName: string;
  age: number | null;
  profile: string | null;
  university: string | null;
  universityRorId: string | null;
  selfReportedDailyHours: number;
}

export interface OnboardingData {
  ownerUserId: string | null;
  answers: OnboardingAnswers;
  startedAt: number | null;
  submissionId: string | null;
  submitted: boolean;
  pendingPush: boolean;
  nextRetryAt: number;
  retryBlocked: boolean;
  unverifiedUserId: string | null;
}

export interface OnboardingSnapshot {
  answers: OnboardingAnswers;
  startedAt: number | null;
  submissionId: string | null;
}

interface OnboardingActions {
  bindOwner(userId: string): void;
  begin(): void;
  patch(answers: Partial<OnboardingAnswers>): void;
  markPending(): void;
  markSubmitted(): void;
  deferRetry(seconds?: number): void;
  blockRetry(): void;
  markUnverified(userId: string): void;
  clearUnverified(): void;
  snapshot(): OnboardingSnapshot;
  restore(snapshot: OnboardingSnapshot): void;
  reset(): void;
}

export type OnboardingState = OnboardingData & OnboardingActions;

export function defaultAnswers(): OnboardingAnswers {
  return {
    displayName: "",
    age: null,
    profile: null,
    university: null,
    universityRorId: null,
    selfReportedDailyHours: 6,
  };
}

function initialData(): OnboardingData {
  return {
    ownerUserId: null,
    answers: defaultAnswers(),
    startedAt: null,
    submissionId: null,
    submitted: false,
    pendingPush: false,
    nextRetryAt: 0,
    retryBlocked: false,
    unverifiedUserId: null,
  };
}

export function newUuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const hex = (n: number): string => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  const variant = "89ab"[Math.floor(Math.random() * 4)];
  return `${hex(8)}-${hex(4)}-4${hex(3)}-${variant}${hex(3)}-${hex(12)}`;
}

/** Moves the first version's two fields over once; storage errors are ignored. */
export function migrateOnboardingStorage(): void {
  const legacy = readStorage(STORAGE_KEYS.onboardingV1);
  if (legacy === null) return;
  removeStorage(STORAGE_KEYS.onboardingV1);
  if (readStorage(STORAGE_KEYS.onboarding) !== null) return;
  let state: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(legacy);
    const inner = (parsed as { state?: unknown } | null)?.state ?? parsed;
    if (typeof inner === "object" && inner !== null) state = inner as Record<string, unknown>;
  } catch {
    // An unreadable legacy value carries nothing over.
  }
  const migrated = {
    state: {
      submitted: state.submitted === true,
      unverifiedUserId: typeof state.unverifiedUserId === "string" ? state.unverifiedUserId : null,
    },
    version: 0,
  };
  writeStorage(STORAGE_KEYS.onboarding, JSON.stringify(migrated));
}

// A storage whose failures read as absent and whose failed writes are ignored.
const quietStorage = {
  getItem: (name: string) => readStorage(name),
  setItem: (name: string, value: string) => writeStorage(name, value),
  removeItem: (name: string) => removeStorage(name),
};

migrateOnboardingStorage();

export const useOnboardingStore = create<OnboardingState>()(
  persist(
    (set, get) => ({
      ...initialData(),
      bindOwner: (userId) => set({ ownerUserId: userId }),
      begin: () => {
        const { startedAt, submissionId } = get();
        if (startedAt !== null && submissionId !== null) return;
        set({
          startedAt: Date.now(),
          submissionId: newUuid(),
          submitted: false,
          pendingPush: false,
          retryBlocked: false,
          nextRetryAt: 0,
        });
      },
      patch: (answers) => set({ answers: { ...get().answers, ...answers } }),
      markPending: () => set({ pendingPush: true, retryBlocked: false, nextRetryAt: 0 }),
      markSubmitted: () => set({ submitted: true, pendingPush: false }),
      deferRetry: (seconds) => {
        const wait = Math.min(86_400, Math.max(60, typeof seconds === "number" && Number.isFinite(seconds) ? seconds : 60));
        set({ nextRetryAt: Date.now() + wait * 1000 });
      },
      blockRetry: () => set({ retryBlocked: true }),
      markUnverified: (userId) => set({ unverifiedUserId: userId }),
      clearUnverified: () => set({ unverifiedUserId: null }),
      snapshot: () => {
        const { answers, startedAt, submissionId } = get();
        return { answers: { ...answers }, startedAt, submissionId };
      },
      restore: (snapshot) =>
        set({
          answers: { ...snapshot.answers },
          startedAt: snapshot.startedAt,
          submissionId: snapshot.submissionId,
          submitted: false,
          pendingPush: false,
          retryBlocked: false,
          nextRetryAt: 0,
        }),
      reset: () => set(initialData()),
    }),
    {
      name: STORAGE_KEYS.onboarding,
      version: 0,
      storage: createJSONStorage(() => quietStorage),
      partialize: (state): OnboardingData => ({
        ownerUserId: state.ownerUserId,
        answers: state.answers,
        startedAt: state.startedAt,
        submissionId: state.submissionId,
        submitted: state.submitted,
        pendingPush: state.pendingPush,
        nextRetryAt: state.nextRetryAt,
        retryBlocked: state.retryBlocked,
        unverifiedUserId: state.unverifiedUserId,
      }),
    },
  ),
);

export const onboardingStore = useOnboardingStore;
