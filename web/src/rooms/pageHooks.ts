// What the study room page reads from outside itself: the clock, the account's display name and this computer's
// blocklists, and whether the page is still mounted when an answer arrives.
import { useEffect, useState } from "react";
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

// The usable blocklists of this computer, read at mount, for each user and whenever the window gets focus.
export function useRoomBlocklists(userId: string | null): { blocklists: LocalBlocklist[]; loaded: boolean } {
  const [blocklists, setBlocklists] = useState<LocalBlocklist[]>([]);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let live = true;
    const read = async () => {
      const list = await loadRoomBlocklists();
      if (!live) return;
      setBlocklists(list);
      setLoaded(true);
    };
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [userId]);
  return { blocklists, loaded };
}
