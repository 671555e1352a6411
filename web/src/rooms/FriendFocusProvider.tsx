// Keeps the study-room state of the signed-in account fresh (a load every 2 s) and runs the user's actions one
// at a time. A view of another account is never accepted.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { codeError, isDesktop } from "../bridge";
import { useAuth } from "../auth";
import { useT } from "../i18n";
import { friendFocusApi, type RoomStateView } from "./api";
import { friendFocusMessageKey } from "./messages";

export const LOAD_INTERVAL_MS = 2_000;

export interface FriendFocusValue {
  state: RoomStateView | null;
  loading: boolean;
  busy: boolean;
  available: boolean;
  error: string | null;
  perform: (action: () => Promise<RoomStateView>) => Promise<boolean>;
}

const FriendFocusContext = createContext<FriendFocusValue | null>(null);

export function useFriendFocus(): FriendFocusValue {
  const value = useContext(FriendFocusContext);
  if (!value) throw new Error("FriendFocusProvider is missing");
  return value;
}

function viewAccount(view: unknown): unknown {
  return typeof view === "object" && view !== null ? (view as { accountId?: unknown }).accountId : undefined;
}

/** One provider per signed-in user: mount it keyed by the user id so that a new account starts afresh. */
export function FriendFocusProvider({ children }: { children: ReactNode }) {
  const t = useT();
  const { userId } = useAuth();
  const [state, setState] = useState<RoomStateView | null>(null);
  const [loading, setLoading] = useState(isDesktop && userId !== null);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const generation = useRef(0);
  const mounted = useRef(true);
  const acting = useRef(false);
  const loadInFlight = useRef(false);

  // Takes a view as the state, or clears the state and fails when it belongs to another account.
  const accept = useCallback(
    (view: RoomStateView) => {
      if (userId === null || viewAccount(view) !== userId) {
        setState(null);
        throw codeError("friend_focus_account_mismatch");
      }
      setState(view);
    },
    [userId],
  );

  const load = useCallback(async () => {
    if (!isDesktop || userId === null || acting.current || loadInFlight.current) return;
    loadInFlight.current = true;
    const started = generation.current;
    const current = () => mounted.current && generation.current === started;
    try {
      const view = await friendFocusApi.state();
      if (current()) {
        accept(view);
        setLoadError(null);
      }
    } catch (error) {
      if (current()) setLoadError(friendFocusMessageKey(error));
    } finally {
      loadInFlight.current = false;
      if (current()) setLoading(false);
    }
  }, [accept, userId]);

  useEffect(() => {
    mounted.current = true;
    void load();
    const timer = setInterval(() => void load(), LOAD_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      mounted.current = false;
      generation.current += 1;
    };
  }, [load]);

  const perform = useCallback(
    async (action: () => Promise<RoomStateView>) => {
      if (!isDesktop || userId === null || acting.current) return false;
      acting.current = true;
      generation.current += 1;
      setBusy(true);
      setActionError(null);
      try {
        accept(await action());
        return true;
      } catch (error) {
        if (mounted.current) setActionError(friendFocusMessageKey(error));
        return false;
      } finally {
        acting.current = false;
        if (mounted.current) {
          setBusy(false);
          setLoading(false);
        }
      }
    },
    [accept, userId],
  );

  const errorKey = actionError ?? loadError ?? (state?.error ? friendFocusMessageKey(state.error) : null);
  const value = useMemo<FriendFocusValue>(
    () => ({ state, loading, busy, available: isDesktop, error: errorKey === null ? null : t(errorKey), perform }),
    [state, loading, busy, errorKey, t, perform],
  );
  return <FriendFocusContext.Provider value={value}>{children}</FriendFocusContext.Provider>;
}

/** The provider as the application mounts it: a fresh one whenever the signed-in user changes. */
export function FriendFocusScope({ children }: { children: ReactNode }) {
  const { userId } = useAuth();
  return <FriendFocusProvider key={userId ?? "signed-out"}>{children}</FriendFocusProvider>;
}
