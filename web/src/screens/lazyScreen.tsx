import { lazy, Suspense, type ComponentProps, type ComponentType, type ReactNode } from "react";
import { afterFirstScreen } from "./firstScreen";

/** When a lazy screen's module is fetched before the screen renders: once the first screen is painted, or only
 * when its `preload` is called. */
export type Prefetch = "after-first-screen" | "when-asked";

export type LazyScreen<P> = ComponentType<P> & { preload: () => void };

/**
 * A screen component kept out of the page's first load: `load` imports its module and `name` picks the export.
 * The module is fetched as `prefetch` says (or when the screen first renders, if that comes sooner); until it is
 * there the screen's place shows `fallback` (empty unless given).
 */
export function lazyScreen<M extends Record<K, ComponentType<any>>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
  fallback: ReactNode = null,
  prefetch: Prefetch = "after-first-screen",
): LazyScreen<ComponentProps<M[K]>> {
  let pending: Promise<M> | null = null;
  const start = (): Promise<M> =>
    (pending ??= load().catch((error: unknown) => {
      pending = null; // the next render tries again
      throw error;
    }));
  const preload = () => void start().catch(() => undefined);
  if (prefetch === "after-first-screen") afterFirstScreen(preload);
  const Loaded = lazy(async () => ({ default: (await start())[name] }));
  function LazyScreen(props: ComponentProps<M[K]>) {
    return (
      <Suspense fallback={fallback}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  LazyScreen.displayName = `Lazy(${name})`;
  return Object.assign(LazyScreen, { preload });
}
