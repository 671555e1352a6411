// A step's first field takes the focus once its entrance has played, unless the user has already put the focus
// somewhere (a click or a tab meanwhile): their typing never jumps to another field.
export function focusIfUnclaimed(element: HTMLElement | null | undefined): void {
  const current = document.activeElement;
  if (current && current !== document.body) return;
  element?.focus();
}
