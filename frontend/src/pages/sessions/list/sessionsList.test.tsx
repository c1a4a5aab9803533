import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import { fakeToken, user } from '../../../test/fixtures';
import { currentPath, reloadAsks, renderApp } from '../../../test/render';
import { holdPages } from '../../../test/heldPages';
import { API, server } from '../../../test/server';

// the session page can be held, as its chunk loading holds it in the app
vi.mock('../view', async (importOriginal) =>
  (await import('../../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../view')>(), 'SessionViewPage'),
);

function serve() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/providers/readiness`, () => HttpResponse.json({ core_ready: true, chat_ready: true })),
    http.get(`${API}/think-sessions`, () =>
      HttpResponse.json({
        items: [
          {
            session_id: 's1',
            topic: 'Pricing',
            purpose: 'general',
            session_mode: 'think',
            status: 'active',
            message_count: 2,
            created_at: '2026-12-01T10:00:00Z',
            activity_at: '2026-12-01T11:00:00Z',
            ended_at: null,
            preview_snippet: null,
          },
        ],
        total: 1,
        limit: 50,
        offset: 0,
      }),
    ),
  );
}

describe('sessions list', () => {
  // A busy machine renders a change of the address late: an arrow key pressed before that
  // render moves on from the tab the address holds, not from the one last rendered.
  it('a status tab clicked and an arrow key pressed before the page renders again move two tabs', async () => {
    serve();
    const { router } = renderApp('/sessions?returnTo=%2Fnotes');
    const active = await screen.findByTestId('status-active', {}, { timeout: 10_000 });
    act(() => {
      fireEvent.click(active);
      fireEvent.keyDown(active, { key: 'ArrowRight' });
    });
    expect(currentPath(router)).toBe('/sessions?returnTo=%2Fnotes&status=ended');
    await waitFor(() => expect(screen.getByTestId('status-ended')).toHaveAttribute('aria-selected', 'true'));
    await waitFor(() => expect(screen.getByTestId('status-ended')).toHaveFocus());
  });
});

describe('sessions pager', () => {
  it('names its steps by what they say, "Previous" and "Next"', async () => {
    serve();
    server.use(
      http.get(`${API}/think-sessions`, ({ request }) => {
        const limit = Number(new URL(request.url).searchParams.get('limit'));
        const item = { session_id: 's1', topic: 'Pricing', purpose: 'general', session_mode: 'think', status: 'active', message_count: 2, created_at: '2026-12-01T10:00:00Z', activity_at: '2026-12-01T11:00:00Z', ended_at: null, preview_snippet: null };
        return HttpResponse.json({ items: [item], total: 120, limit, offset: 0 });
      }),
    );
    renderApp('/sessions');
    const pager = await screen.findByRole('navigation', { name: 'Pages' }, { timeout: 10_000 });
    expect(within(pager).getByRole('button', { name: 'Previous' })).toBeDisabled();
    expect(within(pager).getByRole('button', { name: 'Next' })).toBeEnabled();
  });
});

describe('new session', () => {
  /** The list and the start dialog's recent notes, sources and insights, all empty. */
  function serveStartDialog() {
    serve();
    server.use(
      http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 5, offset: 0 })),
      http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    );
  }

  it('Escape on the dialog opened from the address gives the focus to "New session"', async () => {
    serveStartDialog();
    const { router } = renderApp('/sessions?start=1');
    const dialog = await screen.findByTestId('start-dialog', {}, { timeout: 10_000 });
    await waitFor(() => expect(within(dialog).getByTestId('start-topic')).toHaveFocus());
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByTestId('start-dialog')).toBeNull());
    expect(currentPath(router)).toBe('/sessions');
    await waitFor(() => expect(screen.getByTestId('new-session')).toHaveFocus());
  });

  it('a typed topic tells the leave guard until the dialog closes, which then goes back without a question', async () => {
    serveStartDialog();
    const { router } = renderApp('/sessions?start=1&returnTo=%2Fprojects');
    const dialog = await screen.findByTestId('start-dialog', {}, { timeout: 10_000 });
    expect(reloadAsks()).toBe(false);
    await userEvent.type(within(dialog).getByTestId('start-topic'), 'Pricing');
    expect(reloadAsks()).toBe(true);
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(currentPath(router)).toBe('/projects'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });


  /** Serves the start dialog's lists and holds the create until the test releases it. */
  function holdCreate() {
    serve();
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const creates: unknown[] = [];
    server.use(
      http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 5, offset: 0 })),
      http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.post(`${API}/think-sessions`, async ({ request }) => {
        creates.push(await request.json());
        await held;
        return HttpResponse.json({ session_id: 'new-1', topic: '', status: 'active' }, { status: 201 });
      }),
      http.get(`${API}/think-sessions/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
    );
    return { creates, release };
  }

  // Closing the dialog waits for a create that runs, so that the page never opens a session
  // from a dialog the person has closed.
  it('Escape does not close the start dialog while the session is being created; the new session then opens', async () => {
    const { creates, release } = holdCreate();
    const { router } = renderApp('/sessions');
    await userEvent.click(await screen.findByTestId('new-session', {}, { timeout: 10_000 }));
    const dialog = await screen.findByTestId('start-dialog');
    await userEvent.type(within(dialog).getByTestId('start-topic'), 'Pricing');
    await userEvent.click(within(dialog).getByTestId('start-blank'));
    await waitFor(() => expect(creates).toHaveLength(1));
    await userEvent.keyboard('{Escape}');
    expect(screen.getByTestId('start-dialog')).toBeInTheDocument();
    expect(currentPath(router)).toBe('/sessions');
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/sessions/new-1?bootstrap=1'));
    expect(creates).toEqual([expect.objectContaining({ topic: 'Pricing' })]);
  });

  // The topic takes keys while the session is created: the session carries the topic as it
  // stands once created (before its page opens), and as it stands when the dialog goes.
  it.each([
    ['Pricing', ' for schools', ' now'],
    ['価格', 'の見直し', 'を今'],
  ])('keys typed in the topic %j while the session is created become its topic', async (before, during, opening) => {
    const { creates, release } = holdCreate();
    const renames: unknown[] = [];
    server.use(
      http.patch(`${API}/think-sessions/:id`, async ({ request, params }) => {
        renames.push({ id: params.id, ...((await request.json()) as object) });
        return HttpResponse.json({ session_id: params.id, topic: '' });
      }),
    );
    const { router, unmount } = renderApp('/sessions');
    await userEvent.click(await screen.findByTestId('new-session', {}, { timeout: 10_000 }));
    const dialog = await screen.findByTestId('start-dialog');
    const topic = within(dialog).getByTestId('start-topic');
    await userEvent.type(topic, before);
    await userEvent.click(within(dialog).getByTestId('start-blank'));
    await waitFor(() => expect(creates).toHaveLength(1));
    await userEvent.click(topic);
    await userEvent.keyboard(during);
    expect(topic).toHaveValue(before + during);
    expect(topic).not.toHaveAttribute('readonly');
    const pages = holdPages();
    try {
      release();
      await waitFor(() => expect(router.state.location.pathname).toBe('/sessions/new-1'));
      expect(renames).toEqual([{ id: 'new-1', topic: before + during }]);
      await userEvent.click(topic);
      await userEvent.keyboard(opening);
      expect(topic).toHaveValue(before + during + opening);
      // the list goes, with its dialog (here with the whole app: the session's page, held as
      // its chunk loading holds it, would take its place)
      unmount();
    } finally {
      pages();
    }
    await waitFor(() => expect(renames).toHaveLength(2));
    expect(renames[1]).toEqual({ id: 'new-1', topic: before + during + opening });
    expect(creates).toEqual([expect.objectContaining({ topic: before })]);
  });

  it('a page left while its create runs does not move to the new session afterwards', async () => {
    const { creates, release } = holdCreate();
    let overviews = 0;
    const project = { project_id: 'p1', name: 'Garden', description: null, color: null, icon: null, created_at: '2026-12-01T10:00:00Z', archived_at: null, deleted_at: null };
    server.use(
      http.get(`${API}/projects/p1`, () => HttpResponse.json(project)),
      http.get(`${API}/projects/p1/overview`, () => {
        overviews += 1;
        return HttpResponse.json({ note_count: 0, source_count: 0, decision_count: 0, session_count: overviews - 1, output_count: 0 });
      }),
    );
    const { router } = renderApp('/sessions');
    await userEvent.click(await screen.findByTestId('new-session', {}, { timeout: 10_000 }));
    await userEvent.click(within(await screen.findByTestId('start-dialog')).getByTestId('start-blank'));
    await waitFor(() => expect(creates).toHaveLength(1));
    // the browser's back button, say
    act(() => void router.navigate('/projects/p1'));
    await waitFor(() => expect(overviews).toBe(1));
    release();
    // the created session refreshes the project's counts: the create has ended, and the page stays
    await waitFor(() => expect(overviews).toBe(2));
    expect(currentPath(router)).toBe('/projects/p1');
  });

  // The pressed button stays busy from the press until the session's page has come: a second
  // Enter or Space while it loads starts nothing, and the session opens on top of the list.
  it.each([
    { press: 'the dialog\'s "New session"', empty: false, button: 'start-blank' },
    { press: 'the first-value "Start empty session"', empty: true, button: 'start-empty' },
  ])('$press pressed again while the session opens starts nothing more; Back then returns to the list', async ({ empty, button }) => {
    const { creates, release: answer } = holdCreate();
    if (empty) server.use(http.get(`${API}/think-sessions`, () => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 })));
    const { router } = renderApp('/projects');
    act(() => void router.navigate('/sessions'));
    if (!empty) await userEvent.click(await screen.findByTestId('new-session', {}, { timeout: 10_000 }));
    const start = await screen.findByTestId(button, {}, { timeout: 10_000 });
    const release = holdPages();
    try {
      start.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(creates).toHaveLength(1));
      answer();
      await waitFor(() => expect(router.state.location.pathname).toBe('/sessions/new-1'));
      expect(start).toHaveFocus();
      await userEvent.keyboard('{Enter} ');
      await userEvent.keyboard('{Enter}');
      expect(creates).toHaveLength(1);
      expect(router.state.historyAction).toBe('PUSH');
    } finally {
      release();
    }
    await waitFor(() => expect(screen.queryByTestId(button)).toBeNull());
    act(() => void router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/sessions'));
  });
});
