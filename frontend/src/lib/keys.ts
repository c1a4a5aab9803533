// Keyboard rules shared by the pages: the one rule of keys during an input method's
// composition, and the roving radio groups of several pages.

/**
 * A key event as a listener of the page gets it (a DOM `KeyboardEvent`) or as a React handler
 * gets it (with the DOM event as `nativeEvent`).
 */
export interface CompositionKeyLike {
  keyCode?: number;
  isComposing?: boolean;
  nativeEvent?: { isComposing?: boolean };
}

/**
 * Whether a key belongs to an input method's composition: a key pressed while one is open, or
 * the key the input method took for itself (keyCode 229, as WebKit reports the Enter that
 * commits a composition, just after it has ended). Such a key only ends or changes the
 * composition: every key handler returns on it before it acts, and takes no default from it.
 */
export function isCompositionKey(event: CompositionKeyLike): boolean {
  return event.isComposing === true || event.nativeEvent?.isComposing === true || event.keyCode === 229;
}

/**
 * The rule for a search field (`type="search"`): the browser empties one on Escape, also on
 * the Escape that cancels a composition, which cancels only the composition. True when the key
 * belongs to a composition: the field's handler then returns.
 */
export function searchFieldCompositionKey(event: CompositionKeyLike & { key: string; preventDefault(): void }): boolean {
  if (!isCompositionKey(event)) return false;
  if (event.key === 'Escape') event.preventDefault();
  return true;
}

/** The option a roving radio group moves to: arrows step and wrap, Home and End jump; null for other keys. */
export function radioKeyTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return (index + 1) % count;
    case 'ArrowUp':
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
