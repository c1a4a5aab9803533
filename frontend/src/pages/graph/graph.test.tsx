import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, reloadAsks, renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { executeFailureKey, groupActions, initialApproval, mergeTimeline, sparklinePoints, timelineDescription, toggleTimelineType, trendTone } from './toolModel';

const node = (id: string, name: string, type = 'concept') => ({
  entity_id: id,
  canonical_name: name,
  entity_type: type,
  ds_kind: 'entity',
  language_code: 'en',
  mention_count: 2,
  is_hidden: false,
  is_graph_anchor: false,
  hop_distance: 0,
  origin_types: [],
});
const edge = (id: string, from: string, to: string, type = 'uses') => ({
  relation_id: id,
  from_entity_id: from,
  to_entity_id: to,
  relation_type: type,
  status: 'accepted',
  confidence: 0.9,
  evidence_count: 1,
  merged_relation_count: 1,
  created_at: '2026-11-01T00:00:00Z',
  quality_score: 0.8,
  origin_types: ['note'],
});
const action = (id: string, action_type: string) => ({ action_id: id, action_type, verdict: 'apply', reason: `Because ${id}`, confidence: 0.9, details: {} });
const plan = {
  plan_id: 'p1',
  vault_id: 'v',
  job_id: 'job-1',
  status: 'ready',
  actions: [action('m1', 'merge'), action('m2', 'merge'), action('m3', 'merge'), action('d1', 'delete_entity'), action('d2', 'delete_entity')],
  summary: 'Three duplicates',
  snapshot_hash: 'h',
  model_id: null,
  prompt_version: '1',
  action_count: 5,
  auto_applied_count: 0,
  auto_apply_plan_id: null,
  auto_applied_action_ids: [],
  created_at: '2026-11-01T00:00:00Z',
  expires_at: '2026-11-02T00:00:00Z',
};

interface Setup {
  jobStatuses?: string[];
  execute?: () => Response;
}

function setup({ jobStatuses = ['completed'], execute }: Setup = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen = { jobReads: 0, plans: 0, executed: [] as unknown[] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/graph`, () => HttpResponse.json({ nodes: [node('a', 'Ada', 'person'), node('b', 'Engine', 'technology')], edges: [edge('r1', 'a', 'b')] })),
    http.get(`${API}/graph/timeline`, () => HttpResponse.json({ events: [], total: 0, limit: 15, offset: 0 })),
    http.get(`${API}/graph/refactor/quality-score`, () => HttpResponse.json({ score: 72, breakdown: {} })),
    http.get(`${API}/graph/refactor/quality-trend`, () => HttpResponse.json([{ score: 60 }, { score: 72 }])),
    http.get(`${API}/graph/refactor/clusters`, () => HttpResponse.json([])),
    http.get(`${API}/graph/refactor/auto-apply`, () => HttpResponse.json({ enabled: true })),
    http.post(`${API}/graph/refactor`, () => HttpResponse.json({ job_id: 'job-1' })),
    // the event stream is refused: the drawer reads the job itself
    http.get(`${API}/jobs/events`, () => HttpResponse.json({ error: 'no' }, { status: 503 })),
    http.get(`${API}/jobs/job-1`, () => {
      const status = jobStatuses[Math.min(seen.jobReads, jobStatuses.length - 1)] ?? 'running';
      seen.jobReads += 1;
      return HttpResponse.json({ job: { job_id: 'job-1', status } });
    }),
    http.get(`${API}/graph/refactor/latest`, () => {
      seen.plans += 1;
      return HttpResponse.json(plan);
    }),
    http.post(`${API}/graph/refactor/p1/execute`, async ({ request }) => {
      seen.executed.push(await request.json());
      return execute ? execute() : HttpResponse.json({ plan_id: 'p1', total: 3, succeeded: 3, skipped: 0, failed: 0, results: [] });
    }),
  );
  return seen;
}

afterEach(() => {
  vi.useRealTimers();
});

describe('graph page', () => {
  it('shows the summary, writes filters to the address and opens a tool from the toolbar', async () => {
    setup();
    const { router } = renderApp('/graph?view=legacy');
    expect(await screen.findByText('2 concepts')).toBeInTheDocument();
    await waitFor(() => expect(currentPath(router)).toBe('/graph'));
    await userEvent.click(screen.getByRole('button', { name: 'People: 1' }));
    await waitFor(() => expect(currentPath(router)).toBe('/graph?type=person'));
    expect(screen.getByText('1 concept')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Timeline' }));
    await waitFor(() => expect(router.state.location.hash).toBe('#timeline'));
    expect(screen.getByRole('group', { name: 'Active graph filters' })).toHaveTextContent('Type: People');
    await userEvent.click(screen.getByRole('button', { name: 'Clear filters' }));
    await waitFor(() => expect(currentPath(router)).toBe('/graph'));
    expect(router.state.location.hash).toBe('');
  });

  // A busy machine renders a change of the address late: the next one must not start from the last render.
  it.each([
    ['a tool, then a filter', ['Timeline', 'People: 1']],
    ['a filter, then a tool', ['People: 1', 'Timeline']],
  ])('%s pressed before the page renders again both stay in the address', async (_, names) => {
    setup();
    const { router } = renderApp('/graph');
    expect(await screen.findByText('2 concepts')).toBeInTheDocument();
    const buttons = names.map((name) => screen.getByRole('button', { name }));
    act(() => buttons.forEach((button) => fireEvent.click(button)));
    expect(currentPath(router)).toBe('/graph?type=person#timeline');
    const chips = screen.getByRole('group', { name: 'Active graph filters' });
    expect(chips).toHaveTextContent('Type: People');
    expect(chips).toHaveTextContent('Timeline');
  });

  // A toggle pressed again before the page has rendered its first press turns back off:
  // each press starts from the address as it stands, not from the one last rendered.
  it.each([
    ['the timeline', 'Timeline', '/graph?origin=note'],
    ['a type pill', 'People: 1', '/graph?origin=note'],
    ['the origin, which steps on twice', /^Origin: /, '/graph?origin=decision'],
  ])('%s pressed twice before the page renders again takes both presses', async (_, name, after) => {
    setup();
    const { router } = renderApp('/graph?origin=note');
    expect(await screen.findByText('2 concepts')).toBeInTheDocument();
    if (typeof name !== 'string') await userEvent.click(screen.getByTestId('graph-filters-toggle'));
    const button = screen.getByRole('button', { name });
    act(() => {
      fireEvent.click(button);
      fireEvent.click(button);
    });
    expect(currentPath(router)).toBe(after);
  });

  it('another concept chosen while a rename is typed asks first; "Stay" keeps the words', async () => {
    setup();
    const entity = (id: string, name: string, type: string) => ({ entity_id: id, canonical_name: name, entity_type: type, vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '' });
    server.use(
      http.get(`${API}/entities/a`, () => HttpResponse.json(entity('a', 'Ada', 'person'))),
      http.get(`${API}/entities/b`, () => HttpResponse.json(entity('b', 'Engine', 'technology'))),
      http.get(`${API}/entities/:id/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    );
    renderApp('/graph');
    const concepts = await screen.findByTestId('graph-key-concepts');
    await userEvent.click(within(concepts).getByRole('button', { name: /^Ada/ }));
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Ada' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Name' }), ' Lovelace');
    expect(reloadAsks()).toBe(true);
    await userEvent.click(within(concepts).getByRole('button', { name: /^Engine/ }));

    const question = await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    expect(screen.getByRole('textbox', { name: 'Name' })).toHaveValue('Ada Lovelace');
    // the press on the other concept had the focus: "Stay" gives it back to the words
    await waitFor(() => expect(screen.getByRole('textbox', { name: 'Name' })).toHaveFocus());

    await userEvent.click(within(concepts).getByRole('button', { name: /^Engine/ }));
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Leave' }));
    expect(await screen.findByRole('button', { name: 'Edit: Engine' })).toBeInTheDocument();
    expect(screen.queryByRole('textbox', { name: 'Name' })).toBeNull();
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });

  it('the cleanup drawer reaches the plan without the event stream; 3 merges and 2 deletions apply 3', async () => {
    const seen = setup();
    renderApp('/graph#refactor');
    const drawer = await screen.findByTestId('refactor-drawer');
    expect(await within(drawer).findByTestId('quality-badge')).toHaveTextContent('72');
    expect(within(drawer).getByTestId('quality-sparkline')).toHaveAttribute('data-trend', 'up');
    await userEvent.click(within(drawer).getByRole('button', { name: 'Analyze graph' }));
    expect(await within(drawer).findByText('Three duplicates')).toBeInTheDocument();
    const apply = within(drawer).getByRole('button', { name: 'Apply 3 actions' });
    expect(within(drawer).getByRole('button', { name: 'Delete entities (permanent) 0/2' })).toHaveAttribute('aria-expanded', 'false');
    expect(seen.plans).toBe(1);
    await userEvent.click(apply);
    await waitFor(() => expect(drawer).toHaveAttribute('data-state', 'completed'));
    expect(seen.executed).toEqual([{ approved_action_ids: ['m1', 'm2', 'm3'] }]);
  });

  it('an execute failure that says the graph changed shows that text', async () => {
    setup({ execute: () => HttpResponse.json({ error: { message: 'Graph CHANGED since the plan' } }, { status: 409 }) });
    renderApp('/graph#refactor');
    const drawer = await screen.findByTestId('refactor-drawer');
    await userEvent.click(await within(drawer).findByRole('button', { name: 'Analyze graph' }));
    await userEvent.click(await within(drawer).findByRole('button', { name: 'Apply 3 actions' }));
    expect(await within(drawer).findByText('Graph has changed since analysis. Run a new analysis.')).toBeInTheDocument();
  });

  it('while analyzing, the job is read every 5 s until it ends; the end is handled once', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const seen = setup({ jobStatuses: ['running', 'running', 'completed'] });
    renderApp('/graph#refactor');
    const drawer = await screen.findByTestId('refactor-drawer');
    await userEvent.click(await within(drawer).findByRole('button', { name: 'Analyze graph' }));
    await waitFor(() => expect(seen.jobReads).toBe(1));
    expect(drawer).toHaveAttribute('data-state', 'analyzing');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    await waitFor(() => expect(seen.jobReads).toBe(2));
    expect(drawer).toHaveAttribute('data-state', 'analyzing');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    await waitFor(() => expect(drawer).toHaveAttribute('data-state', 'plan_ready'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(seen.plans).toBe(1);
  });
});

describe('cleanup and timeline rules', () => {
  it('approves all but hiding and deleting, and groups in the shown order', () => {
    expect([...initialApproval(plan as never)]).toEqual(['m1', 'm2', 'm3']);
    expect(groupActions(plan.actions as never).map((group) => [group.type, group.open, group.actions.length])).toEqual([
      ['merge', true, 3],
      ['delete_entity', false, 2],
    ]);
  });

  it.each([
    [{ data: { error: { message: 'The graph has CHANGED' } } }, 'error_changed'],
    [{ data: { error: 'plan expired' } }, 'error_expired'],
    [{ data: 'Expired plan' }, 'error_expired'],
    [{ data: { message: 'whatever' } }, 'error_analysis'],
    [{ status: 'FETCH_ERROR' }, 'error_analysis'],
  ])('execute failure %o', (error, key) => {
    expect(executeFailureKey(error)).toBe(key);
  });

  it.each([
    [[72], null, 'flat'],
    [[50, 50, 50], '0,20 30,20 60,20', 'flat'],
    [[40, 60, 50], '0,20 30,0 60,10', 'up'],
    [[80, 60], '0,0 60,20', 'down'],
  ] as const)('sparkline of %o', (scores, points, tone) => {
    expect(sparklinePoints(scores)).toBe(points);
    expect(trendTone(scores)).toBe(tone);
  });

  it('toggles event types, choosing all again when the last goes', () => {
    expect(toggleTimelineType(['mention', 'relation'], 'mention')).toEqual(['relation']);
    expect(toggleTimelineType(['relation'], 'relation')).toEqual(['mention', 'relation', 'memory', 'decision', 'session']);
    expect(toggleTimelineType(['session'], 'mention')).toEqual(['mention', 'session']);
  });

  it('shows an event found on two pages once, newest first', () => {
    const event = (title: string, timestamp: string) => ({ event_type: 'mention' as const, timestamp, title, description: null, doc_id: null, doc_type: 'note', entity_id_other: null, relation_type: null });
    const merged = mergeTimeline([event('a', '2026-01-01T00:00:00Z'), event('b', '2026-03-01T00:00:00Z')], [event('b', '2026-03-01T00:00:00Z'), event('c', '2026-02-01T00:00:00Z')]);
    expect(merged.map((e) => e.title)).toEqual(['b', 'c', 'a']);
  });

  it.each([
    [{ event_type: 'mention', doc_type: 'think_session', description: null }, { key: 'timeline_doc_session' }],
    [{ event_type: 'mention', doc_type: null, description: 'output' }, { key: 'timeline_doc_output' }],
    [{ event_type: 'mention', doc_type: 'weird', description: null }, { key: 'timeline_doc_source' }],
    [{ event_type: 'memory', doc_type: null, description: 'archived' }, { key: 'insight_status_archived' }],
    [{ event_type: 'decision', doc_type: null, description: 'something' }, { key: 'insight_status_draft' }],
    [{ event_type: 'session', doc_type: null, description: 'A talk' }, { text: 'A talk' }],
  ])('description of %o', (event, expected) => {
    expect(timelineDescription(event as never)).toEqual(expected);
  });
});
