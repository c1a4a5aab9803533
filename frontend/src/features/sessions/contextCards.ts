// Rules of the session's context cards: which are shown and in what order, the
// counts, the cleaned snippet of a session card, the "why this card" lines, the
// conflict resolution choices, the links of cards and evidence, and the bodies
// of the requests the panel sends. Nothing here renders.

import type { CardDirectRelation, ContextCard, EvidenceRef } from '../../api/records';
import { addQueryParam, documentPath } from '../../lib/documents';

export type CardTier = 'high' | 'medium' | 'low';

/** "high", "medium" or "low"; any other value counts as "low". */
export function cardTier(card: Pick<ContextCard, 'evidence_tier'>): CardTier {
  const tier = card.evidence_tier;
  return tier === 'high' || tier === 'medium' ? tier : 'low';
}

export const isConflictCard = (card: Pick<ContextCard, 'doc_type'>) => card.doc_type === 'conflict';

export function conflictStatus(card: Pick<ContextCard, 'conflict_payload'>): string {
  return card.conflict_payload?.status ?? 'pending';
}

/** Resolved and dismissed conflicts leave the active list. */
export function isSettledConflict(card: ContextCard): boolean {
  if (!isConflictCard(card)) return false;
  const status = conflictStatus(card);
  return status === 'resolved' || status === 'dismissed';
}

export const isPendingConflict = (card: ContextCard) => isConflictCard(card) && conflictStatus(card) === 'pending';

export const isInsightCard = (card: Pick<ContextCard, 'note_type' | 'doc_type'>) =>
  (card.note_type ?? '').toLowerCase() === 'insight' || card.doc_type === 'insight';

const TIER_RANK: Record<CardTier, number> = { high: 0, medium: 1, low: 2 };

/** Pending conflicts, then pinned cards, then the stronger tier, then the higher score. */
export function compareCards(a: ContextCard, b: ContextCard): number {
  const conflict = Number(isPendingConflict(b)) - Number(isPendingConflict(a));
  if (conflict) return conflict;
  const pinned = Number(Boolean(b.is_pinned)) - Number(Boolean(a.is_pinned));
  if (pinned) return pinned;
  const tier = TIER_RANK[cardTier(a)] - TIER_RANK[cardTier(b)];
  if (tier) return tier;
  return (b.score ?? Number.NEGATIVE_INFINITY) - (a.score ?? Number.NEGATIVE_INFINITY) || 0;
}

export interface VisibleCards {
  /** The list the panel shows, in its order. */
  active: ContextCard[];
  /** Resolved and dismissed conflicts, for the collapsed section. */
  settled: ContextCard[];
  pendingConflicts: number;
}

/**
 * What the panel lists: never the session's own document; settled conflicts apart, but for those
 * whose panel still holds the person's words (`held`, by document id); the high-evidence filter
 * keeps conflicts.
 */
export function visibleCards(cards: readonly ContextCard[], sessionId: string, highOnly: boolean, held: ReadonlySet<string> = new Set()): VisibleCards {
  const own = cards.filter((card) => card.doc_id !== sessionId);
  const apart = (card: ContextCard) => isSettledConflict(card) && !held.has(card.doc_id);
  const settled = own.filter(apart);
  const active = own
    .filter((card) => !apart(card))
    .filter((card) => !highOnly || isConflictCard(card) || cardTier(card) === 'high')
    .sort(compareCards);
  return { active, settled, pendingConflicts: active.filter(isPendingConflict).length };
}

/** The count on the narrow window's tray toggle: every card but the session itself and settled conflicts. */
export function trayCount(cards: readonly ContextCard[], sessionId: string): number {
  return cards.filter((card) => card.doc_id !== sessionId && !isSettledConflict(card)).length;
}

// ---------------------------------------------------------------- snippets

const SESSION_HEADING = /^#\s+session\s*:/i;
const META_LINE = /^(#\s+session|purpose|date)\s*:/i;
const BARE_H2 = /^##\s*$/;
const TRANSCRIPT_H2 = /^##\s+(messages|transcript|conversation)\b/i;

/**
 * The snippet of a session card without the export's header lines and transcript
 * headings; `null` when nothing is left (the panel then shows its own sentence).
 * Other cards keep their snippet.
 */
export function cleanCardSnippet(card: Pick<ContextCard, 'doc_type' | 'snippet'>): string | null {
  const snippet = card.snippet ?? '';
  if (card.doc_type !== 'think_session' && !SESSION_HEADING.test(snippet.trimStart())) return snippet;
  const lines = snippet
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((line) => line.replace(/\s+$/, ''))
    .filter((line) => {
      const trimmed = line.trim();
      return !META_LINE.test(trimmed) && !BARE_H2.test(trimmed) && !TRANSCRIPT_H2.test(trimmed);
    });
  const text = lines.join('\n').trim();
  return text ? text : null;
}

// ---------------------------------------------------------------- why this card

export type CardSourceKey = 'source_hybrid' | 'source_keyword' | 'source_semantic' | 'source_graph' | 'source_pinned' | 'source_other';

export function cardSourceKey(source: string | null | undefined): CardSourceKey {
  switch (source) {
    case 'hybrid':
      return 'source_hybrid';
    case 'keyword':
      return 'source_keyword';
    case 'semantic':
      return 'source_semantic';
    case 'graph':
      return 'source_graph';
    case 'pinned':
      return 'source_pinned';
    default:
      return 'source_other';
  }
}

export type CardTypeKey = 'type_note' | 'type_source' | 'type_session';

/** "Note", "Source" or "Session"; any other type reads as a note. */
export function cardTypeKey(docType: string | null | undefined): CardTypeKey {
  if (docType === 'source') return 'type_source';
  if (docType === 'think_session') return 'type_session';
  return 'type_note';
}

export type SimilarityKey = 'similarity_high' | 'similarity_mid' | 'similarity_low';

export function similarityKey(score: number): SimilarityKey {
  if (score >= 0.8) return 'similarity_high';
  if (score >= 0.6) return 'similarity_mid';
  return 'similarity_low';
}

/** A relation written as "from label to". */
export function relationText(relation: CardDirectRelation, label: (type: string) => string): string {
  return [relation.from, label(relation.relation_type), relation.to].join(' ');
}

/** The facts behind a card, as the tooltip lists them; absent facts are left out. */
export interface CardWhyFacts {
  typeKey: CardTypeKey;
  sourceKey: CardSourceKey;
  matched: string | null;
  similarity: SimilarityKey | null;
  entity: string | null;
  /** "hop_direct" for distance 0, "hop_one" for 1, else null. */
  hop: 'hop_direct' | 'hop_one' | null;
  shared: string | null;
  relations: string | null;
}

export function cardWhyFacts(card: ContextCard, label: (type: string) => string): CardWhyFacts {
  const why = card.why ?? undefined;
  const terms = (why?.fts?.matched_terms ?? []).filter((term) => typeof term === 'string' && term);
  const similarity = why?.vector?.similarity_score;
  const hopDistance = why?.graph?.hop_distance;
  const shared = (card.relationship?.shared_entities ?? []).slice(0, 8);
  const relations = (card.relationship?.direct_relations ?? []).slice(0, 2);
  return {
    typeKey: cardTypeKey(card.doc_type),
    sourceKey: cardSourceKey(card.source),
    matched: terms.length ? terms.join(', ') : null,
    similarity: typeof similarity === 'number' && Number.isFinite(similarity) ? similarityKey(similarity) : null,
    entity: why?.graph_boost_entity ? why.graph_boost_entity : null,
    hop: hopDistance === 0 ? 'hop_direct' : hopDistance === 1 ? 'hop_one' : null,
    shared: shared.length ? shared.join(', ') : null,
    relations: relations.length ? relations.map((relation) => relationText(relation, label)).join(' | ') : null,
  };
}

export type TierReasonKey =
  | 'tier_reason_user_note'
  | 'tier_reason_insight_note'
  | 'tier_reason_uncategorized_note'
  | 'tier_reason_web_excerpt'
  | 'tier_reason_document_excerpt'
  | 'tier_reason_transcript'
  | 'tier_reason_unknown_source'
  | 'tier_reason_session_text'
  | 'tier_reason_generated_output'
  | 'tier_reason_uncited'
  | 'tier_reason_conflict_pair';

// The service gives each card's evidence tier with a short reason in English: the reasons it
// is known to give read in the interface language, any other reason as it comes.
const TIER_REASON_KEYS: Record<string, TierReasonKey> = {
  'User note': 'tier_reason_user_note',
  'Insight note': 'tier_reason_insight_note',
  'Uncategorized note': 'tier_reason_uncategorized_note',
  'Web excerpt': 'tier_reason_web_excerpt',
  'Document excerpt': 'tier_reason_document_excerpt',
  'Audio/video transcript': 'tier_reason_transcript',
  'Unknown source type': 'tier_reason_unknown_source',
  'Session text only': 'tier_reason_session_text',
  'Generated output': 'tier_reason_generated_output',
  'Hypothesis / Uncited': 'tier_reason_uncited',
  'Conflict evidence pair': 'tier_reason_conflict_pair',
};

/** A card's evidence-tier reason as a message key of `session_context`, or as the text itself; none when blank. */
export function tierReason(reason: string | null | undefined): { key: TierReasonKey } | { text: string } | null {
  const text = (reason ?? '').trim();
  if (!text) return null;
  const key = TIER_REASON_KEYS[text];
  return key ? { key } : { text };
}

// ---------------------------------------------------------------- conflicts

export type ResolutionChoiceId = 'past_correct' | 'supersede' | 'conditional' | 'earlier_wrong' | 'later_wrong';

export interface ResolutionChoice {
  id: ResolutionChoiceId;
  /** Message keys of its label and description. */
  labelKey: string;
  descriptionKey: string;
  /** Drawn as destructive and confirmed first. */
  destructive: boolean;
}

const choice = (id: ResolutionChoiceId, key: string, destructive = false): ResolutionChoice => ({
  id,
  labelKey: `choice_${key}`,
  descriptionKey: `choice_${key}_hint`,
  destructive,
});

export function resolutionChoices(conflictType: string | null | undefined): ResolutionChoice[] {
  if (conflictType === 'session_vs_past') {
    return [choice('past_correct', 'past_correct'), choice('supersede', 'supersede', true), choice('conditional', 'past_conditional')];
  }
  return [choice('earlier_wrong', 'earlier_wrong'), choice('later_wrong', 'later_wrong'), choice('conditional', 'session_conditional')];
}

/** The body of a conflict action; a blank note is left out. */
export function conflictActionBody(
  action: 'resolve' | 'dismiss' | 'defer',
  resolution?: { choice: ResolutionChoiceId; note?: string },
): { action: string; resolution?: { choice: string; note?: string } } {
  if (action !== 'resolve' || !resolution) return { action };
  const note = (resolution.note ?? '').trim();
  return { action, resolution: note ? { choice: resolution.choice, note } : { choice: resolution.choice } };
}

export type EvidenceLabelKey =
  | 'evidence_note'
  | 'evidence_insight'
  | 'evidence_output'
  | 'evidence_session'
  | 'evidence_message'
  | 'evidence_source'
  | 'evidence_local_vault';

export function evidenceLabelKey(sourceType: string | null | undefined): EvidenceLabelKey {
  switch (sourceType) {
    case 'note':
      return 'evidence_note';
    case 'insight':
    case 'decision':
      return 'evidence_insight';
    case 'output':
      return 'evidence_output';
    case 'think_session':
    case 'session':
      return 'evidence_session';
    case 'message':
      return 'evidence_message';
    case 'local_vault':
      return 'evidence_local_vault';
    default:
      return 'evidence_source';
  }
}

// ---------------------------------------------------------------- links

/** The page a link leads to; pages outside the session learn their way back. */
function withReturn(path: string | undefined, sessionId: string): string | undefined {
  if (!path) return undefined;
  if (path.startsWith('#') || path.startsWith('/sessions/')) return path;
  return addQueryParam(path, 'returnTo', `/sessions/${sessionId}`);
}

export function cardLink(card: ContextCard, sessionId: string): string | undefined {
  const kind = isInsightCard(card) ? 'insight' : card.doc_type;
  return withReturn(documentPath(kind, card.doc_id, { sessionId, noteType: card.note_type }), sessionId);
}

export function evidenceLink(evidence: Pick<EvidenceRef, 'source_type' | 'source_id'> | null | undefined, sessionId: string): string | undefined {
  if (!evidence) return undefined;
  return withReturn(documentPath(evidence.source_type, evidence.source_id, { sessionId }), sessionId);
}

// ---------------------------------------------------------------- save insight

/** "Save insight" needs the chunk and the version the statement came from, and is not offered on insights. */
export function offersSaveInsight(card: ContextCard): boolean {
  return !isConflictCard(card) && !isInsightCard(card) && Boolean(card.chunk_id) && Boolean(card.doc_version_id);
}

export function hasEvidence(card: Pick<ContextCard, 'chunk_id' | 'doc_version_id'>): boolean {
  return Boolean(card.chunk_id) && Boolean(card.doc_version_id);
}

/** The body of `POST /insights` for a card's statement. */
export interface CardInsightRequest {
  title: string;
  body: string;
  status: 'active';
  origin: 'manual';
  source_doc_ids: string[];
  evidence_snippets: string[];
  project_id?: string;
}

/**
 * The insight saved from a card. Its origin is "manual": the insights service
 * accepts no origin that names the card.
 */
export function cardInsightRequest(
  card: Pick<ContextCard, 'doc_id' | 'snippet'>,
  title: string,
  statement: string,
  projectId: string | null,
): CardInsightRequest {
  return {
    title: title.trim(),
    body: statement.trim(),
    status: 'active',
    origin: 'manual',
    source_doc_ids: [card.doc_id],
    evidence_snippets: card.snippet ? [card.snippet] : [],
    ...(projectId ? { project_id: projectId } : {}),
  };
}

/** An excluded insight whose tier reason names a principle also counts as a dismissed principle card. */
export function isPrincipleCard(card: ContextCard): boolean {
  return isInsightCard(card) && /principle/i.test(card.evidence_tier_reason ?? '');
}
