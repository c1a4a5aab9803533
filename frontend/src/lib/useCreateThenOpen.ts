import { useCallback, useContext, useLayoutEffect, useRef, useState } from 'react';
import { UNSAFE_DataRouterContext as DataRouterContext, useLocation, useNavigate } from 'react-router';
import { focusIsLost, recoverFocus, restingPlace } from './focus';
import { useStillMounted } from './useStillMounted';

export interface CreateThenOpen<K extends string> {
  /** The press whose create runs, or whose page is opening; null when none. */
  pending: K | null;
  /**
   * Runs `create`, which makes something and answers the path of its page, and opens that
   * page. Ignored while another press of the part is pending; `failed` runs when the create
   * rejects (also once the person has left the page).
   */
  run: (press: K, create: () => Promise<string>, failed?: (error: unknown) => void) => Promise<void>;
}

export interface CreateThenOpenOptions {
  /**
   * The page opened takes this one's place in the history. Only for a page that exists to
   * create the item (a form that would show empty again); a press made on a page with content
   * of its own opens the new page on top of it, so that Back returns there.
   */
  replace?: boolean;
}

interface Running<K> {
  press: K;
  /** The address of the press: the page has moved once the part renders another one. */
  from: string;
  path: string;
  opening: boolean;
}

/** How long the page opened may take to show its heading before the focus is left alone. */
const ARRIVAL_WAIT_MS = 15_000;

/** The heading of the page in the main region, as a resting place, unless it is one of `before`. */
function mainHeading(before: ReadonlySet<Element>): HTMLElement | null {
  const heading = document.querySelector<HTMLElement>('main h1');
  return heading && !before.has(heading) ? heading : null;
}

/**
 * Once the page opened shows its heading, gives the heading the focus when the focus has fallen
 * to the page (the pressed control went away with the page it was on). The headings shown at
 * the press (`before`) are the old page's: the new page may take a moment to come, and longer
 * to show its item. A page may draw its heading anew as its item comes (a state shown for a
 * moment, then the item's own header): while the focus rests on the heading given, the wait
 * goes on, and the heading drawn in its place takes the focus in turn. A focus the person, or
 * the new page itself, put elsewhere stays, and so does one still on the pressed control when
 * the heading shows (a part that stays through the move). The wait ends when the person goes
 * on to another page (`opened` turns false).
 */
function focusHeadingOnArrival(opened: () => boolean, before: ReadonlySet<Element>, pressed: Element | null) {
  let given: HTMLElement | null = null;
  const settled = () => {
    if (!opened()) return true;
    const active = document.activeElement;
    if (given && active === given) return false;
    if (!focusIsLost()) return active !== pressed || mainHeading(before) !== null;
    const heading = mainHeading(before);
    if (heading && recoverFocus(restingPlace(heading))) given = heading;
    return false;
  };
  if (settled()) return;
  const observer = new MutationObserver(() => {
    if (settled()) stop();
  });
  const timer = window.setTimeout(() => stop(), ARRIVAL_WAIT_MS);
  function stop() {
    observer.disconnect();
    window.clearTimeout(timer);
  }
  observer.observe(document.body, { childList: true, subtree: true });
}

/**
 * A press that creates something and opens its page. The press stays pending from the press
 * until the page has moved, not only while the request runs: the new page may take a moment
 * to load, and a button enabled again meanwhile would make a second one at the next Enter or
 * Space. The new page opens on top of this one in the history (Back returns here), unless
 * `replace`. A person who has left the page before the answer stays where they went.
 * A part that stays through the move (the layout's) sees the press end in the render that
 * shows the new address. A move the leave guard holds (it asks about words elsewhere on the
 * page) ends the press too: after "Stay" the page is where it was, and the press can be made
 * again.
 *
 * The focus: the pressed control keeps it while the press is pending. Once the new page has
 * come, its heading takes it if it fell to the page; after a failure the pressed control gets
 * it back if it fell meanwhile.
 */
export function useCreateThenOpen<K extends string>({ replace = false }: CreateThenOpenOptions = {}): CreateThenOpen<K> {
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
  // A part that stays through the move forgets the press once it has rendered the new address:
  // Back leads to the entry the press was made on, where the press has ended.
  useLayoutEffect(() => {
    if (!running || !moved(running)) return;
    if (live.current === running) live.current = null;
    setRunning(null);
    // the address the part renders
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running, location.key]);
  // the control of a press that failed, to be given the focus back once the part shows it again
  const refocus = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const pressed = refocus.current;
    refocus.current = null;
    if (pressed instanceof HTMLElement && pressed.isConnected) recoverFocus(pressed);
  }, [running]);

  const run = useCallback(
    async (press: K, create: () => Promise<string>, failed?: (error: unknown) => void) => {
      if (live.current && !moved(live.current)) return;
      const active = document.activeElement;
      const pressed = active && active !== document.body ? active : null;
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
        refocus.current = pressed;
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
      const headings = new Set(document.querySelectorAll('main h1'));
      await navigate(path, { replace });
      const opened = liveAddress();
      if (opened.key === before) {
        end();
        return;
      }
      // the page may rewrite its own query as it comes (a session drops `bootstrap`)
      focusHeadingOnArrival(() => liveAddress().pathname === opened.pathname, headings, pressed);
    },
    [mounted, navigate, router, replace],
  );

  return { pending: running && !moved(running) ? running.press : null, run };
}
