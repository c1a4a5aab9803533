import { radioKeyTarget } from '../../lib/keys';
import { describe, expect, it } from 'vitest';
import { citationEntries } from './citations';
import { followUpChips, perspectiveOf, quotePreview, cutQuestion, interviewSourceKey, toolKey, signalKey } from './followUp';
import { doneHint, insightsWaitingText, principleDraft, reviewState, stepView, structuredSummary, transcriptOpensAtFirst, type ReviewInput } from './review';
import {
  autoSavedDrafts,
  bundleCounts,
  edgeHideKey,
  fileBackRequest,
  fileBackSuggestions,
  graphEditQuery,
  reasoningStepLine,
  stageKey,
  stageStatusKey,
  type ReviewBundle,
} from './reviewTools';
import type { Insight } from '../../api/records';

const base: ReviewInput = {
  messageCount: 4,
  outputSummary: null,
  summaryStatus: null,
  insightStatus: null,
  hasTriplet: false,
  summaryDoneWaitMs: 0,
  insightsDoneWaitMs: 0,
  requestingSummary: false,
  requestingInsights: false,
};

describe('review states', () => {
  it.each<[string, Partial<ReviewInput>, { step: string | null; text?: string; button?: string; disabled?: boolean; polling: boolean; ready: boolean }]>([
    ['no messages', { messageCount: 0 }, { step: null, polling: false, ready: true }],
    ['no summary yet', {}, { step: 'generate_summary', text: 'summary_placeholder', button: 'generate_summary', disabled: false, polling: false, ready: false }],
    ['summary generating', { summaryStatus: 'generating' }, { step: 'generate_summary', text: 'summary_generating', button: 'generating', disabled: true, polling: true, ready: false }],
    ['summary pending', { summaryStatus: 'pending' }, { step: 'generate_summary', text: 'summary_generating', button: 'generating', disabled: true, polling: true, ready: false }],
    ['done without summary', { summaryStatus: 'done', summaryDoneWaitMs: 11_999 }, { step: 'generate_summary', text: 'summary_finalizing', button: 'summary_finalizing', disabled: true, polling: true, ready: false }],
    ['done without summary for 12 s', { summaryStatus: 'done', summaryDoneWaitMs: 12_000 }, { step: 'generate_summary', text: 'summary_delayed', button: 'try_again', disabled: false, polling: true, ready: false }],
    ['summary failed', { summaryStatus: 'failed' }, { step: 'generate_summary', text: 'summary_failed', button: 'try_again', disabled: false, polling: false, ready: false }],
    ['summary skipped', { summaryStatus: 'skipped' }, { step: 'generate_summary', text: 'summary_skipped', button: 'generate_summary', disabled: false, polling: false, ready: false }],
    ['summary requested here', { requestingSummary: true }, { step: 'generate_summary', button: 'generating', disabled: true, polling: false, ready: false }],
    ['insights pending', { outputSummary: 'S', summaryStatus: 'done', insightStatus: 'pending' }, { step: 'generate_insights', text: 'insights_pending', button: 'generating', disabled: true, polling: true, ready: true }],
    ['insights done without triplet', { outputSummary: 'S', summaryStatus: 'done', insightStatus: 'done' }, { step: 'generate_insights', text: 'insights_finalizing', button: 'insights_finalizing', disabled: true, polling: true, ready: true }],
    ['insights delayed', { outputSummary: 'S', insightStatus: 'done', insightsDoneWaitMs: 20_000 }, { step: 'generate_insights', text: 'insights_delayed', button: 'try_again', disabled: false, polling: true, ready: true }],
    ['insights failed', { outputSummary: 'S', insightStatus: 'failed' }, { step: 'generate_insights', text: 'insights_failed', button: 'try_again', disabled: false, polling: false, ready: true }],
    ['insights generating', { outputSummary: 'S', insightStatus: 'generating' }, { step: 'generate_insights', text: 'insights_ready_prompt', button: 'generating', disabled: true, polling: true, ready: true }],
    ['insights to generate', { outputSummary: 'S' }, { step: 'generate_insights', text: 'insights_ready_prompt', button: 'generate_insights', disabled: false, polling: false, ready: true }],
    ['all there', { outputSummary: 'S', summaryStatus: 'done', insightStatus: 'done', hasTriplet: true }, { step: null, polling: false, ready: true }],
    ['blank summary counts as none', { outputSummary: '  \n', summaryStatus: 'done' }, { step: 'generate_summary', text: 'summary_finalizing', polling: true, ready: false }],
  ])('%s', (_name, input, expected) => {
    const state = reviewState({ ...base, ...input });
    const view = stepView(state, Boolean(input.requestingSummary || input.requestingInsights));
    expect(view?.title ?? null).toBe(expected.step);
    if (expected.text) expect(view?.text).toBe(expected.text);
    if (expected.button) expect(view?.button).toBe(expected.button);
    if (expected.disabled !== undefined) expect(view?.disabled).toBe(expected.disabled);
    expect(state.polling).toBe(expected.polling);
    expect(state.ready).toBe(expected.ready);
  });

  it('hints and waiting texts', () => {
    expect(doneHint(reviewState({ ...base, messageCount: 0 }))).toBe('done_hint_empty');
    expect(doneHint(reviewState(base))).toBe('done_hint_not_ready');
    expect(doneHint(reviewState({ ...base, outputSummary: 'S' }))).toBe('done_hint_ready');
    expect(insightsWaitingText(reviewState({ ...base, summaryStatus: 'generating' }))).toBe('insights_after_summary');
    expect(insightsWaitingText(reviewState({ ...base, outputSummary: 'S', insightStatus: 'skipped' }))).toBe('insights_skipped');
  });

  it.each([
    [null, null, true],
    ['', 'skipped', true],
    ['', 'pending', false],
    ['Summary', null, false],
  ])('transcript opens at first (summary %j, status %j): %s', (summary, status, open) => {
    expect(transcriptOpensAtFirst(summary, status)).toBe(open);
  });

  it('shows the markdown when every list of the structured summary is empty', () => {
    expect(structuredSummary({ key_points: [], decisions: [' '], assumptions: [], open_questions: [], next_actions: [], references: [] })).toBeNull();
    expect(structuredSummary({ key_points: ['Lead'], decisions: [] })?.key_points).toEqual(['Lead']);
  });

  it('drafts a principle note', () => {
    const draft = principleDraft(
      's1',
      { text: 'Ship small', when_applies: ['a release is near'], evidence_refs: [{ source_type: 'note', source_id: 'n1', chunk_id: null, doc_version_id: null, snippet_text: 'x'.repeat(150) }] },
      42,
      () => 'Note',
    );
    expect(draft.draftId).toBe('principle-s1-42');
    expect(draft.tags).toEqual(['principle', 'session-review']);
    expect(draft.body).toBe(
      ['## Principle', '', 'Ship small', '', '## When it applies', '', '- a release is near', '', '## Why', '', '', '## Evidence', '', `- [Note] ${'x'.repeat(100)}`, '', '## Exceptions', ''].join('\n'),
    );
  });
});

const bundle: ReviewBundle = {
  bundle_id: 'b1',
  memory_suggestion_candidates: [
    { title: 'First', statement: 'It holds', reasoning: 'Because' },
    { title: '  ', statement: 'Second statement', reasoning: '' },
  ],
  principle_note_candidates: [{ text: 'Prefer small steps', when_applies: ['under pressure'] }, { title: 'Named', text: '' }],
  graph_delta_candidates: { nodes: [{ entity_id: 'e1', canonical_name: 'Roses' }], edges: [{ from_entity_id: 'e1', to_entity_id: 'e2', relation_type: 'grows_with' }] },
  follow_up_questions: ['Why?', 'Why?'],
  knowledge_gaps: ['What is missing'],
};

describe('file-back suggestions', () => {
  it('builds one suggestion per candidate with titles, bodies and tags', () => {
    expect(fileBackSuggestions(bundle)).toEqual([
      { type: 'insight', title: 'First', body: '# First\nIt holds\n## Reasoning\nBecause', tags: ['session', 'improvement', 'insight'] },
      { type: 'insight', title: 'Viewpoint 2', body: '# Viewpoint 2\nSecond statement', tags: ['session', 'improvement', 'insight'] },
      { type: 'principle_note', title: 'Principle note 1', body: '# Principle note 1\nPrefer small steps\n## When it applies\n- under pressure', tags: ['session', 'improvement', 'principle'] },
      { type: 'principle_note', title: 'Named', body: '# Named', tags: ['session', 'improvement', 'principle'] },
    ]);
  });

  it('names untitled candidates in the interface language', () => {
    const titles = fileBackSuggestions(bundle, { viewpoint: (n) => `Point de vue ${n}`, principle: (n) => `Principe ${n}` }).map((s) => s.title);
    expect(titles).toEqual(['First', 'Point de vue 2', 'Principe 1', 'Named']);
  });

  it('sends the session, an array of tags and the suggestion type', () => {
    const [first] = fileBackSuggestions(bundle);
    expect(fileBackRequest('s1', first!)).toEqual({
      session_id: 's1',
      title: 'First',
      body: '# First\nIt holds\n## Reasoning\nBecause',
      tags: ['session', 'improvement', 'insight'],
      kind: 'session_synthesis',
      suggestion_type: 'insight',
    });
  });

  it('counts the sections', () => {
    expect(bundleCounts(bundle)).toMatchObject({ suggestions: 6, candidates: 2, principles: 2, nodes: 1, edges: 1, openQuestions: 3, summary: 0 });
  });
});

describe('review tool rows', () => {
  it.each<[string | object, number, object]>([
    ['Plain step', 1, { text: 'Plain step' }],
    [{ tool_input: 'query', tool_output_summary: 'found 3' }, 3, { number: 3, input: 'query', detail: 'found 3' }],
    [{ step_number: 7, tool_input: 'y'.repeat(130) }, 1, { number: 7, input: `${'y'.repeat(120)}…`, detail: '' }],
  ])('step %j at %i', (step, position, expected) => {
    expect(reasoningStepLine(step as never, position)).toEqual(expected);
  });

  it.each([
    [{ from_entity_id: ' a ', to_entity_id: 'b', relation_type: 'uses' }, 'a|b|uses'],
    [{ from_entity_id: 'a', to_entity_id: '', relation_type: 'uses' }, null],
    [{ from_entity_id: 'a', to_entity_id: 'b' }, null],
  ])('edge key of %j', (edge, key) => {
    expect(edgeHideKey(edge)).toBe(key);
  });

  it('opens nodes and edges on the graph page', () => {
    expect(graphEditQuery({ node: { entity_id: 'e1', canonical_name: '' } }, '/sessions/s1')).toBe('/graph?q=e1&focus=on&returnTo=%2Fsessions%2Fs1');
    expect(graphEditQuery({ edge: { from_entity_id: 'a', to_entity_id: 'b', relation_type: 'uses' } }, '/s')).toBe('/graph?q=a+uses+b&returnTo=%2Fs');
  });

  it.each([
    ['S3_INSIGHT_TRIPLET', 'stage_insights'],
    ['S9_OTHER', 'analysis_progress'],
  ])('stage %s', (stage, key) => expect(stageKey(stage)).toBe(key));

  it.each([
    ['ok', 'stage_ok'],
    ['partial', 'stage_partial'],
    ['failed', 'stage_failed'],
    ['weird', 'stage_skipped'],
  ])('stage status %s', (status, key) => expect(stageStatusKey(status)).toBe(key));

  it('lists only the auto-saved drafts of this session', () => {
    const insight = (doc_id: string, sessions: string[], tags: string[]) => ({ doc_id, title: doc_id, source_session_ids: sessions, tags }) as unknown as Insight;
    const drafts = autoSavedDrafts([insight('a', ['s1'], ['session-auto']), insight('b', ['s2'], ['session-auto']), insight('c', ['s1'], ['other'])], 's1');
    expect(drafts.map((d) => d.doc_id)).toEqual(['a']);
  });
});

describe('follow-up chips', () => {
  it.each<[string, ReviewBundle | null, object | null, { text: string; target: string }[]]>([
    ['none without a bundle', null, { assumptions: [{ text: 'A' }] }, []],
    [
      'bundle order, repeats dropped',
      { bundle_id: 'b', follow_up_questions: [' Q1 ', 'Q1'], knowledge_gaps: ['Q1', 'Gap'], insight_triplet: { tensions: [{ text: 'T' }], next_steps: [{ text: 'N' }, { text: '  ' }] } },
      null,
      [
        { text: 'Q1', target: 'reason' },
        { text: 'Gap', target: 'reason' },
        { text: 'T', target: 'perspective' },
        { text: 'N', target: 'reason' },
      ],
    ],
    [
      'the session triplet when the bundle gives nothing',
      { bundle_id: 'b' },
      { assumptions: [{ text: 'A' }], tensions: [{ text: 'T' }], next_steps: [{ text: 'N' }] },
      [
        { text: 'A', target: 'reason' },
        { text: 'T', target: 'perspective' },
        { text: 'N', target: 'reason' },
      ],
    ],
  ])('%s', (_name, b, triplet, expected) => {
    expect(followUpChips(b, triplet as never)).toEqual(expected);
  });

  it('keeps at most eight', () => {
    const questions = Array.from({ length: 10 }, (_, i) => `Q${i}`);
    expect(followUpChips({ bundle_id: 'b', follow_up_questions: questions }, null)).toHaveLength(8);
  });
});

describe('follow-up tools', () => {
  it.each([
    ['opinion_profile', {}, { type: 'opinion_profile' }],
    ['claim_cluster', { claimKind: 'belief' }, { type: 'claim_cluster', data: { claim_kind: 'belief' } }],
    ['entity_by_name', { name: '  ' }, null],
    ['entity_by_name', { name: ' Rust ' }, { type: 'entity_by_name', data: { name: 'Rust' } }],
    ['entity', { entityId: '' }, null],
    ['entity', { entityId: 'e1' }, { type: 'entity', data: { entity_id: 'e1' } }],
  ] as const)('perspective %s %j', (kind, fields, expected) => {
    expect(perspectiveOf(kind, { claimKind: 'principle', name: '', entityId: '', ...fields })).toEqual(expected);
  });

  it('cuts questions and quotes', () => {
    expect(cutQuestion('x'.repeat(600))).toHaveLength(500);
    expect(quotePreview('q'.repeat(250), false)).toEqual({ text: `${'q'.repeat(200)}...`, long: true });
    expect(quotePreview('q'.repeat(250), true).text).toHaveLength(250);
    expect(quotePreview('q'.repeat(200), false)).toEqual({ text: 'q'.repeat(200), long: false });
  });

  it.each([
    ['ArrowDown', 3, 0],
    ['ArrowUp', 0, 3],
    ['Home', 2, 0],
    ['End', 0, 3],
    ['a', 0, null],
  ])('radio key %s from %i', (key, from, to) => expect(radioKeyTarget(key, from, 4)).toBe(to));

  it.each([
    ['think_session', 'source_session'],
    ['decision', 'source_insight'],
    ['web', 'source_unknown'],
  ])('interview source %s', (type, key) => expect(interviewSourceKey(type)).toBe(key));

  it('labels tools and signals', () => {
    expect(toolKey('graph_path')).toBe('tool_graph_path');
    expect(toolKey('magic')).toBe('tool_other');
    expect(signalKey('weak_graph_connectivity')).toBe('signal_weak_graph_connectivity');
    expect(signalKey('odd')).toBe('signal_other');
  });
});

describe('citation list', () => {
  const card = (doc_id: string, doc_type: string, extra: object = {}) =>
    ({ card_id: `c-${doc_id}`, result_type: 'document', doc_id, doc_type, title: `T ${doc_id}`, snippet: '  a\n\n b  ', score: 1, source: 'fts', is_pinned: false, ...extra }) as never;

  it('lists the referenced current cards in order and once, with links and labels', () => {
    const cards = [card('n1', 'note', { evidence_tier: 'high' }), card('s2', 'think_session'), card('x3', 'mystery', { title: '' })];
    const entries = citationEntries(['n1', 'gone', 's2', 'n1', 'x3'], cards, 'sess', '/sessions/sess?tab=1');
    expect(entries.map((e) => [e.number, e.title, e.typeKey, e.snippet, e.high])).toEqual([
      [1, 'T n1', 'doc_note', 'a b', true],
      [2, 'T s2', 'doc_session', 'a b', false],
      [3, '', 'doc_source', 'a b', false],
    ]);
    expect(entries[0]?.href).toBe(`/notes/n1?highlight=${encodeURIComponent('  a\n\n b  ')}&returnTo=${encodeURIComponent('/sessions/sess?tab=1')}`);
    expect(entries[1]?.href?.startsWith('/sessions/s2')).toBe(true);
    expect(entries[1]?.href).not.toContain('returnTo');
  });

  it('cuts snippets to 120 characters and shows nothing without matches', () => {
    expect(citationEntries(['n1'], [card('n1', 'note', { snippet: 'w '.repeat(100) })], 's', '/s')[0]?.snippet).toHaveLength(120);
    expect(citationEntries(['n9'], [card('n1', 'note')], 's', '/s')).toEqual([]);
    const emoji = citationEntries(['n1'], [card('n1', 'note', { snippet: '😀'.repeat(130) })], 's', '/s')[0]?.snippet ?? '';
    expect(Array.from(emoji)).toHaveLength(120);
  });
});
