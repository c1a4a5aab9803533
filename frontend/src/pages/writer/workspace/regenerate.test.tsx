import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { fakeToken, user } from '../../../test/fixtures';
import { renderApp } from '../../../test/render';
import { API, server } from '../../../test/server';

// Regenerating the draft and the outline, against the requests the page makes. The fake
// service stores each generation as a version, as the real one does.

const t = writer.outputs;
type Item = { id: string; title: string; level: number; description: string | null };
const OUTLINE: Item[] = [
  { id: 'a', title: 'Roses', level: 2, description: null },
  { id: 'b', title: 'Tulips', level: 2, description: null },
];
const NEW_OUTLINE: Item[] = [{ id: 'c', title: 'Lilies', level: 2, description: null }];

interface Version {
  version_id: string;
  version_number: number;
  outline: Item[];
  body: string | null;
  citations: (typeof CITATION)[];
  created_at: string;
}

const CITATION = { id: 'c1', doc_id: 'n1', title: 'Roses need sun', snippet: 'sun', number: 1, anchor_id: null };

function serve() {
  const versions: Version[] = [];
  const drafts = ['The first draft [1].', 'The second draft [1].', 'The third draft [1].'];
  const outlines = [OUTLINE, NEW_OUTLINE];
  const store = (outline: Item[], body: string | null, citations: (typeof CITATION)[]) => {
    const version: Version = { version_id: `v${versions.length + 1}`, version_number: versions.length + 1, outline, body, citations, created_at: '2026-12-01T10:05:00Z' };
    versions.push(version);
    return version;
  };
  /** Each draft generation waits for its release before it ends. */
  const pending: (() => void)[] = [];
  /** Readings of the output wait for this while it is set: they answer after the generation. */
  let holdReads: Promise<void> | null = null;
  let outlineRequests = 0;
  const output = () => ({
    output_id: 'o1',
    doc_id: 'o1',
    vault_id: 'v',
    output_type: 'standard',
    title: 'Garden',
    goal: 'roses garden',
    tags: [],
    status: 'draft',
    latest_version: versions.at(-1) ?? null,
    created_at: '2026-12-01T10:00:00Z',
    updated_at: '2026-12-01T10:00:00Z',
  });
  const stream = (events: string) => new HttpResponse(events, { headers: { 'content-type': 'text/event-stream' } });
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.get(`${API}/outputs/o1`, async () => {
      const answer = output();
      if (holdReads) await holdReads;
      return HttpResponse.json({ output: answer });
    }),
    http.get(`${API}/outputs/o1/versions`, () => HttpResponse.json({ versions: versions.map(({ version_id, version_number, created_at }) => ({ version_id, version_number, created_at })) })),
    http.post(`${API}/outputs/o1/retrieve-evidence`, () =>
      HttpResponse.json({
        evidence: [{ doc_id: 'n1', doc_type: 'note', title: 'Roses need sun', snippet: 'sun', score: 0.8, source: 'fts', anchor_id: null }],
        has_sufficient_evidence: true,
        warning: null,
      }),
    ),
    http.post(`${API}/outputs/o1/versions`, async ({ request }) => {
      const body = (await request.json()) as { outline: Item[]; body?: string; citations: (typeof CITATION)[] };
      return HttpResponse.json({ version: store(body.outline, body.body ?? null, body.citations) }, { status: 201 });
    }),
    http.post(`${API}/outputs/o1/generate-outline`, () => {
      outlineRequests += 1;
      const outline = outlines.shift() ?? NEW_OUTLINE;
      const { version_id } = store(outline, null, []);
      return stream(`event: outline\ndata: ${JSON.stringify(outline)}\n\nevent: done\ndata: ${JSON.stringify({ output_id: 'o1', version_id })}\n\n`);
    }),
    http.post(`${API}/outputs/o1/generate-draft`, async ({ request }) => {
      const { outline } = (await request.json()) as { outline: Item[] };
      const body = drafts.shift() ?? 'Another draft [1].';
      await new Promise<void>((resolve) => pending.push(resolve));
      const { version_id } = store(outline, body, [CITATION]);
      return stream(`event: chunk\ndata: ${body}\n\nevent: done\ndata: ${JSON.stringify({ body, citations: [CITATION], version_id })}\n\n`);
    }),
  );
  return {
    versions,
    bodies: () => versions.map((version) => version.body),
    /** The versions stored after the first two (the outline and the first draft): their outline titles and body. */
    storedLater: () => versions.slice(2).map(({ outline, body }) => [outline.map((item) => item.title), body]),
    outlineRequests: () => outlineRequests,
    /** Ends the draft generation that runs. */
    finish: async () => {
      await waitFor(() => expect(pending).toHaveLength(1));
      pending.shift()!();
    },
    holdReadsUntil: (released: Promise<void> | null) => {
      holdReads = released;
    },
  };
}

describe('regenerating', () => {
  beforeAll(async () => {
    await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
  }, 30_000);

  const primary = () => screen.getByTestId('guide-primary');
  const guide = () => screen.getByTestId('guide-description');
  const onStep = (step: number) => expect(screen.getByTestId(`step-${step}`)).toHaveAttribute('aria-current', 'step');

  /** Opens the output and generates its outline and first draft, as a new user would. */
  async function firstDraft(service: ReturnType<typeof serve>, events: ReturnType<typeof userEvent.setup>) {
    renderApp('/writer/o1');
    await events.click(await screen.findByTestId('guide-primary'));
    await screen.findByText(t.guide_evidence_chosen);
    await events.click(primary());
    await events.click(await screen.findByRole('button', { name: t.generate_outline }));
    await screen.findByText(t.guide_outline_ready);
    await events.click(primary());
    await events.click(await screen.findByRole('button', { name: t.generate_draft }));
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft'));
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(service.bodies()).toEqual([null, 'The first draft [1].']);
  }

  /** Adds the person's own words to the draft. */
  async function addMine(events: ReturnType<typeof userEvent.setup>) {
    await events.click(screen.getByTestId('edit-source'));
    await events.type(screen.getByTestId('draft-editor'), ' Mine.');
    expect(guide()).toHaveTextContent(t.guide_draft_unsaved);
  }

  /** The first draft with the person's words added, then back on the Outline step. */
  async function editedDraftOnOutlineStep() {
    const service = serve();
    const events = userEvent.setup();
    await firstDraft(service, events);
    await addMine(events);
    await events.click(screen.getByTestId('step-3'));
    return { service, events };
  }

  it('the draft: stays on the Draft step and adds only the generated version when nothing is edited; after an edit it asks, and keeps the edit as a version first', async () => {
    const service = serve();
    const events = userEvent.setup();
    await firstDraft(service, events);
    const regenerate = async () => {
      await events.click(screen.getByRole('button', { name: t.more_options }));
      await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    };

    // nothing edited: no question, and the generated draft, already stored, is not stored again
    await regenerate();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The second draft [1].']);
    await within(await screen.findByTestId('citation-list')).findByText('Roses need sun');
    onStep(4);
    expect(guide()).toHaveTextContent(t.guide_draft_generated);

    // after an edit it asks, in words that say the edit is kept as a version; the reading of
    // the output that follows the save answers only once the new draft is in
    await addMine(events);
    let release!: () => void;
    service.holdReadsUntil(new Promise<void>((resolve) => (release = resolve)));
    await regenerate();
    const question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.regenerate_draft_title);
    expect(question).toHaveTextContent(t.regenerate_draft_description);
    await events.click(within(question).getByRole('button', { name: t.regenerate_draft_confirm }));
    await waitFor(() => expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The second draft [1].', 'The second draft [1]. Mine.']));
    onStep(4);
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The third draft'));
    release();
    service.holdReadsUntil(null);
    expect(service.bodies().at(-1)).toBe('The third draft [1].');
    // the late reading changed nothing: the page shows the new draft, not yet saved, on its step
    await waitFor(() => expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/));
    onStep(4);
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The third draft');
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(screen.getByTestId('guide-progress')).toHaveTextContent('Step 4/5');
  }, 30_000);

  it('the outline over an edited draft: asks, changes nothing on Cancel, and keeps the draft as a version before the new outline', async () => {
    const { service, events } = await editedDraftOnOutlineStep();
    const regenerateOutline = () => events.click(screen.getByRole('button', { name: t.regenerate_outline }));

    await regenerateOutline();
    let question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.new_outline_title);
    expect(question).toHaveTextContent(t.new_outline_description);
    await events.click(within(question).getByRole('button', { name: messages.common.cancel }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(service.outlineRequests()).toBe(1);
    expect(service.versions).toHaveLength(2);
    expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/);

    await regenerateOutline();
    question = await screen.findByRole('alertdialog');
    await events.click(within(question).getByRole('button', { name: t.new_outline_confirm }));
    await waitFor(() => expect(screen.getAllByTestId('outline-title').map((field) => (field as HTMLInputElement).value)).toEqual(['Lilies']));
    // the edited draft, with the outline it was written on, then the new outline
    expect(service.storedLater()).toEqual([
      [['Roses', 'Tulips'], 'The first draft [1]. Mine.'],
      [['Lilies'], null],
    ]);
  }, 30_000);

  it('the quick draft over an edited draft without an outline asks once and keeps the draft first', async () => {
    const { service, events } = await editedDraftOnOutlineStep();
    for (const title of ['Roses', 'Tulips']) await events.click(screen.getByRole('button', { name: t.delete_item.replace('{name}', title) }));
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_outline_none));

    await events.click(screen.getByTestId('guide-secondary'));
    const question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.new_outline_title);
    await events.click(within(question).getByRole('button', { name: t.new_outline_confirm }));
    await screen.findByText(t.quick_done);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.storedLater()).toEqual([
      [[], 'The first draft [1]. Mine.'],
      [['Lilies'], null],
    ]);
    onStep(4);
    expect(screen.getByTestId('draft-editor')).toHaveValue('The first draft [1]. Mine.');
  }, 30_000);
});
