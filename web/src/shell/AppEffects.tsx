// Reactions of the signed-in layout that belong to no one screen: the end-of-session sound and the global
// shortcuts that reach the page.
import { useEffect } from "react";
import { useNavigate } from "react-router";
import { invokeCommand, isDesktop, onSessionEvent, onShortcut } from "../bridge";
import { requestStartFocus } from "../start/startFocusRequest";
import { readStorage, STORAGE_KEYS } from "../storage";
import { playEndSound, setEndSound } from "./endSound";

async function readSoundSetting(): Promise<unknown> {
  if (!isDesktop) {
    try {
      return (JSON.parse(readStorage(STORAGE_KEYS.settings) ?? "{}") as { sound?: unknown }).sound;
    } catch {
      return undefined;
    }
  }
  const settings = await invokeCommand<{ sound?: unknown } | null>("db_get_settings");
  return settings?.sound;
}

export function AppEffects() {
  const navigate = useNavigate();

  useEffect(() => {
    let live = true;
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (live ? stops.push(stop) : stop());

    readSoundSetting()
      .then((sound) => {
        if (live && typeof sound === "string") setEndSound(sound);
      })
      .catch(() => undefined);
    void onSessionEvent((payload) => {
      if ((payload as { kind?: unknown } | null)?.kind === "completed") playEndSound();
    }).then(keep);
    void onShortcut((action) => {
      if (action === "start-focus") {
        navigate("/");
        requestStartFocus();
      } else if (action === "pause-sounds") {
        window.dispatchEvent(new Event("ov:pause-sounds"));
      }
    }).then(keep);
    return () => {
      live = false;
      for (const stop of stops.splice(0)) stop();
    };
  }, [navigate]);

  return null;
}
