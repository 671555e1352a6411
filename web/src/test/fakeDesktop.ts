import { vi } from "vitest";

export type Reply = { ok: true; value: unknown } | { ok: false; error: string };

export interface SentCommand {
  command: string;
  args: Record<string, unknown>;
}

export const ok = (value: unknown): Reply => ({ ok: true, value });
export const fail = (error: string): Reply => ({ ok: false, error });

export const LAUNCH_TOKEN = "launch-token-0123";

/** A command's answer: fixed, or computed from the arguments (possibly later). */
export type Answer = Reply | ((args: Record<string, unknown>) => Reply | Promise<Reply>);

/**
 * Stands in for the desktop shell: the injected token (with `launch`'s other facts) and the "tallowen" message
 * handler. Commands are answered from `replies` by name (a missing name answers "Command {name} not found", as
 * the router does).
 */
export function installDesktop(replies: Record<string, Answer> = {}, launch: { localAccountService?: boolean } = {}) {
  const answerOf = async (message: Record<string, unknown>): Promise<Reply> => {
    if (message.kind === "invoke") {
      const command = String(message.command);
      const answer = replies[command];
      if (answer === undefined) return fail(`Command ${command} not found`);
      return typeof answer === "function" ? answer((message.args ?? {}) as Record<string, unknown>) : answer;
    }
    if (message.kind === "app_version") return ok("0.3.53");
    return ok(null);
  };
  // The desktop answers with the reply's JSON text, as the native side does.
  const postMessage = vi.fn(async (message: Record<string, unknown>): Promise<unknown> => JSON.stringify(await answerOf(message)));
  window.__TALLOWEN__ = { token: LAUNCH_TOKEN, ...launch };
  window.webkit = { messageHandlers: { tallowen: { postMessage } } };
  const sent = (): SentCommand[] =>
    postMessage.mock.calls
      .map(([message]) => message)
      .filter((message) => message.kind === "invoke")
      .map((message) => ({ command: String(message.command), args: message.args as Record<string, unknown> }));
  const emit = (event: string, payload: unknown) => window.__tallowenEmit?.(event, payload);
  return { postMessage, sent, emit, setReply: (command: string, reply: Answer) => (replies[command] = reply) };
}

export function removeDesktop(): void {
  delete window.__TALLOWEN__;
  delete window.webkit;
  delete window.__tallowenEmit;
  delete window.__tallowenEarlyEvents;
}

/** A fresh copy of the bridge, so that it decides `isDesktop` against the window as it is now. */
export async function loadBridge() {
  vi.resetModules();
  return import("../bridge");
}

export type Bridge = Awaited<ReturnType<typeof loadBridge>>;

/** A promise with its settle functions, for answers a test releases when it chooses. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

/** Lets work that was started but not awaited (event handlers, fire-and-forget commands) finish. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
