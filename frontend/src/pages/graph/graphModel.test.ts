import { describe, expect, it } from 'vitest';
import type { GraphViewEdge, GraphViewNode } from '../../features/graph';
import {
  activeFilterCount,
  drawnGraph,
  edgeBudget,
  filterGraph,
  keyConcepts,
  matchesQuery,
  nextInPair,
  nodeSize,
  normaliseQuery,
  pairGroups,
  readGraphAddress,
  relationKind,
  statusOpacity,
  summaryCounts,
  withOpacity,
  writeGraphAddress,
  type FilterInput,
} from './graphModel';

const NOW = Date.parse('2026-12-01T00:00:00Z');
const node = (id: string, extra: Partial<GraphViewNode> = {}): GraphViewNode => ({
  entity_id: id,
  canonical_name: id,
  entity_type: 'concept',
  ds_kind: 'entity',
  language_code: 'en',
  mention_count: 1,
  is_hidden: false,
  is_graph_anchor: false,
  hop_distance: 0,
  origin_types: [],
  ...extra,
});
let nextId = 0;
const edge = (from: string, to: string, extra: Partial<GraphViewEdge> = {}): GraphViewEdge => ({
  relation_id: `r${String(nextId++).padStart(4, '0')}`,
  from_entity_id: from,
  to_entity_id: to,
  relation_type: 'related_to',
  status: 'accepted',
  confidence: 0.9,
  evidence_count: 0,
  merged_relation_count: 1,
  created_at: '2026-11-20T00:00:00Z',
  quality_score: 0.8,
  origin_types: ['note'],
  ...extra,
});
const input = (nodes: GraphViewNode[], edges: GraphViewEdge[], extra: Partial<FilterInput> = {}): FilterInput => ({
  nodes,
  edges,
  type: 'all',
  lang: 'all',
  origin: 'all',
  quality: 'high',
  time: 'all',
  query: '',
  serverMatches: new Set(),
  now: NOW,
  ...extra,
});

describe('the address', () => {
  it.each([
    ['', '', { type: 'all', lang: 'all', origin: 'all', density: 'simple', focus: false, focusDepth: 1, quality: 'high', time: 'all', tool: null }],
    ['?type=spaceship&lang=xx&origin=mail&density=full&focus=on&focusDepth=9&quality=all&time=90d', '#bridges', { type: 'all', lang: 'all', origin: 'all', density: 'full', focus: true, focusDepth: 3, quality: 'all', time: '90d', tool: 'bridges' }],
    ['?type=person&lang=ko&origin=note&focusDepth=0&time=7d', '#nothing', { type: 'person', lang: 'ko', origin: 'note', focusDepth: 1, time: 'all', tool: null }],
    ['?focusDepth=2.7', '', { focusDepth: 2 }],
    ['?focusDepth=abc', '#timeline', { focusDepth: 1, tool: 'timeline' }],
  ])('%s%s', (search, hash, expected) => {
    expect(readGraphAddress(search, hash)).toMatchObject(expected);
  });

  it('writes changes, drops defaults and the legacy view, and keeps or changes the fragment', () => {
    expect(writeGraphAddress('?view=old&q=x', '#refactor', { params: { type: 'person' } })).toEqual({ search: '?q=x&type=person', hash: '#refactor' });
    expect(writeGraphAddress('?type=person&lang=ko', '', { params: { type: 'all', lang: null, density: 'simple' } })).toEqual({ search: '', hash: '' });
    expect(writeGraphAddress('?q=x', '#refactor', { params: { q: '' }, tool: null })).toEqual({ search: '', hash: '' });
    expect(writeGraphAddress('', '', { params: { focusDepth: 2, focus: 'on' }, tool: 'timeline' })).toEqual({ search: '?focusDepth=2&focus=on', hash: '#timeline' });
  });

  it('counts active toolbar filters', () => {
    expect(activeFilterCount(readGraphAddress('', ''), false)).toBe(0);
    expect(activeFilterCount(readGraphAddress('?type=person&quality=all&focus=on&density=full&time=30d&lang=ko&origin=note', '#refactor'), true)).toBe(9);
  });
});

describe('the normalised query', () => {
  it.each([
    ['  Ünïcödé ', 'unicode'],
    ['ＡＢＣ', 'abc'],
    ['Café', 'cafe'],
  ])('%s', (text, expected) => {
    expect(normaliseQuery(text)).toBe(expected);
  });
  it('matches Hangul names decomposed on both sides', () => {
    expect(matchesQuery('한국어 문법', normaliseQuery('한국어'))).toBe(true);
    expect(matchesQuery('日本語', normaliseQuery('中文'))).toBe(false);
  });
});

describe('the filter chain and counts', () => {
  const nodes = [node('a', { entity_type: 'person' }), node('b'), node('c', { language_code: 'ko' }), node('d')];
  it('filters by type and language, then edges, origin, strength and age', () => {
    const edges = [
      edge('a', 'b', { origin_types: ['note'] }),
      edge('b', 'c', { origin_types: ['source'] }),
      edge('b', 'd', { status: 'inferred', confidence: 0.3, quality_score: 0.2, origin_types: ['note'] }),
      edge('a', 'd', { created_at: '2025-01-01T00:00:00Z', origin_types: ['note'] }),
      edge('c', 'd', { created_at: 'not a date', origin_types: ['source'] }),
    ];
    const all = filterGraph(input(nodes, edges));
    expect(all.nodes.map((n) => n.entity_id)).toEqual(['a', 'b', 'c', 'd']);
    expect(all.edges).toHaveLength(4);
    expect(all.filteredOut).toBe(1);
    const counts = summaryCounts(all);
    expect(counts).toMatchObject({ concepts: 4, connections: 4, strong: 4, filtered: 1 });
    expect(counts.types).toEqual([
      { type: 'person', count: 1 },
      { type: 'concept', count: 3 },
    ]);

    const byNote = filterGraph(input(nodes, edges, { origin: 'note' }));
    // c has no note-derived relation: it leaves the drawing and the counts
    expect(byNote.nodes.map((n) => n.entity_id)).toEqual(['a', 'b', 'd']);
    expect(byNote.edges).toHaveLength(2);

    const recent = filterGraph(input(nodes, edges, { time: '30d' }));
    expect(recent.edges.map((e) => e.from_entity_id + e.to_entity_id)).toEqual(['ab', 'bc', 'cd']);

    const korean = filterGraph(input(nodes, edges, { lang: 'ko', quality: 'all' }));
    expect(korean.nodes.map((n) => n.entity_id)).toEqual(['c']);
    expect(korean.edges).toHaveLength(0);
    expect(korean.filteredOut).toBe(0);
  });

  it('matches names locally and adds the server matches among the visible nodes', () => {
    const named = [node('u', { canonical_name: 'unicode' }), node('v', { canonical_name: 'Uni' }), node('w', { canonical_name: 'other' })];
    const result = filterGraph(input(named, [], { query: normaliseQuery('Ünïcödé'), serverMatches: new Set(['w', 'gone']) }));
    expect([...result.matches].sort()).toEqual(['u', 'v', 'w']);
  });

  it('keeps the strong edges of the strength filter', () => {
    const weak = { status: 'inferred' as const, confidence: 0.1, quality_score: 0.1, evidence_count: 0, merged_relation_count: 1 };
    const cases: [Partial<GraphViewEdge>, boolean][] = [
      [weak, false],
      [{ ...weak, status: 'edited' }, true],
      [{ ...weak, evidence_count: 1 }, true],
      [{ ...weak, merged_relation_count: 2 }, true],
      [{ ...weak, quality_score: 0.6 }, true],
      [{ ...weak, confidence: 0.65 }, true],
    ];
    for (const [extra, kept] of cases) {
      expect(filterGraph(input([node('a'), node('b')], [edge('a', 'b', extra)])).edges.length, JSON.stringify(extra)).toBe(kept ? 1 : 0);
    }
  });

  it('ranks key concepts by remaining edges, then mentions, then name', () => {
    const ranked = keyConcepts(
      [node('z', { canonical_name: 'Zed' }), node('y', { canonical_name: 'Ypsilon', mention_count: 5 }), node('x', { canonical_name: 'Ex' }), node('w', { canonical_name: 'Alpha' })],
      [edge('x', 'y'), edge('x', 'z')],
    );
    expect(ranked.map((n) => n.entity_id)).toEqual(['x', 'y', 'z', 'w']);
  });
});

describe('what is drawn', () => {
  it.each([
    ['simple', 100, 180],
    ['simple', 150, 255],
    ['simple', 400, 400],
    ['full', 10, 400],
  ] as const)('budget %s with %i nodes', (density, count, budget) => {
    expect(edgeBudget(density, count)).toBe(budget);
  });

  it('draws the best edges within the budget', () => {
    const nodes = Array.from({ length: 100 }, (_, i) => node(`n${i}`));
    const edges = Array.from({ length: 500 }, (_, i) => edge(`n${i % 100}`, `n${(i * 7 + 1) % 100}`, { quality_score: i < 180 ? 1 : 0.1 }));
    const simple = drawnGraph({ nodes, edges, density: 'simple', focus: false, focusDepth: 1, selectedEntity: null });
    expect(simple.edges).toHaveLength(180);
    expect(simple.edges.every((e) => e.quality_score === 1)).toBe(true);
    expect(simple.simplified).toBe(true);
    expect(drawnGraph({ nodes, edges, density: 'full', focus: false, focusDepth: 1, selectedEntity: null }).edges).toHaveLength(400);
  });

  it('draws only the focus neighbourhood', () => {
    const nodes = ['a', 'b', 'c', 'd'].map((id) => node(id));
    const edges = [edge('a', 'b'), edge('b', 'c'), edge('c', 'd')];
    const focused = drawnGraph({ nodes, edges, density: 'simple', focus: true, focusDepth: 2, selectedEntity: 'a' });
    expect(focused.nodes.map((n) => n.entity_id)).toEqual(['a', 'b', 'c']);
    expect(focused.edges).toHaveLength(2);
    expect(drawnGraph({ nodes, edges, density: 'simple', focus: true, focusDepth: 2, selectedEntity: null }).neighbourhood).toBeNull();
  });

  it('walks the parallel edges of a pair by relation id', () => {
    const pair = pairGroups([edge('a', 'b', { relation_id: 'r3' }), edge('b', 'a', { relation_id: 'r1' }), edge('a', 'b', { relation_id: 'r2' })]);
    const list = [...pair.values()][0] ?? [];
    expect(list.map((e) => e.relation_id)).toEqual(['r1', 'r2', 'r3']);
    expect(nextInPair('r2', list, null)).toBe('r2');
    expect(nextInPair('r2', list, 'r1')).toBe('r2');
    expect(nextInPair('r1', list, 'r2')).toBe('r3');
    expect(nextInPair('r1', list, 'r3')).toBe('r1');
    expect(nextInPair('r1', list, 'elsewhere')).toBe('r1');
  });
});

describe('drawing rules', () => {
  it.each([
    ['derived-from', 'derived_from'],
    [' Based  On ', 'derived_from'],
    ['anchored_to', 'anchors'],
    ['similar_to', 'near'],
    ['part_of', 'contains'],
    ['mentions', 'cites'],
    ['answers_question', 'answers'],
    ['followed_by', 'follows'],
    ['contradicts', 'contrasts'],
    ['alias_of', 'renames'],
    ['supports', 'grounds'],
    ['raises', 'opens'],
    ['works_for', 'related_to'],
  ])('%s is %s', (type, kind) => {
    expect(relationKind(type)).toBe(kind);
  });

  it.each([
    ['inferred', 0.55],
    ['accepted', 1],
    ['edited', 0.9],
    ['rejected', 0.35],
    ['weird', 1],
  ])('%s opacity %f', (status, opacity) => {
    expect(statusOpacity(status)).toBe(opacity);
  });

  it.each([
    ['#abc', 0.35, 'rgba(170, 187, 204, 0.35)'],
    ['#1A1814', 1, 'rgba(26, 24, 20, 1)'],
    ['rgb(1, 2, 3)', 0.5, 'rgba(1, 2, 3, 0.5)'],
    ['rgba(1, 2, 3, 0.2)', 0.5, 'rgba(1, 2, 3, 0.5)'],
    ['oklch(70% 0.1 150)', 0.55, 'rgba(17, 17, 17, 0.55)'],
  ])('%s at %f', (color, opacity, expected) => {
    expect(withOpacity(color, opacity)).toBe(expected);
  });

  it.each([
    [{ mentionCount: 1, name: 'ab', selected: false, searchActive: false, match: false, hidden: false }, 28],
    [{ mentionCount: 1024, name: 'a'.repeat(20), selected: false, searchActive: false, match: false, hidden: false }, 56],
    [{ mentionCount: 1024, name: 'a'.repeat(20), selected: true, searchActive: true, match: true, hidden: false }, 64],
    [{ mentionCount: 1, name: 'ab', selected: false, searchActive: true, match: false, hidden: false }, 20],
    [{ mentionCount: 1, name: 'ab', selected: false, searchActive: true, match: false, hidden: true }, 18],
    [{ mentionCount: 8, name: 'ab', selected: true, searchActive: false, match: false, hidden: true }, 31],
  ])('node size %o', (args, size) => {
    expect(nodeSize(args)).toBe(size);
  });
});
