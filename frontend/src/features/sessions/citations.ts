import type { ContextCard } from '../../api/records';
import { addQueryParam, documentPath } from '../../lib/documents';
import { docTypeKey } from './review';

// The citation list under an assistant message of the ended transcript: the
// context cards the answer used, in order and once each.

export interface CitationEntry {
  number: number;
  title: string;
  /** Key of the document type label ("doc_note", …). */
  typeKey: string;
  snippet: string;
  href: string | undefined;
  high: boolean;
}

/** The cards a message referenced, in order and once each; ids without a current card are skipped. */
export function citationEntries(
  referencedIds: readonly string[] | null | undefined,
  cards: readonly ContextCard[] | null | undefined,
  sessionId: string,
  returnPath: string,
): CitationEntry[] {
  const byId = new Map<string, ContextCard>();
  for (const card of cards ?? []) if (!byId.has(card.doc_id)) byId.set(card.doc_id, card);
  const seen = new Set<string>();
  const out: CitationEntry[] = [];
  for (const id of referencedIds ?? []) {
    if (seen.has(id)) continue;
    seen.add(id);
    const card = byId.get(id);
    if (!card) continue;
    const snippet = Array.from((card.snippet ?? '').replace(/\s+/g, ' ').trim()).slice(0, 120).join('');
    let href = documentPath(card.doc_type, card.doc_id, { sessionId, highlight: card.snippet, noteType: card.note_type });
    if (href && !href.startsWith('/sessions/')) href = addQueryParam(href, 'returnTo', returnPath);
    out.push({
      number: out.length + 1,
      title: card.title || '',
      typeKey: docTypeKey(card.doc_type),
      snippet,
      href,
      high: card.evidence_tier === 'high',
    });
  }
  return out;
}
