import { resolveDocKind } from '../../lib/documents';
import type { SearchCard } from './api';

// The search page's reading of result cards: their kind and group, their ranking
// signals, which groups and cards show, and the lines that explain a ranking.

export const SEARCH_KINDS = ['note', 'source', 'think_session', 'insight', 'output'] as const;
export type SearchKind = (typeof SEARCH_KINDS)[number];

const SOURCE_TYPES = new Set(['source', 'web', 'file', 'audio', 'video']);

/** The group of a card, or null for a kind the page does not show. */
export function searchKind(card: Pick<SearchCard, 'doc_type' | 'note_type' | 'decision_id'>): SearchKind | null {
  const kind = resolveDocKind(card.doc_type, card.note_type, card.decision_id);
  if (kind === 'note' || kind === 'insight' || kind === 'output' || kind === 'think_session') return kind;
  if (SOURCE_TYPES.has(kind)) return 'source';
  if (kind === 'message') return 'think_session';
  return null;
}

/** Item page of a kind (without its `returnTo`). */
export function searchItemPath(kind: SearchKind, id: string): string {
  const encoded = encodeURIComponent(id);
  switch (kind) {
    case 'note':
      return `/notes/${encoded}`;
    case 'source':
      return `/sources/${encoded}`;
    case 'think_session':
      return `/sessions/${encoded}`;
    case 'insight':
      return `/insights/${encoded}`;
    case 'output':
      return `/writer/${encoded}`;
  }
}

export const SEARCH_LIST_PAGES: Record<SearchKind, string> = {
  note: '/library?tab=notes',
  source: '/library?tab=sources',
  think_session: '/sessions',
  insight: '/library?tab=insights',
  output: '/writer',
};

export interface SearchGroup {
  kind: SearchKind;
  cards: SearchCard[];
}

/** The kinds that have cards, in the kind order, each with its cards in ranking order. */
export function groupCards(cards: readonly SearchCard[]): SearchGroup[] {
  const byKind = new Map<SearchKind, SearchCard[]>();
  for (const card of cards) {
    const kind = searchKind(card);
    if (!kind) continue;
    const list = byKind.get(kind) ?? [];
    list.push(card);
    byKind.set(kind, list);
  }
  return SEARCH_KINDS.filter((kind) => byKind.has(kind)).map((kind) => ({ kind, cards: byKind.get(kind) ?? [] }));
}

export const FOLDED_GROUPS = 2;
export const GROUP_CARDS = 3;
export const GROUP_CARDS_OPEN = 5;

/** Groups shown: all in explain mode or when unfolded, else the first two; `hidden` counts the others. */
export function visibleGroups(groups: readonly SearchGroup[], explain: boolean, unfolded: boolean) {
  if (explain || unfolded) return { shown: [...groups], hidden: explain ? 0 : Math.max(0, groups.length - FOLDED_GROUPS) };
  return { shown: groups.slice(0, FOLDED_GROUPS), hidden: Math.max(0, groups.length - FOLDED_GROUPS) };
}

/** Cards of a group shown, and how many stay hidden. */
export function groupCardsShown(group: SearchGroup, expanded: boolean, explain: boolean) {
  const limit = expanded || explain ? GROUP_CARDS_OPEN : GROUP_CARDS;
  const shown = group.cards.slice(0, limit);
  return { shown, hidden: group.cards.length - shown.length, canExpand: !explain && group.cards.length > GROUP_CARDS };
}

export interface SearchSignals {
  keyword: boolean;
  vector: boolean;
  graph: boolean;
}

export function cardSignals(card: Pick<SearchCard, 'why' | 'source'>): SearchSignals {
  const source = (card.source ?? '').toLowerCase();
  const why = card.why ?? undefined;
  return {
    keyword: (why?.fts?.matched_terms?.length ?? 0) > 0 || source === 'keyword' || source === 'hybrid',
    vector: typeof why?.vector?.similarity_score === 'number' || source === 'semantic' || source === 'hybrid',
    graph: Boolean(why?.graph) || Boolean(why?.graph_boost_entity),
  };
}

export function anySignals(cards: readonly Pick<SearchCard, 'why' | 'source'>[]): SearchSignals {
  const out: SearchSignals = { keyword: false, vector: false, graph: false };
  for (const card of cards) {
    const signals = cardSignals(card);
    out.keyword ||= signals.keyword;
    out.vector ||= signals.vector;
    out.graph ||= signals.graph;
  }
  return out;
}

/** A line of "Why this result": a message key of the search namespace and its values. */
export interface WhyLine {
  key: string;
  values?: Record<string, string>;
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export function whyLines(card: Pick<SearchCard, 'why'>): WhyLine[] {
  const why = card.why ?? undefined;
  const lines: WhyLine[] = [];
  const terms = (why?.fts?.matched_terms ?? []).filter((term) => term.trim() !== '').slice(0, 5);
  if (terms.length > 0) lines.push({ key: 'why_terms', values: { terms: terms.join(', ') } });
  if (why?.fts?.phrase_match) lines.push({ key: 'why_phrase' });
  if (isNumber(why?.vector?.similarity_score)) lines.push({ key: 'why_meaning' });
  if (why?.graph_boost_entity?.trim()) lines.push({ key: 'why_entity', values: { entity: why.graph_boost_entity.trim() } });
  const path = (why?.graph?.relation_path ?? []).filter((step) => step.trim() !== '');
  if (path.length > 0) lines.push({ key: 'why_path', values: { path: path.join(' -> ') } });
  if (isNumber(why?.graph?.hop_distance)) lines.push({ key: 'why_graph' });
  if (isNumber(why?.boosts?.recency_factor)) lines.push({ key: 'why_recent' });
  if (isNumber(why?.boosts?.verified_level)) lines.push({ key: 'why_verified' });
  return lines;
}

/** The score as a rounded percentage, or null without a score. */
export function scorePercent(score: number | null | undefined): number | null {
  if (!isNumber(score)) return null;
  return Math.round(Math.min(1, Math.max(0, score)) * 100);
}
