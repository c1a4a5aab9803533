import { useEffect, useMemo, useRef } from 'react';

// Whether an input method's composition runs anywhere on the page, and the moment it ends. What
// a field holds while a composition runs is the reading being composed, not the words it ends
// as: work that takes the words of every field at once waits for the end.

export interface CompositionEnd {
  /**
   * Resolves at once when no composition runs; else once it has ended and the fields have taken
   * what it committed (the task after its end, when the editor has read the committed words).
   */
  ended(): Promise<void>;
}

export function useCompositionEnd(): CompositionEnd {
  const composing = useRef(false);
  const waiting = useRef<(() => void)[]>([]);
  useEffect(() => {
    const start = () => {
      composing.current = true;
    };
    const end = () => {
      composing.current = false;
      setTimeout(() => {
        if (composing.current) return;
        for (const resolve of waiting.current.splice(0)) resolve();
      }, 0);
    };
    document.addEventListener('compositionstart', start, true);
    document.addEventListener('compositionend', end, true);
    return () => {
      document.removeEventListener('compositionstart', start, true);
      document.removeEventListener('compositionend', end, true);
      for (const resolve of waiting.current.splice(0)) resolve();
    };
  }, []);
  return useMemo(
    () => ({
      ended: () => (composing.current ? new Promise<void>((resolve) => waiting.current.push(resolve)) : Promise.resolve()),
    }),
    [],
  );
}
