import { describe, expect, it } from 'vitest';
import type { ContextCard } from '../../api/records';
import {
  cardInsightRequest,
  cardLink,
  cardWhyFacts,
  cleanCardSnippet,
  conflictActionBody,
  evidenceLabelKey,
  evidenceLink,
  isPrincipleCard,
  offersSaveInsight,
  resolutionChoices,
  tierReason,
  trayCount,
  visibleCards,
} from './contextCards';
import contextEn from '../../i18n/messages/sessions/context/en.json';

const card = (doc_id: string, extra: Partial<ContextCard> = {}): ContextCard => ({
  card_id: `card-${doc_id}-${extra.chunk_id ?? ''}`,
  result_type: 'chunk',
  doc_id,
  doc_type: 'note',
  title: doc_id,
  snippet: `snippet of ${doc_id}`,
  score: 0.5,
  source: 'hybrid',
  is_pinned: false,
  ...extra,
});
const conflict = (doc_id: string, status: string, tier: ContextCard['evidence_tier'] = 'low') =>
  card(doc_id, {
    doc_type: 'conflict',
    evidence_tier: tier,
    conflict_payload: {
      conflict_type: 'session_vs_past',
      status,
      coaching: null,
      evidence_a: { source_type: 'note', source_id: 'n1', snippet_text: 'a', chunk_id: null, doc_version_id: null },
      evidence_b: { source_type: 'message', source_id: 'm1', snippet_text: 'b', chunk_id: null, doc_version_id: null },
    },
  });

const SESSION = 'sess-1';
const order = (cards: ContextCard[], highOnly = false) => visibleCards(cards, SESSION, highOnly).active.map((c) => `${c.doc_id}${c.chunk_id ?? ''}`);

describe('which context cards are listed, in what order', () => {
  it.each([
    {
      name: 'a pending conflict above a pinned high card; pinned above unpinned; tier, then score',
      cards: [
        card('low-top', { evidence_tier: 'low', score: 0.99 }),
        card('high-b', { evidence_tier: 'high', score: 0.4 }),
        card('pinned', { evidence_tier: 'high', is_pinned: true }),
        card('high-a', { evidence_tier: 'high', score: 0.9 }),
        card('odd-tier', { evidence_tier: 'weird' as 'low', score: 1 }),
        card('medium', { evidence_tier: 'medium', score: 0.1 }),
        conflict('conf', 'pending'),
      ],
      highOnly: false,
      expected: ['conf', 'pinned', 'high-a', 'high-b', 'medium', 'odd-tier', 'low-top'],
    },
    {
      name: 'two chunks of one document are two cards; the session itself is never listed',
      cards: [card('doc', { chunk_id: 'c1', score: 0.2 }), card('doc', { chunk_id: 'c2', score: 0.3 }), card(SESSION, { doc_type: 'think_session' })],
      highOnly: false,
      expected: ['docc2', 'docc1'],
    },
    {
      name: 'the high-evidence filter keeps conflicts of any tier',
      cards: [card('high', { evidence_tier: 'high' }), card('medium', { evidence_tier: 'medium' }), conflict('conf', 'pending', 'low')],
      highOnly: true,
      expected: ['conf', 'high'],
    },
    {
      name: 'settled conflicts leave the list; a deferred one stays',
      cards: [conflict('resolved', 'resolved'), conflict('dismissed', 'dismissed'), conflict('deferred', 'deferred'), card('note')],
      highOnly: false,
      expected: ['deferred', 'note'],
    },
  ])('$name', ({ cards, highOnly, expected }) => {
    expect(order(cards, highOnly)).toEqual(expected);
  });

  it('counts pending conflicts, settled conflicts and the tray total', () => {
    const cards = [conflict('pending', 'pending'), conflict('resolved', 'resolved'), card('a'), card(SESSION)];
    const shown = visibleCards(cards, SESSION, false);
    expect(shown.active).toHaveLength(2);
    expect(shown.pendingConflicts).toBe(1);
    expect(shown.settled.map((c) => c.doc_id)).toEqual(['resolved']);
    expect(trayCount(cards, SESSION)).toBe(2);
  });
});

describe('the snippet of a session card', () => {
  it.each([
    ['a note keeps its snippet', 'note', 'Purpose: y\n# Session: x', 'Purpose: y\n# Session: x'],
    [
      'the export header and transcript headings go',
      'think_session',
      '# Session: Pricing\r\nPurpose : decision\ndate: Dec 1\n##\n## Messages (4)\nuser: should we raise prices?   \n## Transcript\nassistant: what changed?',
      'user: should we raise prices?\nassistant: what changed?',
    ],
    ['a note whose snippet starts like an export is cleaned too', 'note', '# session: A\nThe point', 'The point'],
    ['nothing left gives null', 'think_session', '# Session: A\nPurpose: general\n## Conversation', null],
    ['a second-level heading of another word stays', 'think_session', '## Decisions\nship it', '## Decisions\nship it'],
  ])('%s', (_name, doc_type, snippet, expected) => {
    expect(cleanCardSnippet({ doc_type, snippet })).toBe(expected);
  });
});

describe('why this card', () => {
  const label = (type: string) => type.replaceAll('_', ' ');
  it.each([
    [
      'every fact',
      card('a', {
        doc_type: 'source',
        source: 'graph',
        why: { fts: { matched_terms: ['price', 'churn'] }, vector: { similarity_score: 0.8 }, graph_boost_entity: 'Acme', graph: { hop_distance: 1 } },
        relationship: {
          shared_entities: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'],
          direct_relations: [
            { from: 'Acme', relation_type: 'competes_with', to: 'Beta', status: 'accepted' },
            { from: 'Beta', relation_type: 'uses', to: 'Go', status: 'accepted' },
            { from: 'X', relation_type: 'uses', to: 'Y', status: 'accepted' },
          ],
        },
      }),
      {
        typeKey: 'type_source',
        sourceKey: 'source_graph',
        matched: 'price, churn',
        similarity: 'similarity_high',
        entity: 'Acme',
        hop: 'hop_one',
        shared: 'a, b, c, d, e, f, g, h',
        relations: 'Acme competes with Beta | Beta uses Go',
      },
    ],
    [
      'nothing but the type and an unknown source',
      card('b', { doc_type: 'insight', source: 'weird', why: null }),
      { typeKey: 'type_note', sourceKey: 'source_other', matched: null, similarity: null, entity: null, hop: null, shared: null, relations: null },
    ],
    [
      'similarity bands and the direct hop',
      card('c', { doc_type: 'think_session', source: 'semantic', why: { vector: { similarity_score: 0.6 }, graph: { hop_distance: 0 } } }),
      { typeKey: 'type_session', sourceKey: 'source_semantic', similarity: 'similarity_mid', hop: 'hop_direct' },
    ],
    ['a loose match', card('d', { source: 'keyword', why: { vector: { similarity_score: 0.59 } } }), { sourceKey: 'source_keyword', similarity: 'similarity_low' }],
  ])('%s', (_name, input, expected) => {
    expect(cardWhyFacts(input, label)).toMatchObject(expected);
  });
});

describe("the evidence tier's reason", () => {
  // every reason the service gives, with the message that reads it in the interface language
  it.each([
    ['User note', 'tier_reason_user_note'],
    ['Insight note', 'tier_reason_insight_note'],
    ['Uncategorized note', 'tier_reason_uncategorized_note'],
    ['Web excerpt', 'tier_reason_web_excerpt'],
    ['Document excerpt', 'tier_reason_document_excerpt'],
    ['Audio/video transcript', 'tier_reason_transcript'],
    ['Unknown source type', 'tier_reason_unknown_source'],
    ['Session text only', 'tier_reason_session_text'],
    ['Generated output', 'tier_reason_generated_output'],
    ['Hypothesis / Uncited', 'tier_reason_uncited'],
    ['Conflict evidence pair', 'tier_reason_conflict_pair'],
  ] as const)('"%s" is the message %s, which reads the same in English', (reason, key) => {
    expect(tierReason(reason)).toEqual({ key });
    expect(tierReason(` ${reason}\n`)).toEqual({ key });
    expect(contextEn.session_context[key]).toBe(reason);
  });

  it.each([
    ['another reason shows as it comes', 'Quoted from a verified note', { text: 'Quoted from a verified note' }],
    ['a known reason in other letter case is another text', 'user note', { text: 'user note' }],
    ['no reason', undefined, null],
    ['a blank reason', '  ', null],
  ])('%s', (_name, reason, shown) => {
    expect(tierReason(reason)).toEqual(shown);
  });
});

describe('conflicts', () => {
  it.each([
    ['session_vs_past', ['past_correct', 'supersede', 'conditional'], ['supersede']],
    ['within_session', ['earlier_wrong', 'later_wrong', 'conditional'], []],
    ['something_else', ['earlier_wrong', 'later_wrong', 'conditional'], []],
  ])('the choices of %s', (type, ids, destructive) => {
    const choices = resolutionChoices(type);
    expect(choices.map((c) => c.id)).toEqual(ids);
    expect(choices.filter((c) => c.destructive).map((c) => c.id)).toEqual(destructive);
  });

  it.each([
    [conflictActionBody('dismiss'), { action: 'dismiss' }],
    [conflictActionBody('defer'), { action: 'defer' }],
    [conflictActionBody('resolve', { choice: 'supersede', note: '  changed  ' }), { action: 'resolve', resolution: { choice: 'supersede', note: 'changed' } }],
    [conflictActionBody('resolve', { choice: 'conditional', note: '   ' }), { action: 'resolve', resolution: { choice: 'conditional' } }],
  ])('action body %#', (body, expected) => {
    expect(body).toEqual(expected);
  });

  it.each([
    ['note', 'evidence_note'],
    ['decision', 'evidence_insight'],
    ['session', 'evidence_session'],
    ['video', 'evidence_source'],
    ['local_vault', 'evidence_local_vault'],
    ['mystery', 'evidence_source'],
  ])('evidence of %s is labelled %s', (type, key) => {
    expect(evidenceLabelKey(type)).toBe(key);
  });
});

describe('links and the saved insight', () => {
  it.each([
    ['a note returns to the session', card('n1'), '/notes/n1?returnTo=%2Fsessions%2Fsess-1'],
    ['an insight note opens as an insight', card('i1', { note_type: 'insight' }), '/insights/i1?returnTo=%2Fsessions%2Fsess-1'],
    ['another session needs no way back', card('s2', { doc_type: 'think_session' }), '/sessions/s2'],
    ['an unknown kind has no link', card('x', { doc_type: 'conflict' }), undefined],
  ])('%s', (_name, input, expected) => {
    expect(cardLink(input, SESSION)).toBe(expected);
  });

  it('evidence of a message stays inside the session', () => {
    expect(evidenceLink({ source_type: 'message', source_id: 'm 1' }, SESSION)).toBe('/sessions/sess-1#msg-m%201');
    expect(evidenceLink({ source_type: 'source', source_id: 's1' }, SESSION)).toBe('/sources/s1?returnTo=%2Fsessions%2Fsess-1');
  });

  it.each([
    ['with chunk and version', card('a', { chunk_id: 'c', doc_version_id: 'v' }), true],
    ['without a chunk', card('a', { doc_version_id: 'v' }), false],
    ['an insight note', card('a', { chunk_id: 'c', doc_version_id: 'v', note_type: 'insight' }), false],
  ])('save insight is offered %s', (_name, input, expected) => {
    expect(offersSaveInsight(input)).toBe(expected);
  });

  it('saves with the manual origin, the card as source and the loaded snippet as evidence', () => {
    expect(cardInsightRequest(card('doc-9'), '  Title ', ' Edited statement ', 'proj-1')).toEqual({
      title: 'Title',
      body: 'Edited statement',
      status: 'active',
      origin: 'manual',
      source_doc_ids: ['doc-9'],
      evidence_snippets: ['snippet of doc-9'],
      project_id: 'proj-1',
    });
    expect(cardInsightRequest(card('doc-9'), 'T', 'S', null)).not.toHaveProperty('project_id');
  });

  it('a principle card is an insight whose tier reason names a principle', () => {
    expect(isPrincipleCard(card('p', { note_type: 'insight', evidence_tier_reason: 'Matches a PRINCIPLE you saved' }))).toBe(true);
    expect(isPrincipleCard(card('p', { evidence_tier_reason: 'principle' }))).toBe(false);
  });
});
