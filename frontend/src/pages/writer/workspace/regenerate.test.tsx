import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { fakeToken, user } from '../../../test/fixtures';
import { renderApp } from '../../../test/render';
import { API, server } from '../../../test/server';

// Regenerating the draft from the Draft step, against the requests the page makes.

const t = writer.outputs;
const OUTLINE = [
  { id: 'a', title: 'Roses', level: 2, description: null },
  { id: 'b', title: 'Tulips', level: 2, description: null },
];

interface Version {
  version_id: string;
  version_number: number;
  outline: typeof OUTLINE;
  body: string | null;
  citations: (typeof CITATION)[];
  created_at: string;
}

// Every saved version cites the note: once a reading of the output with a version has
// reached the page, a draft that cites [1] lists it.
const CITATION = { id: 'c1', doc_id: 'n1', title: 'Roses need sun', snippet: 'sun', number: 1, anchor_id: null };

function serve() {
  const versions: Version[] = [];
  const drafts = ['The first draft [1].', 'The second draft [1].', 'The third draft [1].'];
  /** Each generation waits for its release before it ends (the latest one is released here). */
  const pending: (() => void)[] = [];
  /** Readings of the output wait for this while it is set: they answer after the generation. */
  let holdReads: Promise<void> | null = null;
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
      const body = (await request.json()) as { outline: typeof OUTLINE; body?: string };
      const version: Version = { version_id: `v${versions.length + 1}`, version_number: versions.length + 1, outline: body.outline, body: body.body ?? null, citations: [CITATION], created_at: '2026-12-01T10:05:00Z' };
      versions.push(version);
      return HttpResponse.json({ version }, { status: 201 });
    }),
    http.post(`${API}/outputs/o1/generate-outline`, () => stream('event: chunk\ndata: ## Roses\ndata: ## Tulips\n\nevent: done\ndata: {}\n\n')),
    http.post(`${API}/outputs/o1/generate-draft`, async () => {
      const text = drafts.shift();
      await new Promise<void>((resolve) => pending.push(resolve));
      return stream(`event: chunk\ndata: ${text}\n\nevent: done\ndata: {}\n\n`);
    }),
  );
  return {
    versions,
    /** Ends the generation that runs. */
    finish: async () => {
      await waitFor(() => expect(pending).toHaveLength(1));
      pending.shift()!();
    },
    holdReadsUntil: (released: Promise<void>) => {
      holdReads = released;
    },
  };
}

describe('regenerating the draft', () => {
  beforeAll(async () => {
    await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
  }, 30_000);

  it('stays on the Draft step and says the new draft is not saved; it asks only after an edit, saying the edit is kept as a version', async () => {
    const service = serve();
    const events = userEvent.setup();
    renderApp('/writer/o1');
    const primary = () => screen.getByTestId('guide-primary');
    const guide = () => screen.getByTestId('guide-description');
    const onDraftStep = () => expect(screen.getByTestId('step-4')).toHaveAttribute('aria-current', 'step');
    const regenerate = async () => {
      await events.click(screen.getByRole('button', { name: t.more_options }));
      await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    };

    // evidence, outline, then the first draft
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
    expect(screen.queryByTestId('citation-list')).toBeNull();

    // straight after a generation nothing is edited: no question; the generated draft is kept
    // as a version first, and the output read again answers only once the new draft is in
    let release!: () => void;
    service.holdReadsUntil(new Promise<void>((resolve) => (release = resolve)));
    await regenerate();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.versions.map((version) => version.body)).toEqual(['The first draft [1].']);
    release();
    // the saved version has reached the page: the new draft lists its citation
    await within(await screen.findByTestId('citation-list')).findByText('Roses need sun');
    onDraftStep();
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft');
    expect(guide()).toHaveTextContent(t.guide_draft_generated);

    // after an edit it asks, in words that say the edit is kept as a version
    await events.click(screen.getByTestId('edit-source'));
    await events.type(screen.getByTestId('draft-editor'), ' Mine.');
    expect(guide()).toHaveTextContent(t.guide_draft_unsaved);
    await regenerate();
    const question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.regenerate_draft_title);
    expect(question).toHaveTextContent(t.regenerate_draft_description);
    await events.click(within(question).getByRole('button', { name: t.regenerate_draft_confirm }));
    await waitFor(() => expect(service.versions.map((version) => version.body)).toEqual(['The first draft [1].', 'The second draft [1]. Mine.']));
    onDraftStep();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The third draft'));
    onDraftStep();
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(screen.getByTestId('guide-progress')).toHaveTextContent('Step 4/5');
  }, 30_000);
});
