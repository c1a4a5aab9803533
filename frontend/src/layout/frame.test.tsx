import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import { fakeToken, user } from '../test/fixtures';
import { holdPages } from '../test/heldPages';
import { currentPath, renderApp } from '../test/render';
import { API, server } from '../test/server';

// the note page can be held, as its chunk loading holds it in the app
vi.mock('../pages/notes', async (importOriginal) =>
  (await import('../test/heldPages')).withHeldPage(await importOriginal<typeof import('../pages/notes')>(), 'NotePages'),
);

function signIn(projects: unknown[] = []) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: projects })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
  );
}

const toast = (detail: Record<string, unknown>) =>
  act(() => {
    window.dispatchEvent(new CustomEvent('lumeth:toast', { detail }));
  });

describe('application frame', () => {
  it('translates toast keys and shows the support code', async () => {
    signIn();
    renderApp('/sessions');
    await screen.findByTestId('app-frame');
    // the page behind may show an alert of its own; the toasts are read in their viewport
    const toasts = within(screen.getByTestId('toast-viewport'));
    toast({ type: 'error', messageKey: 'error_server', messageValues: { status: 503 }, requestId: 'req-42' });
    const alert = await toasts.findByRole('alert');
    expect(alert).toHaveTextContent('Server error. Try again later.');
    expect(alert).toHaveTextContent('Support code: req-42');
    toast({ type: 'error', messageKey: 'error_server', messageValues: { status: 503 }, requestId: 'req-42' });
    expect(toasts.getAllByRole('alert')).toHaveLength(1);
    toast({ type: 'success', message: 'Saved' });
    expect(await toasts.findByRole('status', { name: '' })).toBeDefined();
    expect(screen.getByRole('button', { name: 'Dismiss: Saved' })).toBeInTheDocument();
  });

  it('captures a lone web address as a URL source in the current scope', async () => {
    signIn([{ project_id: 'p1', name: 'Thesis' }]);
    localStorage.setItem('lumeth-scope', JSON.stringify({ scopeMode: 'project', projectId: 'p1', projectIds: [] }));
    const posted: unknown[] = [];
    server.use(
      http.post(`${API}/sources/ingest/url`, async ({ request }) => {
        posted.push(await request.json());
        return HttpResponse.json({ source_id: 's1' });
      }),
    );
    renderApp('/library');
    await userEvent.click(await screen.findByTestId('capture-button'));
    const sheet = await screen.findByTestId('capture-sheet');
    await userEvent.type(within(sheet).getByRole('textbox'), '  https://example.org/read  ');
    expect(within(sheet).getByText('URL detected: https://example.org/read')).toBeInTheDocument();
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save as URL' }));
    await waitFor(() => expect(posted).toEqual([{ url: 'https://example.org/read', project_id: 'p1' }]));
    expect(await screen.findByText('Saved as a source and queued for processing.')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
  });

  // In "first-value" mode the saved note opens on top of the page; the sheet stays, busy, until
  // the new address shows: a second Enter or Space meanwhile saves nothing more.
  it('a first-value capture pressed again while the saved note opens saves nothing more; Back then returns to the page it was made on', async () => {
    signIn();
    const posted: unknown[] = [];
    server.use(
      http.post(`${API}/notes`, async ({ request }) => {
        posted.push(await request.json());
        return HttpResponse.json({ note_id: 'n1', title: 'A thought', body: '', tags: [] }, { status: 201 });
      }),
      http.get(`${API}/notes/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    );
    const { router } = renderApp('/projects');
    act(() => void router.navigate('/library'));
    await screen.findByTestId('capture-button');
    act(() => {
      window.dispatchEvent(new CustomEvent('lumeth:open-capture', { detail: { mode: 'first-value' } }));
    });
    const sheet = await screen.findByTestId('capture-sheet');
    await userEvent.type(within(sheet).getByRole('textbox'), 'A thought');
    const save = within(sheet).getByRole('button', { name: 'Save note' });
    const release = holdPages();
    try {
      save.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
      // the sheet is busy until the address shows, and closes in the render that shows it
      const sheetNow = screen.queryByTestId('capture-sheet');
      if (sheetNow) expect(save).toHaveAttribute('aria-disabled', 'true');
      await userEvent.keyboard('{Enter} ');
      await userEvent.keyboard('{Enter}');
      expect(posted).toHaveLength(1);
      expect(router.state.historyAction).toBe('PUSH');
    } finally {
      release();
    }
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
    act(() => void router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
  });

  it('asks before closing the capture sheet with text in it', async () => {
    signIn();
    renderApp('/library');
    await userEvent.click(await screen.findByTestId('capture-button'));
    const sheet = await screen.findByTestId('capture-sheet');
    await userEvent.type(within(sheet).getByRole('textbox'), 'half a thought');
    await userEvent.keyboard('{Escape}');
    const confirm = await screen.findByTestId('capture-discard');
    await userEvent.click(within(confirm).getByRole('button', { name: 'Stay' }));
    expect(screen.getByTestId('capture-sheet')).toBeInTheDocument();
  });

  it('Escape on the capture sheet and on the shortcuts dialog gives the focus back to the control that opened them', async () => {
    signIn();
    renderApp('/library');
    const capture = await screen.findByTestId('capture-button');
    await userEvent.click(capture);
    await screen.findByTestId('capture-sheet');
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
    expect(capture).toHaveFocus();

    const opener = screen.getByTestId('scope-switcher');
    opener.focus();
    fireEvent.keyDown(window, { key: '?' });
    await screen.findByTestId('shortcuts-dialog');
    await userEvent.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByTestId('shortcuts-dialog')).toBeNull());
    expect(opener).toHaveFocus();
  });

  it('quick search waits for two characters and opens a result with its return path', async () => {
    signIn();
    const bodies: Record<string, unknown>[] = [];
    server.use(
      http.post(`${API}/retrieval/search`, async ({ request }) => {
        bodies.push((await request.json()) as Record<string, unknown>);
        return HttpResponse.json({ cards: [{ card_id: 'c1', doc_id: 'n1', doc_type: 'note', title: 'Deep work' }] });
      }),
    );
    const { router } = renderApp('/library?tab=notes');
    const field = await screen.findByRole('combobox', { name: 'Search across all content' });
    await userEvent.type(field, 'd');
    expect(screen.getByText('Quick actions')).toBeInTheDocument();
    await userEvent.type(field, 'e');
    const option = await screen.findByRole('option', { name: /Deep work/ });
    expect(within(option).getByText('Notes')).toBeInTheDocument();
    expect(bodies).toEqual([{ query: 'de', limit: 6, mode: 'default', filters: { scope_mode: 'all' } }]);
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(currentPath(router)).toBe('/notes/n1?returnTo=%2Flibrary%3Ftab%3Dnotes'));
  });

  it('the scope switcher offers several projects only from two on, and an archived stored scope resets', async () => {
    signIn([
      { project_id: 'p1', name: 'Thesis' },
      { project_id: 'p2', name: 'Old', archived_at: '2025-01-01T00:00:00Z' },
    ]);
    localStorage.setItem('lumeth-scope', JSON.stringify({ scopeMode: 'project', projectId: 'p2', projectIds: [] }));
    renderApp('/library');
    const trigger = await screen.findByTestId('scope-switcher');
    await waitFor(() => expect(trigger).toHaveTextContent('All projects'));
    expect(JSON.parse(localStorage.getItem('lumeth-scope') ?? '{}').scopeMode).toBe('all');
    await userEvent.click(trigger);
    const list = await screen.findByRole('listbox', { name: 'Scope' });
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['All projects', 'No project', 'Thesis']);
    expect(screen.queryByText('Select multiple projects')).toBeNull();
    await userEvent.click(within(list).getByRole('option', { name: 'Thesis' }));
    expect(trigger).toHaveTextContent('Thesis');
    expect(trigger).toHaveFocus();
  });

  it('the "?" key opens the shortcuts dialog outside text fields', async () => {
    signIn();
    renderApp('/sessions');
    await screen.findByTestId('app-frame');
    fireEvent.keyDown(window, { key: '?' });
    const dialog = await screen.findByTestId('shortcuts-dialog');
    expect(within(dialog).getByText('Keyboard shortcuts')).toBeInTheDocument();
    expect(within(dialog).getByText('Available while editing a note')).toBeInTheDocument();
  });
});
