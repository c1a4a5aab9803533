import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { forwardRef, useImperativeHandle, type ReactNode } from 'react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { SESSION_CATALOGUES } from '../../../i18n/sessionCatalogues';
import { fakeToken, user } from '../../../test/fixtures';
import { renderApp } from '../../../test/render';
import { API, server } from '../../../test/server';

// The drawing itself needs a canvas: here each node is a button that clicks it, and what the
// map draws over the canvas (its controls, the node's popover) is drawn as it is.
vi.mock('../../../components/graph', () => ({
  GraphCanvas: forwardRef(function FakeCanvas(
    { nodes, onNodeClick, children }: { nodes: { id: string; label: string }[]; onNodeClick?: (id: string) => void; children?: ReactNode },
    ref,
  ) {
    useImperativeHandle(ref, () => ({ fit: () => Promise.resolve(), focusNode: () => undefined, zoomBy: () => undefined, nodePoint: () => ({ x: 20, y: 20 }) }));
    return (
      <div data-testid="session-map-canvas">
        {nodes.map((node) => (
          <button key={node.id} type="button" data-testid="map-node" onClick={() => onNodeClick?.(node.id)}>
            {node.label}
          </button>
        ))}
        {children}
      </div>
    );
  }),
}));

const DAISIES = '0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a';

const session = {
  session_id: 's1',
  topic: 'Garden',
  purpose: 'general',
  session_mode: 'organize',
  expected_output: null,
  language_code: 'en',
  status: 'active',
  messages: [],
  message_total: 0,
  message_limit: 100,
  message_offset: 0,
  has_more_messages: false,
  created_at: '2026-12-01T10:00:00Z',
  ended_at: null,
  output_summary: null,
  summary_status: null,
  insight_status: null,
  pinned_assumptions: [],
  insight_triplet: null,
  scope_mode: null,
  scope_project_ids: null,
  origin_context: null,
};

/**
 * An active session whose map holds one vault concept, and the entity service as the map meets
 * it: a rename that names another revision than the stored one is refused with 409 and the
 * entity as stored now (`current`), and nothing is stored.
 */
function serve() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const stored = { entity_id: DAISIES, canonical_name: 'Daisies', entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '', revision: 1 };
  const sent: unknown[] = [];
  let reads = 0;
  let held: Promise<void> | null = null;
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/think-sessions/s1`, () => HttpResponse.json(session)),
    http.get(`${API}/think-sessions/s1/graph`, () => HttpResponse.json({ nodes: [{ entity_id: DAISIES, canonical_name: 'Daisies', entity_type: 'concept' }], edges: [] })),
    http.post(`${API}/think-sessions/s1/cards`, () => HttpResponse.json({ cards: [], query_id: 'q' })),
    http.get(`${API}/think-sessions/s1/session-memories`, () => HttpResponse.json({ memories: [] })),
    http.get(`${API}/think-sessions/s1/messages`, () => HttpResponse.json({ messages: [], total: 0, limit: 100, offset: 0, has_more: false })),
    http.get(`${API}/entities/${DAISIES}`, () => {
      reads += 1;
      return HttpResponse.json({ ...stored });
    }),
    http.put(`${API}/entities/${DAISIES}`, async ({ request }) => {
      const body = (await request.json()) as { canonical_name: string; expected_revision?: number };
      sent.push(body);
      if (held) await held;
      if (body.expected_revision !== undefined && body.expected_revision !== stored.revision) {
        return HttpResponse.json(
          { error: { code: 'CONFLICT', message: `Conflict: Entity revision mismatch: expected ${body.expected_revision}, actual ${stored.revision}` }, current: { ...stored } },
          { status: 409 },
        );
      }
      stored.revision += 1;
      stored.canonical_name = body.canonical_name;
      return HttpResponse.json({ success: true, revision: stored.revision });
    }),
  );
  return {
    stored,
    sent,
    reads: () => reads,
    /** Renames wait until the answer given is called. */
    holdRenames: () => {
      let release = () => undefined as void;
      held = new Promise<void>((resolve) => (release = resolve));
      return () => {
        held = null;
        release();
      };
    },
    /** Another window renames the concept; nothing on the page reads it. */
    elsewhere: (name: string) => {
      stored.canonical_name = name;
      stored.revision += 1;
    },
  };
}

describe('renaming a concept of the session map', () => {
  beforeAll(async () => {
    await Promise.all([import('../view'), SESSION_CATALOGUES.en()]);
  }, 30_000);

  // The rename builds on the concept as the page read it when the rename opened; renamed
  // elsewhere since, it is refused: the field stays open with the words, says so with the name
  // stored now, and "Save my version" stores the words over it.
  it.each([
    ['English', ' in the field', 'Ox-eye daisies'],
    ['Japanese', ' 野の花', 'フランスギク'],
  ])('%s: a rename refused as built on an older state keeps the words, shows the stored name, and "Save my version" stores them', async (_, typed, other) => {
    const service = serve();
    renderApp('/sessions/s1');
    const map = await screen.findByTestId('live-map-card');
    await userEvent.click(await within(map).findByRole('button', { name: 'Daisies' }));
    const popover = await within(map).findByTestId('map-node-popover');
    await userEvent.click(within(popover).getByRole('button', { name: 'Rename "Daisies"' }));
    const field = within(popover).getByRole('textbox', { name: 'New name for "Daisies"' });
    await waitFor(() => expect(service.reads()).toBeGreaterThan(0));
    service.elsewhere(other);
    await userEvent.type(field, `${typed}{Enter}`);

    const notice = await within(map).findByTestId('stored-change');
    const kept = within(map).getByRole('textbox', { name: 'New name for "Daisies"' });
    expect(kept).toHaveValue(`Daisies${typed}`);
    expect(service.stored.canonical_name).toBe(other);
    await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent(other);
    await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));

    await waitFor(() => expect(service.stored.canonical_name).toBe(`Daisies${typed}`));
    await waitFor(() => expect(within(map).queryByTestId('map-node-popover')).toBeNull());
    expect(within(map).getByRole('button', { name: `Daisies${typed}` })).toBeInTheDocument();
    expect(service.sent).toEqual([
      { canonical_name: `Daisies${typed}`, expected_revision: 1 },
      { canonical_name: `Daisies${typed}`, expected_revision: 2 },
    ]);
  }, 20_000);

  // The live map's card folds its drawing away: words in the rename field then, and a refusal
  // that answers while it is folded, wait for it, and the refusal unfolds the card again.
  it('a rename folded away keeps its words, and one refused while folded unfolds the card with them beside the stored name', async () => {
    const service = serve();
    renderApp('/sessions/s1');
    const map = await screen.findByTestId('live-map-card');
    const fold = within(map).getByRole('button', { name: 'Session map' });
    await userEvent.click(await within(map).findByRole('button', { name: 'Daisies' }));
    await userEvent.click(within(await within(map).findByTestId('map-node-popover')).getByRole('button', { name: 'Rename "Daisies"' }));
    await waitFor(() => expect(service.reads()).toBeGreaterThan(0));
    await userEvent.type(within(map).getByRole('textbox', { name: 'New name for "Daisies"' }), ' typed');

    await userEvent.click(fold);
    expect(fold).toHaveAttribute('aria-expanded', 'false');
    // folded, the words are unsaved all the same: a move asks, and "Stay" stays
    await userEvent.click(screen.getAllByRole('link', { name: 'Library' })[0]!);
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(screen.getByTestId('live-map-card')).toBeInTheDocument();
    await userEvent.click(fold);
    const field = await within(map).findByRole('textbox', { name: 'New name for "Daisies"' });
    expect(field).toHaveValue('Daisies typed');

    service.elsewhere('Ox-eye daisies');
    const release = service.holdRenames();
    await userEvent.type(field, '{Enter}');
    await waitFor(() => expect(service.sent).toHaveLength(1));
    await userEvent.click(fold);
    expect(within(map).queryByTestId('session-map-canvas')).toBeNull();
    release();

    await waitFor(() => expect(fold).toHaveAttribute('aria-expanded', 'true'));
    const notice = await within(map).findByTestId('stored-change');
    expect(within(map).getByRole('textbox', { name: 'New name for "Daisies"' })).toHaveValue('Daisies typed');
    await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(service.stored.canonical_name).toBe('Daisies typed'));
  }, 20_000);
});
