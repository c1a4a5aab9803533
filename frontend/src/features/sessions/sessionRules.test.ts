import { describe, expect, it } from 'vitest';
import type { ContextCard } from '../../api/records';
import type { SessionMessage } from './api';
import { buildCreateSessionBody, joinedTitle, listRequest, newSessionRedirect, readListAddress, readPage, rewriteQuery } from './createBody';
import { applyDelta, graphSignature, nodeSize, removeNode, replaceGraph, statusLine, type LiveGraph } from './liveGraph';
import { mergeMessageLists, openingAnchors, openingSeed, outputDraftPath, pendingIsStored, pendingMessage, stripCitationMarkers, topicFromFirstMessage, turnContextCards } from './rules';

const all = { scopeMode: 'all', projectId: null, projectIds: [] };

describe('create-session request', () => {
  it.each([
    ['blank, all projects', 'en', all, {}, { topic: '', language_code: 'en', session_mode: 'coaching', scope_mode: 'all' }],
    [
      'one project, overrides last',
      'ko',
      { scopeMode: 'project', projectId: 'p1', projectIds: [] },
      { topic: 'Pricing', purpose: 'decision', session_mode: 'organize' as const, expected_output: 'memo' },
      { topic: 'Pricing', language_code: 'ko', session_mode: 'organize', expected_output: 'memo', scope_mode: 'project', scope_project_ids: ['p1'], purpose: 'decision' },
    ],
    [
      'several projects without empty ids',
      'fr',
      { scopeMode: 'projects', projectId: null, projectIds: ['p1', '', 'p2'] },
      {},
      { topic: '', language_code: 'fr', session_mode: 'coaching', scope_mode: 'projects', scope_project_ids: ['p1', 'p2'] },
    ],
    ['an unknown scope is left out', 'en', { scopeMode: 'weird', projectId: null, projectIds: [] }, {}, { topic: '', language_code: 'en', session_mode: 'coaching' }],
  ])('%s', (_name, locale, scope, overrides, expected) => {
    const body = buildCreateSessionBody(locale, scope, overrides);
    expect(body).toEqual(expected);
    expect(Object.keys(body).slice(0, 3)).toEqual(['topic', 'language_code', 'session_mode']);
  });

  it('joins several titles and cuts them to 100 characters', () => {
    expect(joinedTitle(['A', 'B'])).toBe('A + B');
    expect(joinedTitle(['x'.repeat(80), 'y'.repeat(80)])).toHaveLength(100);
  });
});

describe('list address', () => {
  it.each([
    ['7', 7],
    ['-2', 1],
    ['abc', 1],
    ['', 1],
    [null, 1],
    ['2.9', 2],
    ['0', 1],
  ])('page %j reads %d', (raw, page) => expect(readPage(raw)).toBe(page));

  it('reads unknown filters as all and only the six purposes', () => {
    expect(readListAddress(new URLSearchParams('status=paused&purpose=retro'))).toEqual({ status: 'all', purpose: 'all', page: 1 });
    expect(readListAddress(new URLSearchParams('status=ended&purpose=synthesis&page=3'))).toEqual({ status: 'ended', purpose: 'synthesis', page: 3 });
  });

  it('drops all, empty, false and page 1, keeping the rest', () => {
    const next = rewriteQuery(new URLSearchParams('status=ended&returnTo=%2Fnotes&page=4'), { status: 'all', page: 1, purpose: 'decision', flag: 'false' });
    expect(next.toString()).toBe('returnTo=%2Fnotes&purpose=decision');
  });

  it('asks for non-empty sessions only on the ended tab', () => {
    const scope = { scope_mode: 'all' };
    expect(listRequest({ status: 'ended', purpose: 'all', page: 2 }, scope)).toEqual({ limit: 50, offset: 50, exclude_empty: true, status: 'ended', scope_mode: 'all' });
    expect(listRequest({ status: 'active', purpose: 'decision', page: 1 }, scope)).toEqual({ limit: 50, offset: 0, exclude_empty: false, status: 'active', purpose: 'decision', scope_mode: 'all' });
  });

  it.each([
    ['?topic=%20&purpose=decision', '/sessions?create=1&createPurpose=decision'],
    ['?topic=Pricing&returnTo=%2Fnotes%2Fn1', '/sessions?create=1&createTopic=Pricing&returnTo=%2Fnotes%2Fn1'],
    ['?returnTo=https%3A%2F%2Fevil.example', '/sessions?create=1'],
  ])('/sessions/new%s opens %s', (query, expected) => {
    expect(newSessionRedirect(new URLSearchParams(query), (path) => path.startsWith('/') && !path.startsWith('//'))).toBe(expected);
  });

  it('opens the writer with the session', () => {
    const session = { session_id: 's1', topic: 'Pricing', output_summary: 'x'.repeat(300), expected_output: 'decision' };
    const url = new URL(outputDraftPath(session, '/sessions/s1'), 'http://h');
    expect(url.searchParams.get('type')).toBe('short');
    expect(url.searchParams.get('goal')).toHaveLength(200);
    expect(new URL(outputDraftPath({ ...session, expected_output: null }, '/x'), 'http://h').searchParams.get('type')).toBe('standard');
  });
});

const message = (id: string, created_at: string, content = id): SessionMessage => ({
  message_id: id,
  role: 'user',
  content,
  referenced_card_ids: [],
  model_id: null,
  coaching_intent: null,
  coaching_question_text: null,
  created_at,
});

describe('conversation rules', () => {
  it.each([
    ['a [1] b', 'a b'],
    ['word[2] end', 'word end'],
    ['see [3](https://x.test)', 'see [3](https://x.test)'],
    ['x [1]\n[2] y', 'x\n y'],
    ['big [12345] stays', 'big [12345] stays'],
  ])('markers of %j', (text, expected) => expect(stripCitationMarkers(text)).toBe(expected));

  it('merges pages once per id, the first list winning, ordered by time then id', () => {
    const merged = mergeMessageLists([message('b', '2026-01-02', 'fresh'), message('c', '2026-01-02')], [message('b', '2026-01-02', 'old'), message('a', '2026-01-01')]);
    expect(merged.map((m) => [m.message_id, m.content])).toEqual([
      ['a', 'a'],
      ['b', 'fresh'],
      ['c', 'c'],
    ]);
  });

  // The pending message gives way to its stored copy, before the turn names the copy's id too.
  const answer = (id: string, content: string): SessionMessage => ({ ...message(id, '2026-01-03', content), role: 'assistant' });
  const listed = [message('u1', '2026-01-01', 'Plant roses?'), answer('a1', 'Yes.')];
  it.each([
    ['nothing new is listed', false, listed, null],
    ['the session reloaded with its stored copy', true, [...listed, message('u2', '2026-01-04', 'Plant roses?')], null],
    ['an earlier message of the same text only', false, [message('u1', '2026-01-01', 'Plant roses?')], null],
    ['a new message of another text', false, [...listed, message('u2', '2026-01-04', 'Plant tulips?')], null],
    ['an answer of the same text', false, [...listed, answer('a2', 'Plant roses?')], null],
    ['the copy the turn reported', true, [...listed, message('u2', '2026-01-04', 'Plant roses?')], 'u2'],
    ['a reported copy not listed yet', false, listed, 'u2'],
  ])('pending "Plant roses?" sent after u1, when %s: stored %s', (_case, stored, messages, storedId) => {
    expect(pendingIsStored(messages, pendingMessage('Plant roses?', listed), storedId)).toBe(stored);
  });

  it.each([
    ['Should we raise prices?\nmore', 'Dec 13, 15:20', 'Should we raise prices?'],
    ['Should we raise prices?', 'Session Dec 13, 15:20', 'Should we raise prices?'],
    ['Should we raise prices?', 'Pricing', null],
    ['Should we raise prices?', 'Session about pricing', null],
    ['Hello', '', 'Hello'],
    ['   \nsecond', '', null],
    ['x'.repeat(80), '', 'x'.repeat(60)],
  ])('first message %j with topic %j names %j', (text, topic, expected) => expect(topicFromFirstMessage(text, topic)).toBe(expected));

  it('opening seeds', () => {
    expect(openingSeed({ origin: null, seedParam: null, topic: '', anchors: [] }).split('\n')[1]).toBe('Session topic: ask the user what they want to think through.');
    const knowledge = openingSeed({ origin: { origin_type: 'compiled_knowledge', title: 'Pricing', seed: 'stale', context_doc_ids: [] }, seedParam: null, topic: '', anchors: [] }).split('\n');
    expect(knowledge.slice(1, 3)).toEqual(['Knowledge topic: Pricing', 'Known gap or stale reason: stale']);
    const note = openingSeed({ origin: { origin_type: 'note', context_doc_ids: ['n1'] }, seedParam: ' from query ', topic: '', anchors: ['A', 'B'] }).split('\n');
    expect(note.slice(1, 4)).toEqual(['Starting topic or anchor: from query', 'Origin title: not provided.', 'Context anchors: A, B']);
  });

  const card = (doc_id: string, extra: Partial<ContextCard> = {}): ContextCard =>
    ({ card_id: doc_id, result_type: 'chunk', doc_id, doc_type: 'note', title: doc_id.toUpperCase(), snippet: '', score: 1, source: 'x', is_pinned: false, ...extra }) as ContextCard;

  it('anchors are pinned or origin cards, at most 5', () => {
    const cards = [card('a', { is_pinned: true }), card('b'), card('c'), ...['d', 'e', 'f', 'g'].map((id) => card(id, { is_pinned: true }))];
    expect(openingAnchors(cards, ['c'])).toEqual(['A', 'C', 'D', 'E', 'F']);
  });

  it('turn cards: origin, pinned, then three qualifying', () => {
    const cards = [
      card('p', { is_pinned: true }),
      card('s1'),
      card('low', { evidence_tier: 'low' }),
      card('conflict', { result_type: 'conflict' }),
      card('x1'),
      card('ex'),
      card('x2'),
      card('x3'),
      card('x4'),
    ];
    expect(turnContextCards({ autoRefs: true, sessionId: 's1', originDocIds: ['o1', 'o2'], cards, excluded: ['ex'] })).toEqual(['o1', 'o2', 'p', 'x1', 'x2', 'x3']);
    expect(turnContextCards({ autoRefs: false, sessionId: 's1', originDocIds: ['o1'], cards, excluded: [] })).toEqual([]);
    expect(turnContextCards({ autoRefs: true, sessionId: 's1', originDocIds: [], cards: [card('low', { evidence_tier: 'low' })], excluded: [] })).toBeNull();
  });
});

const node = (id: string, name = id) => ({ entity_id: id, canonical_name: name, entity_type: 'concept' });
const edge = (from: string, to: string, relation_type = 'related_to') => ({ from_entity_id: from, to_entity_id: to, relation_type });

describe('live session graph', () => {
  it('keeps the newest 50 nodes and drops the edges of evicted ones', () => {
    const nodes = Array.from({ length: 60 }, (_, i) => node(`n${i}`));
    const graph = applyDelta({ nodes: [], edges: [] }, { nodes, edges: [edge('n0', 'n1'), edge('n20', 'n21')] });
    expect(graph.nodes).toHaveLength(50);
    expect(graph.nodes[0]?.entity_id).toBe('n10');
    expect(graph.edges).toEqual([edge('n20', 'n21')]);
    const start: LiveGraph = { nodes: [node('a'), node('b')], edges: [edge('a', 'b')] };
    const grown = applyDelta(start, { nodes: Array.from({ length: 49 }, (_, i) => node(`m${i}`)) });
    expect(grown.nodes.map((n) => n.entity_id)).not.toContain('a');
    expect(grown.edges).toEqual([]);
  });

  it('keeps the newest 100 edges, skips repeats, items without ids and edges with a missing end', () => {
    const nodes = Array.from({ length: 12 }, (_, i) => node(`n${i}`));
    const edges = [];
    for (let a = 0; a < 12; a += 1) for (let b = 0; b < 12; b += 1) if (a !== b) edges.push(edge(`n${a}`, `n${b}`));
    const graph = applyDelta({ nodes: [], edges: [] }, { nodes: [...nodes, { canonical_name: 'no id' }], edges: [...edges, edge('n0', 'n1'), edge('n0', 'later'), { relation_type: 'x' }] });
    expect(graph.nodes).toHaveLength(12);
    expect(graph.edges).toHaveLength(100);
    // n0→n1 was the oldest and left at the cap, so it comes back as the newest
    expect(graph.edges.slice(98)).toEqual([edges[edges.length - 1], edge('n0', 'n1')]);
    expect(applyDelta(graph, { edges: [edge('n0', 'n1')] })).toBe(graph);
    const later = applyDelta(graph, { nodes: [node('later')] });
    expect(later.edges.some((e) => e.to_entity_id === 'later')).toBe(false);
  });

  it('keeps the name and type of a node already present; remove takes its edges', () => {
    const graph = applyDelta({ nodes: [node('a', 'Alpha')], edges: [] }, { nodes: [node('a', 'Other'), node('b')], edges: [edge('a', 'b')] });
    expect(graph.nodes[0]?.canonical_name).toBe('Alpha');
    const { graph: left, removed } = removeNode(graph, 'a');
    expect(left).toEqual({ nodes: [node('b')], edges: [] });
    expect(applyDelta(left, removed).edges).toEqual([edge('a', 'b')]);
  });

  it('signatures compare answers; replace applies the caps', () => {
    expect(graphSignature(null)).toBe('graph:none');
    expect(graphSignature({ nodes: [node('a')], edges: [] })).toBe(graphSignature({ nodes: [{ ...node('a'), extra: 1 }], edges: [] }));
    expect(replaceGraph({ nodes: Array.from({ length: 70 }, (_, i) => node(`n${i}`)) }).nodes).toHaveLength(50);
  });

  it.each([
    ['running, empty', { streaming: true, streamStatus: { status: 'running' }, pageStatus: null, nodes: 0, edges: 0 }, 'status_picking_up', true],
    ['running, nodes', { streaming: true, streamStatus: { status: 'running' }, pageStatus: { status: 'done' }, nodes: 3, edges: 2 }, 'status_mapping', true],
    ['failed with nodes', { streaming: false, streamStatus: null, pageStatus: { status: 'done', reason: 'extraction_failed' }, nodes: 4, edges: 3 }, 'status_counts', false],
    ['failed empty', { streaming: false, streamStatus: { status: 'done', reason: 'extraction_failed' }, pageStatus: null, nodes: 0, edges: 0 }, 'status_failed_empty', false],
    ['low signal empty', { streaming: false, streamStatus: { status: 'done', reason: 'low_signal' }, pageStatus: null, nodes: 0, edges: 0 }, 'status_empty', false],
    ['page status wins when idle', { streaming: false, streamStatus: { status: 'running' }, pageStatus: { status: 'done' }, nodes: 1, edges: 0 }, 'status_counts', false],
  ])('status line: %s', (_name, input, key, running) => {
    const result = statusLine(input);
    expect(result.line.key).toBe(key);
    expect(result.running).toBe(running);
    if (_name === 'failed with nodes') expect(result.line).toEqual({ key: 'status_counts', nodes: 4, edges: 3, failed: true });
  });

  it.each([
    ['x'.repeat(20), 44],
    ['x'.repeat(40), 48],
    ['abc', 36],
    ['가나다라마바', 40],
  ])('node named %j has size %d', (name, size) => expect(nodeSize(name)).toBe(size));
});
