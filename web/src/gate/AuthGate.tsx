// The root's gate: decides what the window shows, reconciles the signed-in account's data with the local
// store before any main screen, and turns the backend's account events into transitions. Every asynchronous
// step captures the gate generation and does nothing further once it moved.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  applyAccountSnapshot,
  authLogout,
  errorText,
  getAuthStatus,
  invokeCommand,
  isDesktop,
  listSessionsOrEmpty,
  onEmailNotVerified,
  onSignedOut,
  scopeFromStatus,
  signOutBlocker,
  SIGN_OUT_BLOCKED,
  syncPull,
  type AuthStatus,
  type SignedOutKind,
} from "../bridge";
import { AuthContext, type SignOutResult } from "../auth";
import { armPush, onAccountDataMerged, pausePush, syncNow } from "../data/localData";
import { deviceStore } from "../devices/deviceStore";
import { useT } from "../i18n";
import { onboardingStore } from "../onboarding/store";
import { OnboardingFlow } from "../onboarding/OnboardingFlow";
import { flushOnboarding } from "../onboarding/submit";
import { firstScreenShown } from "../screens/firstScreen";
import { lazyScreen } from "../screens/lazyScreen";
import { arrivedFirstStatus, askFirstStatus, askStatus } from "./firstStatus";
import { GateLoadingScreen } from "./GateLoadingScreen";
import { anySessionRunning } from "./sessionLock";
import { ACCOUNT_CHANGED, ACCOUNT_DELETED_ELSEWHERE, signOutReasonText } from "./signOutReason";
import { dragOnPress, WindowControls } from "../shell/WindowControls";

// The sign-in screen loads beside the account status, keeping it out of the page's first load; the loading
// screen stays up until it is there. The onboarding flow, a new user's first screen, stays in the first load.
const SignInScreen = lazyScreen(() => import("../auth/SignInScreen"), "SignInScreen", <GateLoadingScreen />);

export type GateState = "loading" | "onboarding" | "anon" | "verify" | "reconcile-error" | "authed";

/** Who is signed out sees the onboarding until its answers were sent, then the sign-in screen. */
function signedOutState(): GateState {
  return onboardingStore.getState().submitted ? "anon" : "onboarding";
}

/** The first render's screen: the signed-out one when the first status has already arrived, else loading. */
function firstState(): GateState {
  const status = arrivedFirstStatus();
  return status !== null && !status.authenticated ? signedOutState() : "loading";
}

const ONBOARDING_RETRY_MS = 60_000;
/** How often a running window pulls the account's copy of the lists, for what other devices saved. */
export const ACCOUNT_PULL_MS = 60_000;
// Showing the window pulls at most this often.
const SHOWN_PULL_GAP_MS = 5_000;
// How long the line saying that another device's changes came in stays up.
const MERGED_NOTICE_MS = 8_000;

/** The background send of waiting onboarding answers for a signed-in status (an incomplete one sends nothing). */
function flushOnboardingFor(status: AuthStatus): void {
  try {
    void flushOnboarding(scopeFromStatus(status));
  } catch {
    // No scope, nothing to send for.
  }
}

/** Its children, mounted anew whenever its key changes. */
function DataVersion({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

/** Reloads the page; tests replace it. */
export const pageReload = { run: () => window.location.reload() };

/** `onSignedIn` runs when the account status says someone is signed in, before the account is reconciled. */
export function AuthGate({ children, onSignedIn }: { children: ReactNode; onSignedIn?: () => void }) {
  const t = useT();
  const [state, setState] = useState<GateState>(firstState);
  const [email, setEmail] = useState<string | null>(null);
  const [userId, setUserId] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  // The account was deleted from another device: said on the sign-in screen that follows.
  const [deletedElsewhere, setDeletedElsewhere] = useState(false);
  // Another device's changes came in: said once, and the screens read their lists again.
  const [mergedNotice, setMergedNotice] = useState(false);
  const [dataVersion, setDataVersion] = useState(0);
  const generation = useRef(0);
  const reloading = useRef(false);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;
  const userIdRef = useRef<string | null>(null);

  const stale = (mine: number) => mine !== generation.current;

  const clearAccount = () => {
    setEmail(null);
    setUserId(null);
    userIdRef.current = null;
  };

  // Sign-outs that arrive while a screen holds them back wait for its release.
  const holds = useRef(0);
  const heldSignOut = useRef(false);
  const heldDeleted = useRef(false);

  const signedOut = useCallback(async (kind: "expired" | "exit", reason: SignedOutKind = "ended") => {
    const deleted = reason === "deleted" || heldDeleted.current;
    if (kind === "expired" && holds.current > 0) {
      heldSignOut.current = true;
      if (deleted) heldDeleted.current = true;
      return;
    }
    heldDeleted.current = false;
    const mine = generation.current;
    const blocker = await signOutBlocker();
    if (mine !== generation.current) return;
    if (blocker) {
      // The account's data is gone already; the running session keeps its blocks until it ends.
      setBanner(deleted ? ACCOUNT_DELETED_ELSEWHERE : blocker);
      return;
    }
    const next = ++generation.current;
    pausePush(true);
    if (kind === "exit") {
      try {
        await authLogout(null, false);
      } catch (error) {
        setBanner(errorText(error));
        return;
      }
    }
    if (next !== generation.current) return;
    if (deleted) onboardingStore.getState().reset();
    setDeletedElsewhere(deleted);
    clearAccount();
    deviceStore.getState().reset();
    setState("anon");
  }, []);

  const reconcileAccount = useCallback(
    async (status: AuthStatus, mine: number): Promise<boolean> => {
      const scope = scopeFromStatus(status);
      const snapshot = await syncPull(scope);
      if (mine !== generation.current) return false;
      const replaced = await applyAccountSnapshot(scope, snapshot);
      if (mine !== generation.current) return false;
      if (replaced) {
        if (onboardingStore.getState().ownerUserId !== scope.userId) onboardingStore.getState().reset();
        reloading.current = true;
        pageReload.run();
        return true;
      }
      // The same owner's lists merge with the pulled copy; a new owner's start from it.
      armPush(scope);
      void syncNow({ pulled: snapshot });
      return false;
    },
    [],
  );

  // `first`: the mount's load, which uses the page's first status; a first status already in gave the first render
  // its screen, with no loading screen in between.
  const load = useCallback(async (first = false) => {
    const mine = ++generation.current;
    pausePush(true);
    deviceStore.getState().reset();
    if (!first || arrivedFirstStatus() === null) setState("loading");
    // The first screen speaks the desktop's language when the user has not chosen one.
    const status = await (first ? askFirstStatus() : askStatus());
    if (stale(mine)) return;
    if (!status.authenticated) {
      setState(signedOutState());
      return;
    }
    flushOnboardingFor(status);
    // Signed in, the loading screen stays up while the account is reconciled: the signed-in screens load meanwhile.
    signedIn.current?.();
    firstScreenShown();
    try {
      setEmail(status.email);
      setUserId(status.userId);
      userIdRef.current = status.userId;
      const unverified = () => status.userId !== null && status.userId === onboardingStore.getState().unverifiedUserId;
      if (unverified()) {
        setState("verify");
        return;
      }
      await reconcileAccount(status, mine);
      if (stale(mine) || reloading.current) return;
      await invokeCommand("register_device_cmd").catch(() => undefined);
      if (stale(mine)) return;
      setState(unverified() ? "verify" : "authed");
    } catch (error) {
      if (stale(mine)) return;
      setState(errorText(error).includes("email_not_verified") ? "verify" : "reconcile-error");
    }
  }, [reconcileAccount]);

  const notVerified = useCallback(() => {
    generation.current += 1;
    pausePush(true);
    const current = userIdRef.current;
    if (current) onboardingStore.getState().markUnverified(current);
    setState("verify");
  }, []);

  const signOut = useCallback(async (): Promise<SignOutResult> => {
    const mine = generation.current;
    const status = await getAuthStatus();
    if (stale(mine) || !status.userId || typeof status.generation !== "number") return { ok: false, reason: ACCOUNT_CHANGED };
    const scope = { userId: status.userId, generation: status.generation };
    const sessions = await listSessionsOrEmpty();
    if (stale(mine)) return { ok: false, reason: ACCOUNT_CHANGED };
    if (anySessionRunning(sessions)) return { ok: false, reason: SIGN_OUT_BLOCKED };
    pausePush(true);
    let unpaired = true;
    try {
      await invokeCommand("unpair_device");
    } catch {
      unpaired = false;
    }
    try {
      await authLogout(scope, true);
    } catch (error) {
      return { ok: false, reason: errorText(error) };
    }
    if (stale(mine)) return { ok: false, reason: ACCOUNT_CHANGED };
    generation.current += 1;
    onboardingStore.getState().reset();
    clearAccount();
    deviceStore.getState().reset();
    setState("anon");
    return { ok: true, reason: null, unpaired };
  }, []);

  // Mount: the browser preview only chooses between onboarding and sign-in; the desktop runs the load.
  useEffect(() => {
    if (!isDesktop) {
      setState(signedOutState());
      return () => {
        generation.current += 1;
      };
    }
    onSignedOut((reason) => void signedOut("expired", reason));
    onEmailNotVerified(notVerified);
    void load(true);
    return () => {
      onSignedOut(() => undefined);
      onEmailNotVerified(() => undefined);
      generation.current += 1;
      pausePush(true);
    };
  }, [load, signedOut, notVerified]);

  // Once the gate shows more than the loading screen, what later screens need may load.
  useEffect(() => {
    if (state !== "loading") firstScreenShown();
  }, [state]);

  // Entering the signed-in layout registers this device once more (failures ignored), then lists the devices.
  useEffect(() => {
    if (state !== "authed" || !isDesktop) return;
    void invokeCommand("register_device_cmd")
      .catch(() => undefined)
      .then(() => deviceStore.getState().refreshAfterRunning());
  }, [state]);

  // Onboarding answers still waiting for the service are sent again every minute and whenever the network returns.
  useEffect(() => {
    if (state !== "authed" || !isDesktop) return;
    const retry = () => {
      void getAuthStatus().then((status) => {
        if (status.authenticated) flushOnboardingFor(status);
      });
    };
    const timer = setInterval(retry, ONBOARDING_RETRY_MS);
    window.addEventListener("online", retry);
    return () => {
      clearInterval(timer);
      window.removeEventListener("online", retry);
    };
  }, [state]);

  // A running window pulls the account's copy every minute and when it is shown, so that what other devices
  // saved shows here; a pull that brought changes says so once and makes the screens read their lists again.
  useEffect(() => {
    if (state !== "authed" || !isDesktop) return;
    let lastPull = Date.now();
    let noticeTimer: ReturnType<typeof setTimeout> | null = null;
    const pull = () => {
      lastPull = Date.now();
      void syncNow({ pull: true });
    };
    const shown = () => {
      if (document.visibilityState === "hidden" || Date.now() - lastPull < SHOWN_PULL_GAP_MS) return;
      pull();
    };
    const stopMerged = onAccountDataMerged(() => {
      setDataVersion((version) => version + 1);
      setMergedNotice(true);
      if (noticeTimer !== null) clearTimeout(noticeTimer);
      noticeTimer = setTimeout(() => setMergedNotice(false), MERGED_NOTICE_MS);
    });
    const timer = setInterval(pull, ACCOUNT_PULL_MS);
    window.addEventListener("focus", shown);
    document.addEventListener("visibilitychange", shown);
    return () => {
      stopMerged();
      clearInterval(timer);
      if (noticeTimer !== null) clearTimeout(noticeTimer);
      window.removeEventListener("focus", shown);
      document.removeEventListener("visibilitychange", shown);
      setMergedNotice(false);
    };
  }, [state]);

  const holdSignOut = useCallback(() => {
    holds.current += 1;
    let held = true;
    return (gone: boolean) => {
      if (!held) return;
      held = false;
      holds.current -= 1;
      if (gone) heldSignOut.current = true;
      if (holds.current > 0 || !heldSignOut.current) return;
      heldSignOut.current = false;
      void signedOut("expired");
    };
  }, [signedOut]);

  const auth = useMemo(() => ({ email, userId, signOut, holdSignOut }), [email, userId, signOut, holdSignOut]);

  switch (state) {
    case "loading":
      return <GateLoadingScreen />;
    case "onboarding":
      return <OnboardingFlow startAt="intro" onDone={() => void load()} onExit={() => setState("anon")} />;
    case "verify":
      return <OnboardingFlow startAt="verify" onDone={() => void load()} onExit={() => void signedOut("exit")} />;
    case "anon":
      return (
        <>
          {deletedElsewhere && (
            <div role="alert" data-gate="account-deleted" style={{ position: "fixed", top: 58, left: "50%", transform: "translateX(-50%)", maxWidth: "90vw", zIndex: 9999, borderRadius: 10, background: "#A42B1B", color: "#fff", fontSize: 13, fontWeight: 600, textAlign: "center", padding: "8px 16px" }}>
              {t("gate.account_deleted_elsewhere")}
            </div>
          )}
          <SignInScreen
            onAuthed={() => {
              setDeletedElsewhere(false);
              void load();
            }}
            onCreateAccount={() => {
              setDeletedElsewhere(false);
              setState("onboarding");
            }}
          />
        </>
      );
    case "reconcile-error":
      return (
        <div role="alert" data-gate="reconcile-error" style={{ color: "var(--ov-ink)", background: "#efeae0", height: "100vh" }}>
          {/* The window has no frame: this screen keeps its own drag strip and window buttons. */}
          <div onMouseDown={dragOnPress} style={{ height: 52, display: "flex", alignItems: "center", justifyContent: "flex-end", padding: "0 10px" }}>
            <WindowControls />
          </div>
          <div style={{ padding: "0 32px" }}>
            <p style={{ margin: "0 0 14px", fontSize: 15 }}>{t("gate.load_failed")}</p>
            <button type="button" className="ov-btn" onClick={() => void load()} style={{ border: 0, borderRadius: 12, background: "#a42b1b", color: "#fff", fontSize: 14, fontWeight: 600, padding: "10px 18px", cursor: "pointer" }}>
              {t("gate.retry")}
            </button>
          </div>
        </div>
      );
    case "authed":
      return (
        <AuthContext.Provider value={auth}>
          {banner && (
            <div role="alert" data-gate="banner" style={{ position: "fixed", top: 0, left: 0, right: 0, zIndex: 9999, background: "#A42B1B", color: "#fff", fontSize: 13, fontWeight: 600, textAlign: "center", padding: "7px 14px" }}>
              {signOutReasonText(banner, t)}
            </div>
          )}
          {mergedNotice && (
            <div role="status" data-gate="merged" style={{ position: "fixed", bottom: 18, left: "50%", transform: "translateX(-50%)", zIndex: 9998, background: "var(--ov-ink, #1a1714)", color: "#fff", fontSize: 13, fontWeight: 600, borderRadius: 10, padding: "8px 16px", boxShadow: "0 6px 20px rgba(0,0,0,.18)" }}>
              {t("gate.merged_from_other_device")}
            </div>
          )}
          {/* The screens read their lists again after another device's changes came in. */}
          <DataVersion key={dataVersion}>{children}</DataVersion>
        </AuthContext.Provider>
      );
  }
}
