import { useCallback, useMemo } from 'react';
import { useTranslations } from 'use-intl';
import { getErrorStatus, serverReason } from '../../api/errors';

// The service runs a search of at most 2,000 characters whose UTF-8 form holds at most 2,000
// bytes: an accented letter takes two of them, a Japanese, Chinese or Korean character three,
// an emoji four. A field that sends a search says so before it sends a longer one.

export const SEARCH_QUERY_MAX = 2000;

const utf8Bytes = (codePoint: number) => (codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4);

/** How many characters at the end of `query` (trimmed, as it is sent) the service would refuse; 0 when it fits. */
export function searchQueryExcess(query: string): number {
  const characters = Array.from(query.trim());
  let bytes = 0;
  let fitting = 0;
  for (const character of characters) {
    bytes += utf8Bytes(character.codePointAt(0) ?? 0);
    if (bytes > SEARCH_QUERY_MAX || fitting === SEARCH_QUERY_MAX) break;
    fitting += 1;
  }
  return characters.length - fitting;
}

const LENGTH_REFUSALS = [/^query exceeds maximum length of \d+ characters$/i, /^query text too long \(max \d+ bytes\)$/i];

/**
 * Why the service refused a search, when it said so and asking again cannot change the answer
 * (a 4xx other than 401, which sends the page to sign-in): the length limit, or the service's
 * own words; null for a failure worth trying again (the network, a time-out, the server's fault).
 */
export function searchRefusal(error: unknown): { tooLong: true } | { tooLong: false; reason: string } | null {
  const status = getErrorStatus(error);
  if (status === null || status < 400 || status >= 500 || status === 401) return null;
  const reason = serverReason(error);
  if (LENGTH_REFUSALS.some((refusal) => refusal.test(reason))) return { tooLong: true };
  return reason ? { tooLong: false, reason } : null;
}

/** What a search field says of a refusal: a line in the place of an error's title, and the rest. */
export interface RefusalText {
  title: string;
  detail?: string;
}

/**
 * The words of the search fields about a refusal: for a search too long, by how much and what
 * the limit is (in the person's language), also when the service refused it; for another
 * refusal, the service's reason.
 */
export function useSearchLimitText() {
  const t = useTranslations('common');
  const tooLong = useCallback(
    (query: string): RefusalText => {
      const excess = searchQueryExcess(query);
      return { title: excess > 0 ? t('search_too_long_by', { count: excess }) : t('search_too_long'), detail: t('search_limit') };
    },
    [t],
  );
  const refused = useCallback(
    (query: string, error: unknown): RefusalText | null => {
      const refusal = searchRefusal(error);
      if (!refusal) return null;
      return refusal.tooLong ? tooLong(query) : { title: refusal.reason };
    },
    [tooLong],
  );
  /** A refusal's words as one text, its two sentences joined as the language writes them. */
  const sentence = useCallback((text: RefusalText) => (text.detail ? t('search_refusal', { first: text.title, second: text.detail }) : text.title), [t]);
  return useMemo(() => ({ tooLong, refused, sentence }), [tooLong, refused, sentence]);
}

