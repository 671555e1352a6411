import { lazy, Suspense, type ComponentProps, type ComponentType, type ReactNode } from "react";
import { afterFirstScreen } from "./firstScreen";

/**
 * A screen component kept out of the page's first load: `load` imports its module and `name` picks the export.
 * The module is fetched once the page's first screen is painted (or when the screen first renders, if that
 * comes sooner); until it is there the screen's place shows `fallback` (empty unless given).
 */
export function lazyScreen<M extends Record<K, ComponentType<any>>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
  fallback: ReactNode = null,
): ComponentType<ComponentProps<M[K]>> {
  let pending: Promise<M> | null = null;
  const start = (): Promise<M> =>
    (pending ??= load().catch((error: unknown) => {
      pending = null; // the next render tries again
      throw error;
    }));
  afterFirstScreen(() => void start().catch(() => undefined));
  const Loaded = lazy(async () => ({ default: (await start())[name] }));
  function LazyScreen(props: ComponentProps<M[K]>) {
    return (
      <Suspense fallback={fallback}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  LazyScreen.displayName = `Lazy(${name})`;
  return LazyScreen;
}
