import { useEffect, useMemo, useRef } from 'react';

/**
 * The input method's compositions in one field. While one is open the field shows a reading
 * (にわ) that is not yet the person's words (庭): what a send takes from the field is what the
 * field holds once its composition has ended, and what the send leads to (a dialog closing, a
 * page opening) waits for that end.
 */
export interface Composition {
  /** Whether a composition is open in the field now. */
  open(): boolean;
  /**
   * Resolves once no composition is open in the field, with the words it committed in the
   * field: at once when none is open, and when the field goes.
   */
  ended(): Promise<void>;
  /** Spread onto the field. */
  handlers: { onCompositionStart: () => void; onCompositionEnd: () => void };
}

/**
 * The compositions of the field the handlers are spread onto; `shown` is false while the field
 * is not on the page (a closed dialog's): a composition it held has gone with it.
 */
export function useComposition(shown = true): Composition {
  const isOpen = useRef(false);
  const waiting = useRef<(() => void)[]>([]);
  const gone = () => {
    isOpen.current = false;
    for (const resolve of waiting.current.splice(0)) resolve();
  };
  useEffect(() => {
    if (!shown) gone();
  }, [shown]);
  useEffect(() => gone, []);
  return useMemo<Composition>(
    () => ({
      open: () => isOpen.current,
      ended: () =>
        isOpen.current ? new Promise<void>((resolve) => waiting.current.push(resolve)) : Promise.resolve(),
      handlers: {
        onCompositionStart: () => {
          isOpen.current = true;
        },
        onCompositionEnd: () => {
          isOpen.current = false;
          // a browser may hand the committed words to the field in the input event just after
          // this one: the waits end in a task of their own, once the field holds them
          setTimeout(() => {
            if (!isOpen.current) gone();
          });
        },
      },
    }),
    [],
  );
}
