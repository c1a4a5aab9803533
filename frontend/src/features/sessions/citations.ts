import type { ContextCard } from '../../api/records';
import { addQueryParam, documentPath } from '../../lib/documents';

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

const TYPE_KEYS: Record<string, string> = {
  note: 'doc_note',
  source: 'doc_source',
  session: 'doc_session',
  think_session: 'doc_session',
  insight: 'doc_insight',
  output: 'doc_output',
  message: 'doc_message',
  local_vault: 'doc_local_vault',
};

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
      typeKey: TYPE_KEYS[(card.doc_type ?? '').toLowerCase()] ?? 'doc_source',
      snippet,
      href,
      high: card.evidence_tier === 'high',
    });
  }
  return out;
}
