import { useEffect, useRef } from 'react';

// A page that edits a stored item (a note, an insight, a template, a project, an output, a
// session's title) opens on what is stored now and learns of a change stored elsewhere while
// it is open. The request cache keeps an item's answer for a while after its page has gone; a
// page that opened on that copy would show older words and build its next save on them. So
// such a page reads its item when it opens, unless it has read it itself since (the item it
// has just created), and again each time the window comes back into focus or into view: the
// moment a change made in another window, by a folder scan or by a session becomes something
// the person can meet here. The page's own saves refresh the item through the cache's
// invalidation, as any change does. A window that comes back while a read runs is followed by
// one more read, once that one has answered.

/** The query options of a page that edits a stored item. */
export const READ_STORED_NOW = { refetchOnFocus: true } as const;

/** What `useStoredNow` reads of a query's state. */
export interface QueryAnswer<T> {
  currentData?: T;
  fulfilledTimeStamp?: number;
  isFetching: boolean;
  refetch: () => unknown;
}

/**
 * A query's answer once it is what is stored now: one read since the page opened, or written
 * into the cache since then (the answer of a create the page sent itself). An answer cached
 * before is read again, once; until that read has answered, nothing: a copy cached by an
 * earlier visit is never shown as the item to edit, nor taken as the base of a save. A page
 * that stays while its address names another item passes the item's id: it opens anew on it.
 */
export function useStoredNow<T>(query: QueryAnswer<T>, item?: string): T | undefined {
  // the page opens anew on another item (`item`, for a page that stays as its address names another)
  const opened = useRef({ item, at: 0 });
  if (opened.current.at === 0 || opened.current.item !== item) opened.current = { item, at: Date.now() };
  const data = query.currentData;
  const answeredAt = query.fulfilledTimeStamp ?? 0;
  const fresh = data !== undefined && answeredAt >= opened.current.at;
  // a cached answer, with no read under way: read the item once (a read that fails leaves the
  // query's error for the page to show, with its retry)
  const stale = data !== undefined && !fresh && !query.isFetching;
  const asked = useRef<number | null>(null);
  const refetch = useRef(query.refetch);
  refetch.current = query.refetch;
  useEffect(() => {
    if (!stale || asked.current === answeredAt) return;
    asked.current = answeredAt;
    void refetch.current();
  }, [stale, answeredAt]);
  // The window comes back while a read of the item runs (the one after the page's own save, say):
  // the cache lets the window's read join that one, which may have left before a change made
  // elsewhere meanwhile. The item is read once more after it.
  const fetching = useRef(query.isFetching);
  fetching.current = query.isFetching;
  const readAgain = useRef(false);
  useEffect(() => {
    const back = () => {
      if (document.visibilityState === 'visible' && fetching.current) readAgain.current = true;
    };
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', back);
    return () => {
      window.removeEventListener('focus', back);
      document.removeEventListener('visibilitychange', back);
    };
  }, []);
  useEffect(() => {
    if (query.isFetching || !readAgain.current) return;
    readAgain.current = false;
    void refetch.current();
  }, [query.isFetching]);
  return fresh ? data : undefined;
}
