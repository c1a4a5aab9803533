import type { SearchCard } from './api';
import { addQueryParam, documentPath, resolveDocKind } from '../../lib/documents';

export const QUICK_SEARCH_LIMIT = 6;
export const QUICK_SEARCH_DELAY_MS = 240;
export const QUICK_SEARCH_MIN_CHARS = 2;

/** What the result links read of a card; a message result opens in the session named by `session_id`. */
export type ResultLinkCard = Pick<SearchCard, 'doc_id' | 'doc_type'> &
  Partial<Pick<SearchCard, 'note_type' | 'decision_id'>> & { session_id?: string | null };

export type ResultTypeKey = 'type_note' | 'type_source' | 'type_session' | 'type_insight' | 'type_output';

export function resultKind(card: ResultLinkCard): string {
  return resolveDocKind(card.doc_type, card.note_type, card.decision_id);
}

export function resultTypeKey(card: ResultLinkCard): ResultTypeKey {
  switch (resultKind(card)) {
    case 'note':
      return 'type_note';
    case 'think_session':
    case 'session':
      return 'type_session';
    case 'insight':
      return 'type_insight';
    case 'output':
      return 'type_output';
    default:
      return 'type_source';
  }
}

/** The page a result opens, with `returnTo` before any fragment; null when it cannot be opened. */
export function resultTarget(card: ResultLinkCard, returnTo: string): string | null {
  const kind = resultKind(card);
  let path: string | undefined;
  if (kind === 'message') {
    path = documentPath('message', card.doc_id, { sessionId: card.session_id });
    if (!path) return null;
  } else if (kind === 'insight') {
    const id = (card.doc_type ?? '').trim().toLowerCase() === 'decision' && card.decision_id ? card.decision_id : card.doc_id;
    path = documentPath('insight', id);
  } else {
    path = documentPath(kind, card.doc_id, { noteType: card.note_type, sessionId: card.session_id });
  }
  path ??= documentPath('source', card.doc_id);
  if (!path) return null;
  return addQueryParam(path, 'returnTo', returnTo);
}

export function searchPageTarget(query: string, returnTo: string): string {
  return `/search?q=${encodeURIComponent(query)}&returnTo=${encodeURIComponent(returnTo)}`;
}
