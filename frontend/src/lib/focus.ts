// Where the focus goes when the control that held it goes away. A page moves the focus only
// when it is lost (on the page itself, or on an element that left the page), never away from
// where the person put it.
//
// A focus moved after an action lands where one more Space or Enter changes nothing: on what
// the action made when that is a place to read (a heading, an item of a list), on the field
// the person was writing in, or on the part's heading. Never on a button, a link, a checkbox
// or anything else whose press adds, removes, generates, saves or completes: a person who
// thinks the first press did not take presses again.

/** Finds the element to focus, once the page has rendered. */
export type FocusTarget = () => HTMLElement | null | undefined;

/** Whether the focus is on no control: on the page itself, or on an element that has left the page. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
}

/** Gives the focus to `target` when the focus is lost; true when it did. */
export function recoverFocus(target: HTMLElement | null | undefined): boolean {
  if (!target || !focusIsLost()) return false;
  target.focus();
  return target === document.activeElement;
}

/**
 * `element` as a place the focus can rest on: a heading, an item or a list takes it by script
 * (tabindex -1, so Tab still passes it by). Space and Enter on it do nothing.
 */
export function restingPlace(element: HTMLElement | null | undefined): HTMLElement | null {
  if (!element) return null;
  if (!element.hasAttribute('tabindex')) element.tabIndex = -1;
  return element;
}

/** Headings, by their element or by their role. */
export const HEADINGS = 'h1, h2, h3, h4, h5, h6, [role="heading"]';

/** The first heading inside `root` (a step, a panel, a section), as a resting place. */
export function headingOf(root: ParentNode | null | undefined): HTMLElement | null {
  return restingPlace(root?.querySelector<HTMLElement>(HEADINGS));
}

/**
 * After the item at `index` left `list` (deleted, archived, moved to another list): the item
 * now at its place, else the one before it, else the list itself, as a resting place. The
 * item, not a control inside it: one more press then acts on nothing.
 */
export function itemAfterRemoval(list: HTMLElement | null | undefined, index: number): HTMLElement | null {
  if (!list?.isConnected) return null;
  const items = list.children;
  const item = items[Math.min(index, items.length - 1)];
  return restingPlace(item instanceof HTMLElement ? item : list);
}
