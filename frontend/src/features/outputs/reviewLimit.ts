import { getErrorStatus } from '../../api/errors';

// How often the claim and voice lists of a review can be recomputed. The
// server lets one user recompute each list of a version once per window and
// counts an attempt before the review runs, so an attempt that then failed
// (an unreadable answer from the model, a provider error) still holds the
// window: asking again at once is refused with 429. The panel keeps, per
// version and list, the time from which a new attempt can work, and offers
// "Try again" only from then on.

export type ReviewList = 'claims' | 'voice';

/** The server's window between two attempts of one user on one list of one version. */
export const REVIEW_LIST_WINDOW_MS = 900_000;

/**
 * When a failed read of a review list can be asked again (epoch milliseconds),
 * or null when at once: a transport failure, a sign-in or a missing output
 * never counted as an attempt. `known` is the time already kept for this list,
 * if any; a 429 keeps it while it lies ahead, else waits a whole window from
 * the refusal (the attempt that holds it was made within the window before).
 */
export function reviewRetryAt(error: unknown, failedAt: number, known: number | null): number | null {
  const status = getErrorStatus(error);
  if (status === null || status === 401 || status === 403 || status === 404) return null;
  if (status === 429 && known !== null && known > failedAt) return known;
  return failedAt + REVIEW_LIST_WINDOW_MS;
}

export const reviewListKey = (outputId: string, versionId: string | null, list: ReviewList) => `${outputId}\n${versionId ?? ''}\n${list}`;

// The times kept for this window's lifetime: they outlive the panel (switching
// tabs, leaving the page and coming back) but not a reload, after which the
// first 429 sets the time again.
const waits = new Map<string, number>();
// Failed requests already counted: a list shown again reads the same failure
// from the request cache, which must not start its wait anew.
const counted = new Set<string>();
const listeners = new Set<() => void>();
let version = 0;

function changed() {
  version += 1;
  for (const listener of listeners) listener();
}

export const reviewWaits = {
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  /** Changes whenever a time is kept or dropped. */
  version: () => version,
  get: (key: string): number | null => waits.get(key) ?? null,
  /**
   * Keeps the time from which the list can be read again after `error`, seen at
   * `failedAt`; answers it. A request id already counted changes nothing.
   */
  failed(key: string, error: unknown, failedAt: number, requestId?: string): number | null {
    if (requestId !== undefined) {
      if (counted.has(requestId)) return waits.get(key) ?? null;
      counted.add(requestId);
    }
    const at = reviewRetryAt(error, failedAt, waits.get(key) ?? null);
    if (at === null) return null;
    if (waits.get(key) !== at) {
      waits.set(key, at);
      changed();
    }
    return at;
  },
  /** Drops the kept time of one list ("Try again" once it has passed). */
  clear(key: string) {
    if (waits.delete(key)) changed();
  },
  /** Drops every kept time of an output: a review run stored fresh lists for it. */
  clearOutput(outputId: string) {
    let any = false;
    for (const key of [...waits.keys()]) {
      if (key.startsWith(`${outputId}\n`)) {
        waits.delete(key);
        any = true;
      }
    }
    if (any) changed();
  },
};
