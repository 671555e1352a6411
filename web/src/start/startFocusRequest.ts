// The "start-focus" shortcut asks the home screen for the Start Focus dialog. The request is kept here until the
// home screen takes it: from another page the shortcut first changes the route, and Home listens only once it
// has mounted and read its lists.
export const START_FOCUS_EVENT = "ov:start-focus";

let pending = false;

export function requestStartFocus(): void {
  pending = true;
  window.dispatchEvent(new Event(START_FOCUS_EVENT));
}

/** True once for each request made since the last call. */
export function takeStartFocusRequest(): boolean {
  const requested = pending;
  pending = false;
  return requested;
}
