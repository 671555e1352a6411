// The page's one channel to the desktop application.
//
// Inside the desktop shell the native side, before any page script runs and only in the top frame of the
// application's own scheme, defines `window.__TALLOWEN__ = { token, soundBase, localAccountService }` (the
// per-launch token, where the focus sounds come from, and whether the account service keeps accounts on this
// computer) and registers the script message handler "tallowen" with reply. Every request is posted to that
// handler as one object carrying the token:
//   { token, kind: "invoke", command, args }            a backend command with its arguments by name
//   { token, kind: "window", action }                   "close" | "minimize" | "toggle_maximize" | "start_dragging"
//   { token, kind: "app_version" }                      the application version
// and is answered with the JSON text of { ok: true, value } or { ok: false, error: "text" }, parsed here once (a
// large answer crosses from the native side as one string, not as a script value copied piece by piece).
// Backend events arrive by the native side calling `window.__tallowenEmit(name, payload)`. Events that came
// before this module loaded wait in `window.__tallowenEarlyEvents` (kept by the native side's start script).

export const MESSAGE_HANDLER = "tallowen";

export type WindowAction = "close" | "minimize" | "toggle_maximize" | "start_dragging";

type Request =
  | { kind: "invoke"; command: string; args: Record<string, unknown> }
  | { kind: "window"; action: WindowAction }
  | { kind: "app_version" };

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __TALLOWEN__?: { token?: unknown; soundBase?: unknown; localAccountService?: unknown };
    __tallowenEmit?: (event: string, payload: unknown) => void;
    __tallowenEarlyEvents?: Array<[string, unknown]>;
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export type EventHandler = (payload: unknown) => void;
export type Unsubscribe = () => void;

function findHandler(): { handler: MessageHandler; token: string } | null {
  if (typeof window === "undefined") return null;
  const token = window.__TALLOWEN__?.token;
  const handler = window.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (typeof token !== "string" || !handler || typeof handler.postMessage !== "function") return null;
  return { handler, token };
}

const channel = findHandler();

/** Whether the page runs inside the desktop shell; decided once, when the module loads. */
export const isDesktop: boolean = channel !== null;

/**
 * Whether the account service in use keeps accounts on this computer, so that it e-mails no verification code;
 * known before the first paint, decided once, when the module loads.
 */
export const localAccountService: boolean = channel !== null && window.__TALLOWEN__?.localAccountService === true;

/** The error the front end raises itself: its text is "Error: " followed by the code. */
export function codeError(code: string): Error {
  return new Error(code);
}

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function send(request: Request): Promise<unknown> {
  if (!channel) throw codeError("native_unavailable");
  let reply: unknown;
  try {
    reply = await channel.handler.postMessage({ token: channel.token, ...request });
  } catch (error) {
    // The web view rejects with an Error of its own; screens test rejections as text.
    throw messageOf(error);
  }
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      reply = null;
    }
  } else {
    reply = null;
  }
  if (typeof reply !== "object" || reply === null || typeof (reply as { ok?: unknown }).ok !== "boolean") {
    throw "invalid reply from the desktop application";
  }
  const answer = reply as { ok: boolean; value?: unknown; error?: unknown };
  if (!answer.ok) throw typeof answer.error === "string" ? answer.error : String(answer.error);
  return answer.value ?? null;
}

/** Calls a named backend command; resolves with its JSON result or rejects with its error text. */
export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: "invoke", command, args }) as Promise<T>;
}

const listeners = new Map<string, Set<EventHandler>>();

// Events of a name nothing has listened to yet (the page is still starting: its screens subscribe as they
// mount) wait for their first listener, for a short while and up to a bound, so that none is lost.
export const HELD_EVENT_MS = 10_000;
export const HELD_EVENT_LIMIT = 64;
const everListened = new Set<string>();
const held: Array<{ event: string; payload: unknown; at: number }> = [];

function hold(event: string, payload: unknown): void {
  if (held.length >= HELD_EVENT_LIMIT) held.shift();
  held.push({ event, payload, at: Date.now() });
}

function takeHeld(event: string): unknown[] {
  const freshSince = Date.now() - HELD_EVENT_MS;
  const fresh = held.filter((entry) => entry.at >= freshSince);
  held.splice(0, held.length, ...fresh.filter((entry) => entry.event !== event));
  return fresh.filter((entry) => entry.event === event).map((entry) => entry.payload);
}

function dispatch(event: string, payload: unknown): void {
  const handlers = listeners.get(event);
  if (!handlers || handlers.size === 0) {
    if (!everListened.has(event)) hold(event, payload);
    return;
  }
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`[event] handler for ${event} failed`, error);
    }
  }
}

if (channel) {
  for (const [event, payload] of window.__tallowenEarlyEvents?.splice(0) ?? []) hold(event, payload);
  window.__tallowenEmit = dispatch;
}

/** Registers a handler for a backend event; resolves with the function that removes it. */
export async function listenEvent(event: string, handler: EventHandler): Promise<Unsubscribe> {
  if (!channel) throw codeError("native_unavailable");
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Each registration is its own subscription, even when the same function is registered twice.
  const registration: EventHandler = (payload) => handler(payload);
  handlers.add(registration);
  if (!everListened.has(event)) {
    everListened.add(event);
    const waiting = takeHeld(event);
    // Handed over right after this registration, in the order they came.
    if (waiting.length > 0) queueMicrotask(() => waiting.forEach((payload) => dispatch(event, payload)));
  }
  return () => {
    handlers.delete(registration);
  };
}

async function windowOperation(action: WindowAction): Promise<void> {
  if (!channel) return;
  try {
    await send({ kind: "window", action });
  } catch (error) {
    console.warn(`[window] ${action} failed`, error);
  }
}

export const closeWindow = (): Promise<void> => windowOperation("close");
export const minimizeWindow = (): Promise<void> => windowOperation("minimize");
export const toggleMaximizeWindow = (): Promise<void> => windowOperation("toggle_maximize");
export const startWindowDrag = (): Promise<void> => windowOperation("start_dragging");

/** The application version; null in the browser preview or when the query fails. */
export async function getAppVersion(): Promise<string | null> {
  if (!channel) return null;
  try {
    const version = await send({ kind: "app_version" });
    return typeof version === "string" ? version : null;
  } catch {
    return null;
  }
}
