import { describe, expect, it } from 'vitest';
import type { Citation, EvidenceItem } from './api';
import {
  citedCitations,
  copyText,
  evidenceList,
  evidenceWarning,
  filterType,
  findKeptDraft,
  guideRow,
  guideTone,
  parseOutline,
  progressStep,
  questionBeforeGenerating,
  sameContent,
  selectionAfterSearch,
  stepOpen,
  stepsForVersion,
  type GuideInput,
  type VersionContent,
} from './writing';

describe('parseOutline', () => {
  it.each([
    {
      name: 'plain lines: "##", a numbered line and "###"',
      content: '## Why it matters\n\n1. The setting\n### A detail\n',
      items: [
        { id: 'section-0', title: 'Why it matters', level: 2, description: null },
        { id: 'section-1', title: 'The setting', level: 1, description: null },
        { id: 'section-2', title: 'A detail', level: 3, description: null },
      ],
    },
    {
      name: 'a JSON list; an element without level gets 1, without id its index',
      content: '[{"id":7,"title":"Intro","level":2,"description":"Open"},{"title":"Body"}]',
      items: [
        { id: '7', title: 'Intro', level: 2, description: 'Open' },
        { id: 'section-1', title: 'Body', level: 1, description: null },
      ],
    },
    {
      name: 'JSON members that are not text become text, markup stays text',
      content: '[{"title":{"a":1},"description":"<img src=x onerror=alert(1)>"}, 5]',
      items: [
        { id: 'section-0', title: '[object Object]', level: 1, description: '<img src=x onerror=alert(1)>' },
        { id: 'section-1', title: '', level: 1, description: null },
      ],
    },
    { name: 'a broken JSON list is read as lines', content: '[{"title":', items: [{ id: 'section-0', title: '[{"title":', level: 1, description: null }] },
    { name: 'blank content', content: ' \n\n ', items: [] },
  ])('$name', ({ content, items }) => {
    expect(parseOutline(content)).toEqual(items);
  });
});

const citation = (id: string, number?: number): Citation => ({ id, doc_id: `d${id}`, title: `T${id}`, snippet: '', anchor_id: null, ...(number ? { number } : {}) });

describe('citedCitations', () => {
  it.each([
    { name: 'markdown links are not markers', draft: 'See [2] and [3](https://x.test).', list: [citation('a', 1), citation('b', 2), citation('c', 3)], cited: ['b'] },
    { name: 'without number, the position counts', draft: 'Fact [4].', list: [citation('a', 1), citation('b', 2), citation('c', 3), citation('d')], cited: ['d'] },
    { name: 'a blank draft cites nothing', draft: '  ', list: [citation('a', 1)], cited: [] },
    { name: 'four digits are no marker', draft: '[1000] [1]', list: [citation('a', 1)], cited: ['a'] },
  ])('$name', ({ draft, list, cited }) => {
    expect(citedCitations(draft, list).map((c) => c.id)).toEqual(cited);
  });
});

describe('copyText', () => {
  it.each([
    { input: 'One [1] two.\n\n\n\n\n\nThree [2](x)', output: 'One  two.\n\nThree [2](x)' },
    { input: '\n  Text [12]\r\n\r\n\r\nMore  \n', output: 'Text \n\nMore' },
  ])('$input', ({ input, output }) => {
    expect(copyText(input)).toBe(output);
  });
});

describe('steps and the guide bar', () => {
  it.each([
    { version: null, current: 1, completed: [1] },
    // a stored body is reachable whatever the outline: the page opens on the Draft step
    { version: { outline: [], body: 'text' }, current: 4, completed: [1, 2, 3, 4] },
    { version: { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: null }, current: 4, completed: [1, 2, 3] },
    { version: { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: 'x' }, current: 5, completed: [1, 2, 3, 4] },
  ])('a version $version opens on step $current', ({ version, current, completed }) => {
    expect(stepsForVersion(version)).toEqual({ current, completed });
  });

  it('a step opens when the one before is completed', () => {
    expect([1, 2, 3, 4, 5].map((step) => stepOpen(step as 1, [1, 2, 3]))).toEqual([true, true, true, true, false]);
  });

  const base: GuideInput = { status: 'draft', step: 1, evidenceCount: 0, chosenCount: 0, outlineCount: 0, draftText: '', unsaved: 'none', generated: false, busy: false };
  // the progress is the step shown (5 once complete), whatever the workspace already holds
  it.each([
    { input: { status: 'complete', step: 2 }, row: 'complete', tone: 'complete', progress: 5 },
    { input: {}, row: 'goal', tone: 'info', progress: 1 },
    { input: { draftText: 'x', outlineCount: 2, evidenceCount: 3 }, row: 'goal', tone: 'info', progress: 1 },
    { input: { step: 2, evidenceCount: 3, chosenCount: 1 }, row: 'evidence_chosen', tone: 'ready', progress: 2 },
    { input: { step: 2, evidenceCount: 3 }, row: 'evidence_none', tone: 'info', progress: 2 },
    { input: { step: 3, outlineCount: 2 }, row: 'outline_ready', tone: 'ready', progress: 3 },
    { input: { step: 3 }, row: 'outline_none', tone: 'info', progress: 3 },
    { input: { step: 4, outlineCount: 1, draftText: 'x', unsaved: 'edited' }, row: 'draft_unsaved', tone: 'ready', progress: 4 },
    // a draft the service stored as it generated it, and one whose storing no answer named
    { input: { step: 4, outlineCount: 1, draftText: 'x', generated: true }, row: 'draft_generated', tone: 'ready', progress: 4 },
    { input: { step: 4, outlineCount: 1, draftText: 'x', unsaved: 'generated' }, row: 'draft_not_stored', tone: 'ready', progress: 4 },
    { input: { step: 4, outlineCount: 1, draftText: 'x', unsaved: 'edited', generated: true }, row: 'draft_unsaved', tone: 'ready', progress: 4 },
    { input: { step: 4, outlineCount: 1, draftText: 'x', unsaved: 'kept' }, row: 'draft_kept', tone: 'ready', progress: 4 },
    { input: { step: 4, draftText: 'x' }, row: 'draft_saved', tone: 'ready', progress: 4 },
    // while an action runs with the editors taking no input, the bar names it, whatever the step
    { input: { step: 4, draftText: 'x', unsaved: 'edited', busy: true }, row: 'busy', tone: 'info', progress: 4 },
    { input: { status: 'complete', step: 4, draftText: 'x', busy: true }, row: 'busy', tone: 'info', progress: 5 },
    { input: { step: 4, draftText: '  ', chosenCount: 1 }, row: 'draft_none', tone: 'info', progress: 4 },
    { input: { step: 4, outlineCount: 2 }, row: 'draft_no_evidence', tone: 'info', progress: 4 },
    { input: { step: 5 }, row: 'finalize', tone: 'ready', progress: 5 },
    { input: { step: 5, outlineCount: 1, draftText: 'x' }, row: 'finalize', tone: 'ready', progress: 5 },
  ])('$row', ({ input, row, tone, progress }) => {
    const state = { ...base, ...input } as GuideInput;
    expect(guideRow(state)).toBe(row);
    expect(guideTone(guideRow(state))).toBe(tone);
    expect(progressStep(state)).toBe(progress);
  });

  // What a generation wrote is stored as it ends: only the person's own edits are asked about,
  // and an edited draft is kept as a version first by either generation, which the words say.
  it.each([
    ['draft', 'none', 'none', 'text', null],
    ['draft', 'none', 'generated', 'text', null],
    ['draft', 'edited', 'generated', 'text', null],
    ['draft', 'none', 'edited', 'text', 'regenerate_draft'],
    ['draft', 'none', 'edited', '  ', null],
    ['outline', 'none', 'none', 'text', null],
    ['outline', 'none', 'generated', 'text', null],
    ['outline', 'generated', 'none', 'text', 'replace'],
    ['outline', 'edited', 'generated', 'text', 'replace'],
    ['outline', 'none', 'edited', 'text', 'new_outline'],
    ['outline', 'edited', 'edited', 'text', 'new_outline'],
    ['outline', 'generated', 'edited', '', 'replace'],
    // a draft kept in an earlier version (after a new outline, or opened from there) holds nothing to lose
    ['draft', 'generated', 'kept', 'text', null],
    ['outline', 'none', 'kept', 'text', null],
  ] as const)('a generation of the %s over an outline %s and a draft %s ("%s") asks %s', (part, outline, draft, draftText, question) => {
    expect(questionBeforeGenerating(part, { outline, draft, draftText })).toBe(question);
  });

  it('tells the same content from another by outline, text and citations, whatever the optional members', () => {
    const citation: Citation = { id: 'c1', doc_id: 'n1', title: 'Roses', snippet: 'sun', number: 1, anchor_id: null };
    const saved: VersionContent = { outline: [{ id: 'a', title: 'A', level: 2, description: null }], body: 'Text [1].', citations: [citation] };
    const copy = structuredClone(saved);
    expect(sameContent(copy, saved)).toBe(true);
    expect(sameContent(saved, null)).toBe(false);
    const changed: [string, (content: VersionContent) => void][] = [
      ['the text', (c) => (c.body = 'Text [1]. Mine.')],
      ['a blank line', (c) => (c.body += '\n')],
      ['an outline title', (c) => (c.outline[0]!.title = 'B')],
      ['an outline level', (c) => (c.outline[0]!.level = 1)],
      ['an added section', (c) => c.outline.push({ id: 'b', title: '', level: 2, description: null })],
      ['a citation number', (c) => (c.citations[0]!.number = 2)],
      ['a citation chunk', (c) => (c.citations[0]!.chunk_id = 'k1')],
      ['no citations', (c) => (c.citations = [])],
    ];
    for (const [what, change] of changed) {
      const other = structuredClone(saved);
      change(other);
      expect(sameContent(other, saved), what).toBe(false);
    }
    // members left out and members set to null are the same
    const sparse = structuredClone(saved);
    sparse.citations[0] = { ...citation, doc_type: undefined };
    expect(sameContent(sparse, saved)).toBe(true);
  });

  it.each([
    ['report', 'deep'],
    ['memo', 'short'],
    ['brief', 'short'],
    ['article', 'standard'],
    ['short', 'short'],
    ['nonsense', 'all'],
    ['', 'all'],
  ])('the type filter of "%s" is %s', (value, type) => {
    expect(filterType(value)).toBe(type);
  });
});

const item = (doc_id: string): EvidenceItem => ({ doc_id, doc_type: 'note', title: doc_id, snippet: '', score: 0.5, source: 'fts', anchor_id: null });

describe('evidence selection after a new search', () => {
  it.each([
    { name: 'first search chooses everything', previous: [], found: ['a', 'b'], selection: [], next: ['a', 'b'] },
    { name: 'an unchosen item found again stays unchosen; new items are chosen', previous: ['a', 'b'], found: ['a', 'b', 'c'], selection: ['a'], next: ['a', 'c'] },
    { name: 'manual items stay chosen', previous: ['a'], found: ['a'], selection: ['a', 'manual'], next: ['manual', 'a'] },
    { name: 'chosen items the new search lacks are dropped', previous: ['a', 'b'], found: ['b'], selection: ['a', 'b'], next: ['b'] },
  ])('$name', ({ previous, found, selection, next }) => {
    const result = selectionAfterSearch(previous.map(item), found.map(item), new Set(selection));
    expect([...result].sort()).toEqual([...next].sort());
  });

  it('the list keeps the first item of each doc id, retrieved before manual', () => {
    const manual = { ...item('a'), source: 'manual' };
    expect(evidenceList([item('a'), item('b')], [manual, item('c')]).map((e) => [e.doc_id, e.source])).toEqual([
      ['a', 'fts'],
      ['b', 'fts'],
      ['c', 'fts'],
    ]);
  });
});

describe('the evidence search warning', () => {
  const limited = 'Limited evidence found. Consider adding more notes or sources about this topic.';
  it.each([
    { name: "the service's thin-evidence sentence is a message of the interface", warning: limited, shown: { key: 'evidence_limited' } },
    { name: 'the same sentence with blanks around it', warning: ` ${limited}\n`, shown: { key: 'evidence_limited' } },
    { name: 'another sentence shows as it comes', warning: 'Few sources found.', shown: { text: 'Few sources found.' } },
    { name: 'a part of the known sentence is another text', warning: 'Limited evidence found.', shown: { text: 'Limited evidence found.' } },
  ])('$name', ({ warning, shown }) => {
    expect(evidenceWarning(warning)).toEqual(shown);
  });
});

describe('the version that keeps the last draft', () => {
  const summary = (number: number) => ({ version_id: `v${number}`, version_number: number, created_at: `2026-12-0${number}T10:00:00Z` });
  // the stored bodies by version number (a number missing fails its reading), listed in the order given
  it.each([
    { name: 'the newest with a body, read newest first', listed: [1, 3, 2], bodies: { 1: 'Old', 2: 'Kept', 3: null }, kept: 2, read: [3, 2] },
    { name: 'a blank body keeps no draft', listed: [3, 2, 1], bodies: { 1: 'Old', 2: ' \n', 3: null }, kept: 1, read: [3, 2, 1] },
    { name: 'the latest itself, when it holds a body', listed: [2, 1], bodies: { 1: 'Old', 2: 'New' }, kept: 2, read: [2] },
    { name: 'none holds a body', listed: [2, 1], bodies: { 1: null, 2: null }, kept: null, read: [2, 1] },
    { name: 'a failed reading ends the search', listed: [3, 2, 1], bodies: { 1: 'Old', 3: null }, kept: null, read: [3, 2] },
    { name: 'no versions', listed: [], bodies: {}, kept: null, read: [] },
  ] as { name: string; listed: number[]; bodies: Record<number, string | null>; kept: number | null; read: number[] }[])('$name', async ({ listed, bodies, kept, read }) => {
    const reads: number[] = [];
    const found = await findKeptDraft(listed.map(summary), async (id) => {
      const number = Number(id.slice(1));
      reads.push(number);
      if (!(number in bodies)) throw new Error('not found');
      return { body: bodies[number] ?? null };
    });
    expect(found?.version_number ?? null).toBe(kept);
    expect(reads).toEqual(read);
  });
});
