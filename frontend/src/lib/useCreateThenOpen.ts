import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useStillMounted } from './useStillMounted';

export interface CreateThenOpen<K extends string> {
  /** The press whose create runs, or whose page is opening; null when none. */
  pending: K | null;
  /**
   * Runs `create`, which makes something and answers the path of its page, and opens that page
   * in this one's place in the history. Ignored while another press of the part is pending;
   * `failed` runs when the create rejects (also once the person has left the page).
   */
  run: (press: K, create: () => Promise<string>, failed?: () => void) => Promise<void>;
}

/**
 * A press that creates something and opens its page. The press stays pending from the press
 * until the page has moved, not only while the request runs: the new page may take a moment
 * to load, and a button enabled again meanwhile would make a second one at the next Enter or
 * Space. The new page takes this one's place in the history, so that Back leads to where the
 * person was before. A person who has left the page before the answer stays where they went;
 * a part that stays through the move (the layout's) takes presses again once the address has
 * changed.
 */
export function useCreateThenOpen<K extends string>(): CreateThenOpen<K> {
  const navigate = useNavigate();
  const location = useLocation();
  const mounted = useStillMounted();
  const [pending, setPending] = useState<K | null>(null);
  const running = useRef<{ from: string; path: string; opening: boolean } | null>(null);
  const here = useRef(location);
  here.current = location;

  useEffect(() => {
    if (!running.current?.opening || running.current.from === location.key) return;
    running.current = null;
    setPending(null);
  }, [location.key]);

  const run = useCallback(
    async (press: K, create: () => Promise<string>, failed?: () => void) => {
      if (running.current) return;
      const current = { from: here.current.key, path: here.current.pathname, opening: false };
      running.current = current;
      setPending(press);
      let path: string;
      try {
        path = await create();
      } catch {
        running.current = null;
        if (mounted.current) setPending(null);
        failed?.();
        return;
      }
      // the person went elsewhere meanwhile: the page is not opened
      if (!mounted.current || here.current.pathname !== current.path) {
        running.current = null;
        if (mounted.current) setPending(null);
        return;
      }
      current.opening = true;
      void navigate(path, { replace: true });
    },
    [mounted, navigate],
  );

  return { pending, run };
}
