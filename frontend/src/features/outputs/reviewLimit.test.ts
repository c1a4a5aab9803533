import { describe, expect, it } from 'vitest';
import { REVIEW_LIST_WINDOW_MS, reviewListKey, reviewRetryAt, reviewWaits } from './reviewLimit';

const failure = (status: number | string, message = 'An internal error occurred') => ({ status, data: { error: { code: 'X', message } } });
const AT = Date.parse('2026-12-01T10:00:00Z');
const WINDOW = REVIEW_LIST_WINDOW_MS;

describe('when a failed review list can be read again', () => {
  it.each([
    // the attempt was counted before the review failed: a whole window from the failure
    { name: 'an unreadable model answer (500)', error: failure(500), known: null, at: AT + WINDOW },
    { name: 'a provider failure (503)', error: failure(503, 'Provider request failed. Please try again.'), known: null, at: AT + WINDOW },
    { name: 'a provider that refused the request (400)', error: failure(400, 'Provider rejected the request.'), known: null, at: AT + WINDOW },
    // refused for an attempt made within the window before: the kept time while it lies ahead
    { name: 'the 429 after a failure seen here', error: failure(429, 'Review was run recently for this output. Please wait before trying again.'), known: AT + 60_000, at: AT + 60_000 },
    { name: 'a 429 with nothing kept (after a reload)', error: failure(429), known: null, at: AT + WINDOW },
    { name: 'a 429 although the kept time has passed', error: failure(429), known: AT - 1, at: AT + WINDOW },
    // never counted
    { name: 'the output is gone (404)', error: failure(404, 'Output not found: o1'), known: null, at: null },
    { name: 'signed out (401)', error: failure(401), known: null, at: null },
    { name: 'no answer at all', error: { status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, known: null, at: null },
  ])('$name', ({ error, known, at }) => {
    expect(reviewRetryAt(error, AT, known)).toBe(at);
  });

  it('keeps the time per output, version and list, and drops it on request', () => {
    const claims = reviewListKey('o1', 'v1', 'claims');
    const voice = reviewListKey('o1', 'v1', 'voice');
    const newer = reviewListKey('o1', 'v2', 'claims');
    const seen: number[] = [];
    const stop = reviewWaits.subscribe(() => seen.push(reviewWaits.version()));
    expect(reviewWaits.failed(claims, failure(500), AT, 'request-1')).toBe(AT + WINDOW);
    // the refusal of the next attempt does not push the time further out
    expect(reviewWaits.failed(claims, failure(429), AT + 5_000)).toBe(AT + WINDOW);
    expect(reviewWaits.failed(voice, failure(404), AT)).toBeNull();
    expect([reviewWaits.get(claims), reviewWaits.get(voice), reviewWaits.get(newer)]).toEqual([AT + WINDOW, null, null]);
    expect(seen).toHaveLength(1);
    reviewWaits.failed(voice, failure(502), AT);
    reviewWaits.clear(claims);
    expect(reviewWaits.get(claims)).toBeNull();
    // the failure read again from the cache once the wait is over starts no new one
    expect(reviewWaits.failed(claims, failure(500), AT + WINDOW, 'request-1')).toBeNull();
    expect(reviewWaits.get(claims)).toBeNull();
    reviewWaits.clearOutput('o1');
    expect(reviewWaits.get(voice)).toBeNull();
    expect(seen).toHaveLength(4);
    stop();
  });
});
