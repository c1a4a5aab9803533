import { useCallback, useState } from 'react';
import type { ContextCard } from '../../api/records';
import { CARD_INSIGHTS_SESSION_PREFIX, readSessionString, writeSessionString } from '../../lib/storage';

// The insights saved from a session's context cards in this tab, by card: a card saved
// already says so and opens its insight, so that pressing on (the focus back on the card,
// Back from the insight) never stores a second insight of the same words.

/** A card in the list: its document and chunk together. */
export const cardKey = (card: Pick<ContextCard, 'doc_id' | 'chunk_id'>): string => `${card.doc_id}:${card.chunk_id ?? ''}`;

type Saved = Readonly<Record<string, string>>;

function readSaved(sessionId: string): Saved {
  try {
    const value: unknown = JSON.parse(readSessionString(`${CARD_INSIGHTS_SESSION_PREFIX}${sessionId}`) ?? '{}');
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
  } catch {
    return {};
  }
}

export interface SavedCardInsights {
  /** The id of the insight saved from the card, if one was. */
  insightOf(card: Pick<ContextCard, 'doc_id' | 'chunk_id'>): string | undefined;
  /** The card's statement was stored as the insight `insightId`. */
  remember(card: Pick<ContextCard, 'doc_id' | 'chunk_id'>, insightId: string): void;
}

export function useSavedCardInsights(sessionId: string): SavedCardInsights {
  const [state, setState] = useState(() => ({ sessionId, saved: readSaved(sessionId) }));
  // another session's page in the same place reads that session's
  const current = state.sessionId === sessionId ? state : { sessionId, saved: readSaved(sessionId) };
  if (current !== state) setState(current);
  const remember = useCallback(
    (card: Pick<ContextCard, 'doc_id' | 'chunk_id'>, insightId: string) => {
      const saved = { ...readSaved(sessionId), [cardKey(card)]: insightId };
      writeSessionString(`${CARD_INSIGHTS_SESSION_PREFIX}${sessionId}`, JSON.stringify(saved));
      setState({ sessionId, saved });
    },
    [sessionId],
  );
  const { saved } = current;
  const insightOf = useCallback((card: Pick<ContextCard, 'doc_id' | 'chunk_id'>) => saved[cardKey(card)], [saved]);
  return { insightOf, remember };
}
