import { describe, expect, it } from 'vitest';
import type { SearchCard } from './api';
import { cardSignals, groupCards, groupCardsShown, searchKind, visibleGroups, whyLines } from './results';

const card = (over: Partial<SearchCard>): SearchCard => ({
  card_id: over.doc_id ?? 'c',
  result_type: 'document',
  doc_id: 'd',
  doc_type: 'note',
  title: 't',
  snippet: '',
  score: 0.5,
  source: 'keyword',
  is_pinned: false,
  ...over,
});

describe('search kind', () => {
  it.each([
    [{ doc_type: 'note' }, 'note'],
    [{ doc_type: 'note', note_type: 'insight' }, 'insight'],
    [{ doc_type: 'insight' }, 'insight'],
    [{ doc_type: 'decision', decision_id: 'x' }, 'insight'],
    [{ doc_type: 'decision' }, null],
    [{ doc_type: 'web' }, 'source'],
    [{ doc_type: 'file' }, 'source'],
    [{ doc_type: 'audio' }, 'source'],
    [{ doc_type: 'video' }, 'source'],
    [{ doc_type: 'source' }, 'source'],
    [{ doc_type: 'message' }, 'think_session'],
    [{ doc_type: 'think_session' }, 'think_session'],
    [{ doc_type: 'output' }, 'output'],
    [{ doc_type: 'Note ' }, 'note'],
    [{ doc_type: 'chunk' }, null],
  ] as const)('%j is %j', (fields, expected) => {
    expect(searchKind(card(fields))).toBe(expected);
  });
});

describe('search signals', () => {
  it.each([
    [{ source: 'keyword' }, { keyword: true, vector: false, graph: false }],
    [{ source: 'semantic' }, { keyword: false, vector: true, graph: false }],
    [{ source: 'hybrid' }, { keyword: true, vector: true, graph: false }],
    [{ source: 'graph', why: { fts: { matched_terms: ['soil'] } } }, { keyword: true, vector: false, graph: false }],
    [{ source: 'graph', why: { fts: { matched_terms: [] } } }, { keyword: false, vector: false, graph: false }],
    [{ source: 'other', why: { vector: { similarity_score: 0 } } }, { keyword: false, vector: true, graph: false }],
    [{ source: 'other', why: { graph: { hop_distance: 1 } } }, { keyword: false, vector: false, graph: true }],
    [{ source: 'other', why: { graph_boost_entity: 'Soil' } }, { keyword: false, vector: false, graph: true }],
    [{ source: 'other', why: null }, { keyword: false, vector: false, graph: false }],
  ] as const)('%j gives %j', (fields, expected) => {
    expect(cardSignals(card(fields as Partial<SearchCard>))).toEqual(expected);
  });

  it.each([
    [{}, []],
    [{ fts: { matched_terms: ['a', 'b', 'c', 'd', 'e', 'f'], phrase_match: true } }, ['why_terms:a, b, c, d, e', 'why_phrase']],
    [{ vector: { similarity_score: 0 }, boosts: { recency_factor: 0, verified_level: 0, type_factor: 2 } }, ['why_meaning', 'why_recent', 'why_verified']],
    [{ graph_boost_entity: 'Soil', graph: { relation_path: ['Soil', 'feeds', 'Plants'], hop_distance: 2 } }, ['why_entity:Soil', 'why_path:Soil -> feeds -> Plants', 'why_graph']],
  ] as const)('why %j lists %j', (why, expected) => {
    const lines = whyLines(card({ why: why as SearchCard['why'] }));
    expect(lines.map((line) => [line.key, ...Object.values(line.values ?? {})].join(':'))).toEqual(expected);
  });
});

describe('group folding', () => {
  const cards = [
    card({ doc_id: 'o1', doc_type: 'output' }),
    card({ doc_id: 'n1' }),
    card({ doc_id: 'w1', doc_type: 'web' }),
    card({ doc_id: 'n2' }),
    card({ doc_id: 'x', doc_type: 'unknown' }),
  ];

  it('groups in the kind order and leaves unknown kinds out', () => {
    expect(groupCards(cards).map((group) => [group.kind, group.cards.map((c) => c.doc_id)])).toEqual([
      ['note', ['n1', 'n2']],
      ['source', ['w1']],
      ['output', ['o1']],
    ]);
  });

  it.each([
    { explain: false, unfolded: false, shown: ['note', 'source'], hidden: 1 },
    { explain: false, unfolded: true, shown: ['note', 'source', 'output'], hidden: 1 },
    { explain: true, unfolded: false, shown: ['note', 'source', 'output'], hidden: 0 },
  ])('three kinds, explain $explain, unfolded $unfolded', ({ explain, unfolded, shown, hidden }) => {
    const result = visibleGroups(groupCards(cards), explain, unfolded);
    expect(result.shown.map((group) => group.kind)).toEqual(shown);
    expect(result.hidden).toBe(hidden);
  });

  const many = { kind: 'note' as const, cards: Array.from({ length: 7 }, (_, i) => card({ doc_id: `n${i}` })) };
  const few = { kind: 'note' as const, cards: many.cards.slice(0, 3) };
  it.each([
    { group: many, expanded: false, explain: false, shown: 3, hidden: 4, canExpand: true },
    { group: many, expanded: true, explain: false, shown: 5, hidden: 2, canExpand: true },
    { group: many, expanded: false, explain: true, shown: 5, hidden: 2, canExpand: false },
    { group: few, expanded: false, explain: false, shown: 3, hidden: 0, canExpand: false },
  ])('a group of $group.cards.length, expanded $expanded, explain $explain', ({ group, expanded, explain, shown, hidden, canExpand }) => {
    const result = groupCardsShown(group, expanded, explain);
    expect([result.shown.length, result.hidden, result.canExpand]).toEqual([shown, hidden, canExpand]);
  });
});
