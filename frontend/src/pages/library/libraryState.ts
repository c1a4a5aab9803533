import { isSafeReturnPath } from '../../lib/returnPath';

// The library keeps its whole browsing state in the address's query string,
// so that a view can be linked, restored with the back button and handed to
// other pages as a return path.

export const LIBRARY_TABS = ['sources', 'notes', 'insights'] as const;
export type LibraryTab = (typeof LIBRARY_TABS)[number];
export const LIBRARY_SORTS = ['updated_at', 'created_at', 'title'] as const;
export type LibrarySort = (typeof LIBRARY_SORTS)[number];
export const SOURCE_FILTERS = ['all', 'pdfs', 'web', 'audio'] as const;
export type SourceFilter = (typeof SOURCE_FILTERS)[number];
export const INSIGHT_STATUSES = ['draft', 'active', 'archived'] as const;
export type InsightStatusFilter = (typeof INSIGHT_STATUSES)[number];

export const PAGE_SIZES: Record<LibraryTab, number> = { notes: 50, sources: 100, insights: 50 };
export const PAGE_KEYS: Record<LibraryTab, 'npage' | 'spage' | 'ipage'> = { notes: 'npage', sources: 'spage', insights: 'ipage' };

export interface LibraryState {
  tab: LibraryTab;
  q: string;
  sort: LibrarySort;
  source: SourceFilter;
  istat: InsightStatusFilter | null;
  npage: number;
  spage: number;
  ipage: number;
  /** A path inside the application, or null. */
  returnTo: string | null;
}

export type LibraryChange = Partial<Omit<LibraryState, 'returnTo'>>;

const LEGACY_SOURCE_TABS = new Set<string>(['pdfs', 'web', 'audio']);

const oneOf = <T extends string>(values: readonly T[], value: string | null): T | null =>
  value !== null && (values as readonly string[]).includes(value) ? (value as T) : null;

/** A page number: a whole number above 0, else 1. */
export function readPage(value: string | null): number {
  if (value === null || !/^\d+$/.test(value)) return 1;
  const page = Number(value);
  return Number.isSafeInteger(page) && page > 0 ? page : 1;
}

export function readLibraryState(search: string | URLSearchParams): LibraryState {
  const params = typeof search === 'string' ? new URLSearchParams(search) : search;
  const rawTab = params.get('tab') ?? params.get('type');
  const legacySource = rawTab !== null && LEGACY_SOURCE_TABS.has(rawTab) ? (rawTab as SourceFilter) : null;
  const tab = legacySource ? 'sources' : (oneOf(LIBRARY_TABS, rawTab) ?? 'sources');
  const returnTo = params.get('returnTo');
  return {
    tab,
    q: params.get('q') ?? '',
    sort: oneOf(LIBRARY_SORTS, params.get('sort')) ?? 'updated_at',
    source: oneOf(SOURCE_FILTERS, params.get('source')) ?? legacySource ?? 'all',
    istat: oneOf(INSIGHT_STATUSES, params.get('istat')),
    npage: readPage(params.get('npage')),
    spage: readPage(params.get('spage')),
    ipage: readPage(params.get('ipage')),
    returnTo: isSafeReturnPath(returnTo) ? returnTo : null,
  };
}

/**
 * The query string after a change of the state (without "?"). Parameters the
 * library does not own (such as `returnTo`) keep their place; a value equal to
 * its default leaves the address, and so does the older `type`. A tab or type
 * that held a source filter ("web") is written as the sources tab with that
 * filter, so that the view stays the same.
 */
export function writeLibraryState(search: string | URLSearchParams, change: LibraryChange): string {
  const params = new URLSearchParams(typeof search === 'string' ? search : search.toString());
  const next = { ...readLibraryState(params), ...change };
  const values: Record<string, string | null> = {
    tab: next.tab === 'sources' ? null : next.tab,
    q: next.q === '' ? null : next.q,
    sort: next.sort === 'updated_at' ? null : next.sort,
    source: next.source === 'all' ? null : next.source,
    istat: next.istat,
    npage: next.npage > 1 ? String(next.npage) : null,
    spage: next.spage > 1 ? String(next.spage) : null,
    ipage: next.ipage > 1 ? String(next.ipage) : null,
  };
  params.delete('type');
  for (const [key, value] of Object.entries(values)) {
    if (value === null) params.delete(key);
    else params.set(key, value);
  }
  return params.toString();
}

/** The change that resets every page number. */
export const FIRST_PAGES: LibraryChange = { npage: 1, spage: 1, ipage: 1 };

/** The number of pages of a list: at least 1. */
export function pageCount(total: number | null | undefined, pageSize: number): number {
  const count = typeof total === 'number' && Number.isFinite(total) ? Math.ceil(total / pageSize) : 0;
  return Math.max(1, count);
}

/** The library address with the live filter text in `q`: what the library hands on as `returnTo`. */
export function libraryAddress(pathname: string, search: string, hash: string, liveQuery: string): string {
  const params = new URLSearchParams(search);
  if (liveQuery.trim()) params.set('q', liveQuery);
  else params.delete('q');
  const query = params.toString();
  return `${pathname}${query ? `?${query}` : ''}${hash}`;
}

/** Filters that count as active on a tab (sort on notes, source filter on sources, status on insights). */
export function activeFilterCount(state: LibraryState): number {
  if (state.tab === 'notes') return state.sort !== 'updated_at' ? 1 : 0;
  if (state.tab === 'sources') return state.source !== 'all' ? 1 : 0;
  return state.istat ? 1 : 0;
}
