// The window keys of a step: a key pressed as soon as the page shows that the step takes keys reaches it, even
// when the page is slow (the step's own render outlasts a frame), as on a busy machine.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { useWindowKeys } from "./kit";

const actScope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };

function busyFor(ms: number) {
  const until = performance.now() + ms;
  while (performance.now() < until) {
    // a render that takes longer than a frame
  }
}

function SlowStep({ onKey }: { onKey: (key: string) => void }) {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setReady(true), 0);
    return () => clearTimeout(timer);
  }, []);
  useWindowKeys(ready, (event) => onKey(event.key));
  if (ready) busyFor(30);
  return <div data-takes-keys={ready ? "true" : "false"} />;
}

it("takes a key pressed the moment the step shows it takes keys", async () => {
  // The page as it runs in the window: React schedules its own work, outside act().
  const wasActScope = actScope.IS_REACT_ACT_ENVIRONMENT;
  actScope.IS_REACT_ACT_ENVIRONMENT = false;
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  try {
    const keys: string[] = [];
    const pressed = new Promise<void>((resolve) => {
      const observer = new MutationObserver(() => {
        if (!host.querySelector("[data-takes-keys='true']")) return;
        observer.disconnect();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "1" }));
        resolve();
      });
      observer.observe(host, { subtree: true, childList: true, attributes: true });
    });
    root.render(<SlowStep onKey={(key) => keys.push(key)} />);
    await pressed;
    expect(keys).toEqual(["1"]);
  } finally {
    root.unmount();
    host.remove();
    actScope.IS_REACT_ACT_ENVIRONMENT = wasActScope;
  }
});
