import { useEffect, useRef, useState } from 'react';
import { DONE_WITHOUT_CONTENT_MS, REVIEW_POLL_MS } from '../../../features/sessions';

/**
 * How long, in ms, a status has been "done" without its content; 0 when not so.
 * The clock restarts whenever `key` (the status and the content) changes, and the
 * hook renders again when the delayed wording is due.
 */
export function useDoneWait(active: boolean, key: string): number {
  const [since, setSince] = useState<{ key: string; at: number } | null>(null);
  const [, setTick] = useState(0);
  const current = active ? (since?.key === key ? since : null) : null;

  useEffect(() => {
    if (!active) {
      setSince(null);
      return;
    }
    const at = Date.now();
    setSince({ key, at });
    const timer = window.setTimeout(() => setTick((n) => n + 1), DONE_WITHOUT_CONTENT_MS + 50);
    return () => window.clearTimeout(timer);
  }, [active, key]);

  return current ? Date.now() - current.at : 0;
}

/** Whether the page is shown (not a hidden tab or a minimised window). */
export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === 'undefined' || document.visibilityState !== 'hidden');
  useEffect(() => {
    const update = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', update);
    return () => document.removeEventListener('visibilitychange', update);
  }, []);
  return visible;
}

/** Calls `reload` every 2 s while `active` and the page is shown. */
export function usePolling(active: boolean, reload: () => void): void {
  const visible = usePageVisible();
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    if (!active || !visible) return;
    const timer = window.setInterval(() => latest.current(), REVIEW_POLL_MS);
    return () => window.clearInterval(timer);
  }, [active, visible]);
}
