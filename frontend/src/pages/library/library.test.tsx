import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { routes } from '../../app/routes';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, user } from '../../test/fixtures';
import { holdPages } from '../../test/heldPages';
import { AppProviders, currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

// the session page can be held, as its chunk loading holds it in the app
vi.mock('../sessions/view', async (importOriginal) =>
  (await import('../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../sessions/view')>(), 'SessionViewPage'),
);

const note = (id: string, title: string, type = 'standard') => ({
  note_id: id,
  title,
  note_type: type,
  tags: [],
  version_number: 1,
  created_at: '2025-01-01T10:00:00Z',
  updated_at: '2025-01-02T10:00:00Z',
});

/** Signs in and answers the library's lists; answers what the notes list and the deletes saw. */
function setup(notes = [note('n1', 'First'), note('n2', 'Second')], language = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen = { notes: [] as string[], deletes: [] as string[] };
  let listed = notes;
  server.use(
    // the signed-in person's own language: the application switches to it
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language: language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.get(`${API}/notes`, ({ request }) => {
      seen.notes.push(new URL(request.url).search);
      return HttpResponse.json({ items: listed, total: listed.length, limit: 50, offset: 0 });
    }),
    http.delete(`${API}/notes/:id`, ({ params }) => {
      seen.deletes.push(String(params.id));
      listed = listed.filter((item) => item.note_id !== params.id);
      return HttpResponse.json({ success: true });
    }),
  );
  return seen;
}

afterEach(() => vi.useRealTimers());

describe('library page', () => {
  it('drops insight notes from the notes tab and asks for the list with the sort', async () => {
    const seen = setup([note('n1', 'Kept'), note('i1', 'An insight', 'insight'), note('x1', 'Inbox item', 'inbox')]);
    renderApp('/library?tab=notes&sort=title');
    expect(await screen.findByText('Kept')).toBeInTheDocument();
    expect(screen.getByText('Inbox item')).toBeInTheDocument();
    expect(screen.queryByText('An insight')).toBeNull();
    expect(seen.notes.at(-1)).toBe('?limit=50&offset=0&note_type=standard%2Cinbox&sort=title&scope_mode=all');
  });

  it('sends one list request for "abc" when "ab" and "abc" are typed within 300 ms', async () => {
    const seen = setup();
    const { router } = renderApp('/library?tab=notes');
    await screen.findByText('First');
    const before = seen.notes.length;
    const box = screen.getByRole('searchbox', { name: 'Filter current library page' });
    // the filter's clock stands still while typing, however slowly the machine types
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fireEvent.change(box, { target: { value: 'ab' } });
    act(() => {
      vi.advanceTimersByTime(250);
    });
    fireEvent.change(box, { target: { value: 'abc' } });
    act(() => {
      vi.advanceTimersByTime(299);
    });
    expect(currentPath(router)).toBe('/library?tab=notes');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    vi.useRealTimers();
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes&q=abc'));
    await waitFor(() => expect(seen.notes.length).toBe(before + 1));
    expect(seen.notes.at(-1)).toContain('search=abc');
  });

  it('sends the waiting delete at once when a second one is confirmed; undo of the second sends nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const seen = setup();
    renderApp('/library?tab=notes');
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await screen.findByText('First');
    for (const title of ['First', 'Second']) {
      await events.click(screen.getByRole('button', { name: `Delete note "${title}"` }));
      await events.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete note' }));
      expect(await screen.findByText(`Note "${title}" deleted`)).toBeInTheDocument();
    }
    await waitFor(() => expect(seen.deletes).toEqual(['n1']));
    expect(screen.queryByText('Second')).toBeNull();
    await events.click(screen.getByRole('button', { name: 'Undo' }));
    expect(await screen.findByText('Second')).toBeInTheDocument();
    // "Undo" goes away with its bar: the focus goes to the note it brought back
    await waitFor(() => expect(screen.getByText('Second').closest('[data-id]')).toHaveFocus());
    await act(async () => {
      vi.advanceTimersByTime(6000);
    });
    expect(seen.deletes).toEqual(['n1']);
  });

  it('runs a delete handed over by the note page once and sends it after five seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const seen = setup();
    const { router } = renderApp('/library?tab=notes');
    await screen.findByText('First');
    await act(async () => {
      await router.navigate('/library?tab=notes', { state: { pendingDeleteNote: { note_id: 'n2', title: 'Second' } } });
    });
    expect(await screen.findByText('Note "Second" deleted')).toBeInTheDocument();
    await waitFor(() => expect(router.state.location.state).not.toHaveProperty('pendingDeleteNote'));
    // the clock also moves with real time, so the check before the five seconds keeps a margin
    await act(async () => {
      vi.advanceTimersByTime(4000);
    });
    expect(seen.deletes).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1100);
    });
    await waitFor(() => expect(seen.deletes).toEqual(['n2']));
  });

  it('in strict mode (development builds) a handed-over delete still waits: undo keeps the note, and leaving sends the next one', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const seen = setup();
    const router = createMemoryRouter(routes, {
      initialEntries: [{ pathname: '/library', search: '?tab=notes', state: { pendingDeleteNote: { note_id: 'n2', title: 'Second' } } }],
    });
    render(
      <AppProviders>
        <RouterProvider router={router} />
      </AppProviders>,
      { reactStrictMode: true },
    );
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    expect(await screen.findByText('Note "Second" deleted')).toBeInTheDocument();
    await act(async () => {
      vi.advanceTimersByTime(100);
    });
    expect(seen.deletes).toEqual([]);
    await events.click(screen.getByRole('button', { name: 'Undo' }));
    await act(async () => {
      vi.advanceTimersByTime(6000);
    });
    expect(seen.deletes).toEqual([]);

    await act(async () => {
      await router.navigate('/library?tab=notes', { state: { pendingDeleteNote: { note_id: 'n1', title: 'First' } } });
    });
    expect(await screen.findByText('Note "First" deleted')).toBeInTheDocument();
    await act(async () => {
      await router.navigate('/unknown-place');
    });
    await waitFor(() => expect(seen.deletes).toEqual(['n1']));
  });

  // "Start a session" stays busy from the press until the session's page has come: a second
  // Enter or Space while it loads starts nothing more, and the session opens on top of the library.
  it('"Start a session" pressed again while the new session opens starts nothing more; Back then returns to the library', async () => {
    setup();
    const creates: unknown[] = [];
    server.use(
      http.get(`${API}/think-sessions`, () => HttpResponse.json({ items: [], total: 0, limit: 1, offset: 0 })),
      http.post(`${API}/think-sessions`, async ({ request }) => {
        creates.push(await request.json());
        return HttpResponse.json({ session_id: 's1', topic: 'First', status: 'active' }, { status: 201 });
      }),
      http.get(`${API}/think-sessions/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
    );
    const { router } = renderApp('/inbox');
    act(() => void router.navigate('/library?tab=notes'));
    await screen.findByText('First');
    const release = holdPages();
    try {
      // the first card's button, once the list has settled
      await waitFor(() => {
        const [start] = screen.getAllByRole('button', { name: 'Start a session' });
        start!.focus();
        expect(start).toHaveFocus();
      });
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe('/sessions/s1'));
      await userEvent.keyboard('{Enter} ');
      await userEvent.keyboard('{Enter}');
      expect(creates).toHaveLength(1);
      expect(router.state.historyAction).toBe('PUSH');
    } finally {
      release();
    }
    await waitFor(() => expect(screen.queryByText('First')).toBeNull());
    act(() => void router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
  });

  // The empty sources tab stands right under the page's title: its heading is the next level.
  it.each([
    { locale: 'en' as const, messages: en },
    { locale: 'ja' as const, messages: ja },
  ])('the empty sources tab skips no heading level ($locale)', async ({ locale, messages }) => {
    setup([], locale);
    renderApp('/library', { locale, messages });
    await screen.findByRole('heading', { name: messages.library.empty_sources_title, level: 2 });
    const levels = within(document.querySelector('main')!)
      .getAllByRole('heading')
      .map((heading) => Number(heading.getAttribute('aria-level') ?? heading.tagName[1]));
    expect(levels[0]).toBe(1);
    expect(levels.every((level, index) => index === 0 || level <= levels[index - 1]! + 1)).toBe(true);
  });

  // A file the program has no reader for is ready with no text: its card says that no text
  // could be read from this kind of file, never that it is ready for notes and sessions.
  it.each([
    { locale: 'en' as const, messages: en },
    { locale: 'ja' as const, messages: ja },
  ])('a card of a file of a kind with no reader says so ($locale)', async ({ locale, messages }) => {
    setup([], locale);
    const ready = { state: 'ready', stage: null, completed_steps: 0, total_steps: 0, eta_ms: null, steps: [] };
    const item = (doc_id: string, patch: Record<string, unknown>) => ({
      doc_id,
      source_type: 'file',
      url: null,
      file_name: null,
      mime_type: null,
      file_size_bytes: 2048,
      title: null,
      description: null,
      content_preview: null,
      extraction_status: 'completed',
      extraction_error: null,
      language_code: null,
      pipeline: ready,
      project_id: null,
      created_at: '2025-01-01T10:00:00Z',
      ...patch,
    });
    const items = [
      item('s1', { file_name: 'random.bin', mime_type: 'application/octet-stream' }),
      item('s2', { file_name: 'roses.txt', mime_type: 'text/plain', content_preview: 'Roses need sun.' }),
      item('s3', { source_type: 'web', url: 'https://example.org/roses', title: 'Roses' }),
    ];
    server.use(http.get(`${API}/sources`, () => HttpResponse.json({ items, total: items.length })));
    renderApp('/library?tab=sources', { locale, messages });
    const card = (id: string) => document.querySelector(`[data-testid="source-card"][data-id="${id}"]`) as HTMLElement;
    await waitFor(() => expect(card('s3')).not.toBeNull());
    expect(card('s1')).toHaveTextContent(messages.library.state_text_unread_kind);
    expect(card('s1')).not.toHaveTextContent(messages.library.state_text_ready);
    expect(card('s2')).toHaveTextContent('Roses need sun.');
    expect(card('s3')).toHaveTextContent(messages.library.state_text_ready);
  });

  it('shows the error panel with a retry and a link to create a note', async () => {
    setup();
    let fail = true;
    server.use(
      http.get(`${API}/notes`, () =>
        fail ? HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'no' } }, { status: 400 }) : HttpResponse.json({ items: [note('n1', 'Back')], total: 1 }),
      ),
    );
    renderApp('/library?tab=notes');
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByRole('heading', { name: "Couldn't load notes" })).toBeInTheDocument();
    expect(within(alert).getByRole('link', { name: 'Create note' })).toHaveAttribute('href', '/notes/new?returnTo=%2Flibrary%3Ftab%3Dnotes');
    fail = false;
    await userEvent.click(within(alert).getByRole('button', { name: 'Try again' }));
    expect(await screen.findByText('Back')).toBeInTheDocument();
  });
});
