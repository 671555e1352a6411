// What the study room page reads from outside itself: the clock, the account's display name and this computer's
// blocklists, and whether the page is still mounted when an answer arrives.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { loadRoomBlocklists, type LocalBlocklist } from "./localBlocklists";

export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// The account's display name, as the home greeting reads it; "" until it arrives.
export function useProfileName(userId: string | null): string {
  const [name, setName] = useState("");
  useEffect(() => {
    if (!isDesktop || userId === null) return;
    let live = true;
    const read = async (refresh: boolean) => {
      try {
        const profile = await invokeCommand<Record<string, unknown> | null>("auth_profile", { refresh });
        if (live && profile && profile.userId === userId && typeof profile.displayName === "string") {
          setName(profile.displayName.trim());
        }
      } catch {
        // The field stays as it was.
      }
    };
    void read(false).then(() => read(true));
    return () => {
      live = false;
    };
  }, [userId]);
  return name;
}

export type RoomBlocklistsStatus = "loading" | "loaded" | "failed";

export interface RoomBlocklists {
  blocklists: LocalBlocklist[];
  status: RoomBlocklistsStatus;
  /** Reads the blocklists again. */
  retry: () => void;
}

// The usable blocklists of this computer, read at mount, for each user, whenever the window gets focus and on
// request. A failed read keeps the list last read (the chosen one stays shown) and is said so.
export function useRoomBlocklists(userId: string | null): RoomBlocklists {
  const [blocklists, setBlocklists] = useState<LocalBlocklist[]>([]);
  const [status, setStatus] = useState<RoomBlocklistsStatus>("loading");
  const read = useRef<() => Promise<void>>(async () => undefined);
  useEffect(() => {
    let live = true;
    // Another user's lists are not theirs to keep.
    setBlocklists([]);
    setStatus("loading");
    read.current = async () => {
      const list = await loadRoomBlocklists();
      if (!live) return;
      if (list) setBlocklists(list);
      setStatus(list ? "loaded" : "failed");
    };
    void read.current();
    const onFocus = () => void read.current();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [userId]);
  const retry = useCallback(() => void read.current(), []);
  return { blocklists, status, retry };
}
