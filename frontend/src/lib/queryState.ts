import { useCallback, useContext, useMemo } from 'react';
import {
  UNSAFE_DataRouterContext as DataRouterContext,
  UNSAFE_NavigationContext as NavigationContext,
  useLocation,
  useNavigate,
  useSearchParams,
  type Location,
} from 'react-router';

// Page state that can be linked lives in the address's query string. These
// helpers read typed values with defaults and write updates that drop members
// equal to their default, so that addresses stay short and stable.

export type QueryValue = string | number | boolean | null | undefined;

function params(search: string | URLSearchParams): URLSearchParams {
  return typeof search === 'string' ? new URLSearchParams(search) : search;
}

export function readStringParam(search: string | URLSearchParams, name: string, fallback = ''): string {
  const value = params(search).get(name);
  return value === null ? fallback : value;
}

export function readIntParam(
  search: string | URLSearchParams,
  name: string,
  fallback: number,
  bounds: { min?: number; max?: number } = {},
): number {
  const raw = params(search).get(name);
  if (raw === null || !/^-?\d+$/.test(raw.trim())) return fallback;
  let value = Number.parseInt(raw, 10);
  if (!Number.isSafeInteger(value)) return fallback;
  if (bounds.min !== undefined && value < bounds.min) value = bounds.min;
  if (bounds.max !== undefined && value > bounds.max) value = bounds.max;
  return value;
}

export function readEnumParam<T extends string>(
  search: string | URLSearchParams,
  name: string,
  allowed: readonly T[],
  fallback: T,
): T {
  const value = params(search).get(name);
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function readBoolParam(search: string | URLSearchParams, name: string, fallback = false): boolean {
  const value = params(search).get(name);
  if (value === 'true' || value === '1') return true;
  if (value === 'false' || value === '0') return false;
  return fallback;
}

/**
 * Applies updates to a query string. A member is removed when its new value
 * is null, undefined, the empty text, or equal to its default; other members
 * keep their order. The result has no leading "?".
 */
export function updateSearch(
  search: string | URLSearchParams,
  updates: Record<string, QueryValue>,
  defaults: Record<string, QueryValue> = {},
): string {
  const next = new URLSearchParams(params(search));
  for (const [name, value] of Object.entries(updates)) {
    const text = value === null || value === undefined ? '' : String(value);
    const fallback = defaults[name];
    const isDefault = fallback !== undefined && fallback !== null && String(fallback) === text;
    if (text === '' || isDefault) next.delete(name);
    else next.set(name, text);
  }
  return next.toString();
}

/** The parts of the address that a page keeps its state in: "" or "?…", and "" or "#…". */
export interface AddressParts {
  search: string;
  hash: string;
}

/** A page's change of its address: a part left out stays; the "?" and "#" may be left out. */
export type AddressChange = Partial<AddressParts>;

export interface AddressWriteOptions {
  /** Adds a history entry; by default the current one is replaced. */
  push?: boolean;
  /** The history state of the written entry (none by default; the entry is marked as the page's own either way). */
  state?: unknown;
  /**
   * Another path for the page itself: a page that made its item takes the item's own address
   * (the new-note page becoming the note's page), without leaving.
   */
  pathname?: string;
}

/**
 * Writes the address from what it holds when called. `edit` gets the address as it
 * stands now and returns the parts to change, or null to leave it as it is.
 */
export type AddressWriter = (edit: (current: AddressParts) => AddressChange | null, options?: AddressWriteOptions) => void;

/** The history state member that marks an entry the page wrote itself. */
const OWN_WRITE = '__lumethOwnAddress';

const markOwnWrite = (state: unknown): Record<string, unknown> =>
  ({ ...(state !== null && typeof state === 'object' ? (state as Record<string, unknown>) : {}), [OWN_WRITE]: true });

/**
 * Whether a location was written by its page through `useAddressWriter` (a consumed
 * parameter, a filter, a tab): such a move is the page's own, not the person leaving it.
 */
export function isOwnAddressWrite(location: Pick<Location, 'state'>): boolean {
  const state: unknown = location.state;
  return state !== null && typeof state === 'object' && (state as Record<string, unknown>)[OWN_WRITE] === true;
}

const withPrefix = (prefix: string, text: string) => {
  const bare = text.startsWith(prefix) ? text.slice(prefix.length) : text;
  return bare ? `${prefix}${bare}` : '';
};

/**
 * The writer of the page's address. The router takes a navigation, and the browser's
 * address with it, as it is made, but the page renders it later (much later on a busy
 * machine), so a change made in between must not start from the location of the last
 * render, or it would write back what the one before changed. The edit reads the
 * router's own location instead: the data router's (or the one it is loading, were a
 * route to get a loader), or the history's of a plain router (`MemoryRouter` in tests).
 * Once the router has left the page's path the page is on its way out: its writes are
 * dropped, so that a late one never takes the user back.
 */
export function useAddressWriter(): AddressWriter {
  const dataRouter = useContext(DataRouterContext);
  const { navigator } = useContext(NavigationContext);
  const rendered = useLocation();
  const navigate = useNavigate();
  const router = dataRouter?.router ?? null;
  const history = router || !('location' in navigator) ? null : (navigator as typeof navigator & { location: Location });
  // a router that exposes neither (none of this application's) falls back to the render's location
  const fallback = router || history ? null : rendered;
  const { pathname } = rendered;
  return useCallback(
    (edit, options = {}) => {
      const live = router ? (router.state.navigation.location ?? router.state.location) : (history?.location ?? fallback);
      if (!live || live.pathname !== pathname) return;
      const change = edit({ search: live.search, hash: live.hash });
      if (!change) return;
      navigate(
        {
          pathname: options.pathname ?? pathname,
          search: withPrefix('?', change.search ?? live.search),
          hash: withPrefix('#', change.hash ?? live.hash),
        },
        { replace: !options.push, state: markOwnWrite(options.state) },
      );
    },
    [router, history, fallback, pathname, navigate],
  );
}

/**
 * Changes of the address in a page's own terms: `read` parses the address into the page's
 * state and `write` gives the parts a change leads to. A change given as a function is built
 * from the address as it stands when it is made, not as the page last rendered it, so that a
 * toggle or a step pressed again before that render takes both presses. `read` and `write`
 * are module functions (the callback follows them).
 */
export function useAddressChange<Address, Change>(
  read: (search: string, hash: string) => Address,
  write: (search: string, hash: string, change: Change) => AddressChange,
): (change: Change | ((now: Address) => Change)) => void {
  const writeAddress = useAddressWriter();
  return useCallback(
    (change) =>
      writeAddress(({ search, hash }) =>
        write(search, hash, typeof change === 'function' ? (change as (now: Address) => Change)(read(search, hash)) : change),
      ),
    [writeAddress, read, write],
  );
}

/**
 * One query member as React state. Setting it replaces the history entry
 * unless `push` is asked for.
 */
export function useQueryParam(
  name: string,
  fallback = '',
): [string, (value: QueryValue, options?: { push?: boolean }) => void] {
  const [searchParams] = useSearchParams();
  const write = useAddressWriter();
  const value = useMemo(() => readStringParam(searchParams, name, fallback), [searchParams, name, fallback]);
  const setValue = useCallback(
    (next: QueryValue, options?: { push?: boolean }) =>
      write((current) => ({ search: updateSearch(current.search, { [name]: next }, { [name]: fallback }) }), { push: options?.push }),
    [name, fallback, write],
  );
  return [value, setValue];
}
