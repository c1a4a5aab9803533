// Where the focus goes when the control that held it goes away. A page moves the focus only
// when it is lost (on the page itself, or on an element that left the page), never away from
// where the person put it.

/** Finds a control to focus, once the page has rendered. */
export type FocusTarget = () => HTMLElement | null | undefined;

/** Whether the focus is on no control: on the page itself, or on an element that has left the page. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

const CONTROLS = 'button, a[href], input, select, textarea, [tabindex]';

/** The first control inside `root` that the keyboard reaches, if any. */
export function firstControl(root: ParentNode | null | undefined): HTMLElement | null {
  for (const element of root?.querySelectorAll<HTMLElement>(CONTROLS) ?? []) {
    if (element.tabIndex < 0 || element.matches(':disabled, input[type="hidden"]') || element.closest('[hidden], [inert], [aria-hidden="true"]')) continue;
    return element;
  }
  return null;
}

/** Gives the focus to `target` when the focus is lost; true when it did. */
export function recoverFocus(target: HTMLElement | null | undefined): boolean {
  if (!target || !focusIsLost()) return false;
  target.focus();
  return true;
}
