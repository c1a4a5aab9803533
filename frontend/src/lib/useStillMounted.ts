import { useEffect, useRef, type RefObject } from 'react';

/**
 * Whether the component is still on the page, for work that ends after it may have gone (an
 * answer that comes back once the person has left): `current` turns false as it unmounts.
 */
export function useStillMounted(): RefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
