import { useCallback, useContext, useRef, useState } from 'react';
import { UNSAFE_DataRouterContext as DataRouterContext, useLocation, useNavigate } from 'react-router';
import { useStillMounted } from './useStillMounted';

export interface CreateThenOpen<K extends string> {
  /** The press whose create runs, or whose page is opening; null when none. */
  pending: K | null;
  /**
   * Runs `create`, which makes something and answers the path of its page, and opens that page
   * in this one's place in the history. Ignored while another press of the part is pending;
   * `failed` runs when the create rejects (also once the person has left the page).
   */
  run: (press: K, create: () => Promise<string>, failed?: (error: unknown) => void) => Promise<void>;
}

interface Running<K> {
  press: K;
  /** The address of the press: the page opened replaces it. */
  from: string;
  path: string;
  opening: boolean;
}

/**
 * A press that creates something and opens its page. The press stays pending from the press
 * until the page has moved, not only while the request runs: the new page may take a moment
 * to load, and a button enabled again meanwhile would make a second one at the next Enter or
 * Space. The new page takes this one's place in the history, so that Back leads to where the
 * person was before. A person who has left the page before the answer stays where they went.
 * A part that stays through the move (the layout's) sees the press end in the render that
 * shows the new address. A move the leave guard holds (it asks about words elsewhere on the
 * page) ends the press too: after "Stay" the page is where it was, and the press can be made
 * again.
 */
export function useCreateThenOpen<K extends string>(): CreateThenOpen<K> {
  const navigate = useNavigate();
  const location = useLocation();
  // the router's own address: the page renders a move later than the router takes it
  const router = useContext(DataRouterContext)?.router ?? null;
  const mounted = useStillMounted();
  const [running, setRunning] = useState<Running<K> | null>(null);
  const live = useRef<Running<K> | null>(null);
  const here = useRef(location);
  here.current = location;
  const moved = (entry: Running<K> | null) => entry !== null && entry.opening && entry.from !== here.current.key;
  const liveAddress = () => router?.state.location ?? here.current;

  const run = useCallback(
    async (press: K, create: () => Promise<string>, failed?: (error: unknown) => void) => {
      if (live.current && !moved(live.current)) return;
      const entry: Running<K> = { press, from: here.current.key, path: liveAddress().pathname, opening: false };
      live.current = entry;
      setRunning(entry);
      const end = () => {
        live.current = null;
        if (mounted.current) setRunning(null);
      };
      let path: string;
      try {
        path = await create();
      } catch (error) {
        end();
        failed?.(error);
        return;
      }
      // the person went elsewhere meanwhile: the page is not opened
      if (!mounted.current || liveAddress().pathname !== entry.path) {
        end();
        return;
      }
      const opening = { ...entry, from: here.current.key, opening: true };
      live.current = opening;
      setRunning(opening);
      const before = liveAddress().key;
      await navigate(path, { replace: true });
      if (liveAddress().key === before) end();
    },
    [mounted, navigate, router],
  );

  return { pending: running && !moved(running) ? running.press : null, run };
}
