// Hands the onboarding answers to the account service: once when the account step is left, then in the
// background for the signed-in account until the service accepted them or refused them for good.
import { codeError, getAuthStatus, invokeCommand, isDesktop, scopeFromStatus, type AuthScope } from "../bridge";
import { projection, type OnboardingProjection } from "./projection";
import { isRegistryId } from "./institutions/search";
import { onboardingStore, type OnboardingAnswers } from "./store";

export const FUNNEL_VERSION = "desktop_v2";

export interface SubmissionBody {
  clientSubmissionId: string;
  funnelVersion: string;
  displayName?: string;
  age?: number;
  profile?: string;
  university: string | null;
  universityRorId: string | null;
  selfReportedDailyHours: number;
  locale: string;
  startedAt?: string;
  clientProjection: OnboardingProjection;
}

export type SubmitOutcome =
  | { kind: "accepted"; record: unknown }
  | { kind: "offline" }
  | { kind: "ageRefused"; minAge: number }
  | { kind: "error"; message: string; permanent: boolean; retryAfterSeconds: number | null };

export function browserLocale(): string {
  return typeof navigator !== "undefined" && navigator.language ? navigator.language : "en";
}

/** The submission body, keys in the order the service documents; blank or missing answers left out. */
export function submissionBody(answers: OnboardingAnswers, submissionId: string, startedAt: number | null): SubmissionBody {
  const name = answers.displayName.trim();
  return {
    clientSubmissionId: submissionId,
    funnelVersion: FUNNEL_VERSION,
    ...(name ? { displayName: name } : {}),
    ...(answers.age !== null ? { age: answers.age } : {}),
    ...(answers.profile !== null ? { profile: answers.profile } : {}),
    university: answers.university,
    universityRorId: answers.university && isRegistryId(answers.universityRorId) ? answers.universityRorId : null,
    selfReportedDailyHours: answers.selfReportedDailyHours,
    locale: browserLocale(),
    ...(startedAt !== null ? { startedAt: new Date(startedAt).toISOString() } : {}),
    clientProjection: projection(answers.selfReportedDailyHours),
  };
}

// The text of a failure: a command's rejection is its raw text, our own failures are errors with a code.
function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function numberOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function fromReply(reply: unknown): SubmitOutcome {
  const outcome = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
  switch (outcome.kind) {
    case "ok":
      return { kind: "accepted", record: outcome.record };
    case "offline":
      return { kind: "offline" };
    case "ageBelowMinimum":
      return { kind: "ageRefused", minAge: numberOrNull(outcome.minAge) ?? 16 };
    default:
      return {
        kind: "error",
        message: typeof outcome.message === "string" ? outcome.message : "",
        permanent: outcome.permanent === true,
        retryAfterSeconds: numberOrNull(outcome.retryAfterSeconds),
      };
  }
}

/** One send of the answers; never fails. */
export async function submitAnswers(
  answers: OnboardingAnswers,
  submissionId: string,
  startedAt: number | null,
  scope?: AuthScope | null,
): Promise<SubmitOutcome> {
  const body = submissionBody(answers, submissionId, startedAt);
  if (!isDesktop) return { kind: "offline" };
  try {
    const expected = scope ?? scopeFromStatus(await getAuthStatus());
    if (onboardingStore.getState().ownerUserId !== expected.userId) throw codeError("onboarding_owner_unknown");
    const reply = await invokeCommand("onboarding_submit", { body, expected });
    const after = await getAuthStatus();
    if (after.userId !== expected.userId || after.generation !== expected.generation) throw codeError("account_changed");
    return fromReply(reply);
  } catch (error) {
    return { kind: "error", message: failureText(error), permanent: false, retryAfterSeconds: null };
  }
}

const inFlight = new Map<string, Promise<void>>();

function scopeKey(scope: AuthScope): string {
  return `${scope.userId}:${scope.generation}`;
}

/** The background send for the scope; resolves at once when nothing is due. One at a time per scope. */
export function flushOnboarding(scope: AuthScope): Promise<void> {
  const key = scopeKey(scope);
  const running = inFlight.get(key);
  if (running) return running;
  const read = onboardingStore.getState();
  const due =
    read.pendingPush &&
    !read.submitted &&
    !read.retryBlocked &&
    read.nextRetryAt <= Date.now() &&
    read.submissionId !== null &&
    read.ownerUserId === scope.userId;
  if (!due || read.submissionId === null) return Promise.resolve();
  const { ownerUserId, submissionId } = read;
  const send = (async () => {
    try {
      const outcome = await submitAnswers(read.answers, submissionId, read.startedAt, scope);
      const now = onboardingStore.getState();
      if (now.ownerUserId !== ownerUserId || now.submissionId !== submissionId) return;
      if (outcome.kind === "accepted") now.markSubmitted();
      else if (outcome.kind === "ageRefused" || (outcome.kind === "error" && outcome.permanent)) now.blockRetry();
      else now.deferRetry(outcome.kind === "error" ? (outcome.retryAfterSeconds ?? undefined) : undefined);
    } finally {
      inFlight.delete(key);
    }
  })();
  inFlight.set(key, send);
  return send;
}
