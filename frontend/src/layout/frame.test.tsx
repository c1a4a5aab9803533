import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import ja from '../i18n/messages/ja.json';
import { fakeToken, user } from '../test/fixtures';
import { holdPages } from '../test/heldPages';
import { currentPath, reloadAsks, renderApp } from '../test/render';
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

  // A web address the service refuses says why, at the field, in the person's language; the
  // address stays in the field, and a refusal that the same address would meet again offers no
  // retry until it is changed.
  it.each([
    ['sheet', 'http://127.0.0.1:8080/admin', 'Private/local IP addresses not allowed', 'Lumeth does not save pages on a private or local network. Use a public web address.', false],
    ['first-value', 'http://localhost/x', 'Local/internal hosts not allowed', 'Lumeth does not save pages on a private or local network. Use a public web address.', false],
    ['sheet', 'https://printer.example.test/', 'URL resolves to private/internal IP address', 'Lumeth does not save pages on a private or local network. Use a public web address.', false],
    ['first-value', 'https://no-such-host.invalid/', 'Failed to resolve hostname', 'The site name in this address could not be found. Check the address, and that this computer is online.', true],
    ['sheet', 'https://slow.example.org/', 'URL hostname validation timed out', 'The address could not be checked just now. Try again.', true],
    // addresses that start with http:// or https:// but cannot be read say which part is wrong
    ['sheet', 'http://example.org:99999/', 'Invalid URL format', 'The port in this address (the number after the colon) must be a whole number from 0 to 65535.', false],
    ['first-value', 'http://[::1/', 'Invalid URL format', 'The IPv6 address in square brackets is not written correctly.', false],
    ['sheet', 'https://exa%zzmple.org/', 'Invalid URL format', 'The site name holds a % that is not followed by two hexadecimal digits (0–9, A–F).', false],
  ] as const)('capture (%s): %s refused with %j says so at the field and keeps the address', async (mode, address, message, shown, retry) => {
    signIn();
    const posted: string[] = [];
    server.use(
      http.post(`${API}/sources/ingest/url`, async ({ request }) => {
        posted.push(((await request.json()) as { url: string }).url);
        return HttpResponse.json({ error: { code: 'BAD_REQUEST', message: `Bad request: ${message}` } }, { status: 400 });
      }),
    );
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture(mode);
    // "[" and "{" open a key's name in the typed text: doubled, they are typed
    await userEvent.type(field, address.replace(/[[{]/g, '$&$&'));
    expect(within(sheet).getByText('Detected as URL — will be saved and processed in the background.')).toBeInTheDocument();
    const save = within(sheet).getByRole('button', { name: 'Save as URL' });
    await userEvent.click(save);
    const reason = await within(sheet).findByRole('alert');
    expect(reason).toHaveTextContent(shown);
    // a refused address is not to be saved in the background
    expect(within(sheet).queryByText('Detected as URL — will be saved and processed in the background.')).toBeNull();
    expect(within(sheet).getByText(`URL detected: ${address}`)).toBeInTheDocument();
    expect(field).toHaveAccessibleDescription(expect.stringContaining(shown));
    expect(field).toHaveValue(address);
    expect(screen.queryByText('Save failed. Try again.')).toBeNull();
    expect(save.matches(':disabled') || save.getAttribute('aria-disabled') === 'true').toBe(!retry);
    await userEvent.click(save);
    expect(posted).toEqual(retry ? [address, address] : [address]);
    expect(router.state.location.pathname).toBe('/library');

    // another address is another capture
    await userEvent.click(field);
    await userEvent.keyboard('{Backspace}');
    expect(within(sheet).queryByRole('alert')).toBeNull();
    expect(save).toBeEnabled();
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

  // A file is not the text: while it is sent the field takes keys, and once it is stored (or
  // refused) the words stay in the field with the caret, in either mode; the sheet then asks
  // before closing, and "Save note" stores every word.
  const openCapture = async (mode: 'sheet' | 'first-value') => {
    if (mode === 'sheet') await userEvent.click(await screen.findByTestId('capture-button'));
    else {
      await screen.findByTestId('capture-button');
      act(() => {
        window.dispatchEvent(new CustomEvent('lumeth:open-capture', { detail: { mode: 'first-value' } }));
      });
    }
    const sheet = await screen.findByTestId('capture-sheet');
    return { sheet, field: within(sheet).getByRole('textbox') as HTMLTextAreaElement };
  };
  const roses = () => new File(['Roses need sun.'], 'roses.txt', { type: 'text/plain' });
  const dropFile = (on: HTMLElement) => fireEvent.drop(on, { dataTransfer: { files: [roses()] } });
  const pasteFile = (on: HTMLElement) => fireEvent.paste(on, { clipboardData: { files: [roses()] } });

  function answerCaptures(upload: 'stored' | 'refused') {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const uploads: number[] = [];
    const notes: { title: string; body: string }[] = [];
    let stored = false;
    const roses = { doc_id: 's1', source_type: 'file', url: null, file_name: 'roses.txt', title: null, pipeline: { state: 'processing' } };
    server.use(
      http.post(`${API}/files/upload`, async ({ request }) => {
        uploads.push((await request.formData()).getAll('file').length);
        await held;
        stored = upload === 'stored';
        return stored
          ? HttpResponse.json({ file_id: 's1', source_id: 's1', job_id: null, file_name: 'roses.txt', mime_type: 'text/plain' })
          : HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
      }),
      http.get(`${API}/sources`, () => HttpResponse.json(stored ? { items: [roses], total: 1 } : { items: [], total: 0 })),
      http.post(`${API}/notes`, async ({ request }) => {
        notes.push((await request.json()) as { title: string; body: string });
        return HttpResponse.json({ note_id: 'n1', title: 'A thought', body: '', tags: [] }, { status: 201 });
      }),
      http.get(`${API}/notes/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/sources/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/entities`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/analytics/events`, () => HttpResponse.json({ event_id: null, recorded: false })),
    );
    return { release, uploads, notes };
  }

  it.each([
    ['sheet', 'stored', 'dropped', 'Compost thought 1 ', 'needs air', ' and water'],
    ['first-value', 'stored', 'dropped', 'Compost thought 1 ', 'needs air', ' and water'],
    ['sheet', 'refused', 'dropped', 'Compost thought 1 ', 'needs air', ' and water'],
    ['first-value', 'refused', 'dropped', '堆肥のメモ ', '空気と', '水が要る'],
    ['sheet', 'stored', 'dropped', '', 'Typed while it uploads', ' and after'],
    ['first-value', 'stored', 'dropped', '', '送信中に', '打った言葉'],
    ['sheet', 'stored', 'pasted', 'Pasted beside ', 'these words', '.'],
    ['first-value', 'stored', 'pasted', 'Pasted beside ', 'these words', '.'],
  ] as const)(
    'capture (%s, upload %s): a file %s while typing %j keeps every word typed during the upload and after it, with the caret',
    async (mode, upload, how, before, during, after) => {
      signIn();
      const answers = answerCaptures(upload);
      const { router } = renderApp('/library');
      const { sheet, field } = await openCapture(mode);
      if (before) await userEvent.type(field, before);
      else field.focus();
      (how === 'dropped' ? dropFile : pasteFile)(field);
      await waitFor(() => expect(answers.uploads).toEqual([1]));
      await userEvent.keyboard(during);
      expect(field).toHaveValue(before + during);
      answers.release();
      await screen.findByText(upload === 'stored' ? 'File added. Processing content now.' : 'Save failed. Try again.');
      await userEvent.keyboard(after);
      const words = before + during + after;
      expect(field).toHaveValue(words);
      expect(field).toHaveFocus();
      expect(field.selectionStart).toBe(words.length);
      expect(router.state.location.pathname).toBe('/library');
      // a stored file is offered among the recent captures
      if (upload === 'stored') {
        const link = await within(sheet).findByRole('link', { name: /roses\.txt/ });
        expect(link.getAttribute('href')).toMatch(/^\/sources\/s1\?returnTo=/);
      }

      // the words are not stored yet: closing asks
      await userEvent.keyboard('{Escape}');
      const confirm = await screen.findByTestId('capture-discard');
      await userEvent.click(within(confirm).getByRole('button', { name: 'Stay' }));
      await waitFor(() => expect(field).toHaveFocus());

      await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
      await waitFor(() => expect(answers.notes).toHaveLength(1));
      expect(answers.notes[0]?.body).toBe(words.trim());
      if (mode === 'first-value') await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
      await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
    },
  );

  /** Holds the answer of each POST /notes until released; records what each sent. */
  function holdNotes() {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const notes: { title: string; body: string }[] = [];
    server.use(
      http.post(`${API}/notes`, async ({ request }) => {
        notes.push((await request.json()) as { title: string; body: string });
        const id = `n${notes.length}`;
        await held;
        return HttpResponse.json({ note_id: id, title: 'A thought', body: '', tags: [], version_number: 1 }, { status: 201 });
      }),
      http.get(`${API}/notes/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/analytics/events`, () => HttpResponse.json({ event_id: null, recorded: false })),
    );
    return { release, notes };
  }

  // A text capture sends the words the field shows at the press. The field takes keys while it
  // is sent; once it is stored, only the words it sent leave the field (wherever the caret put
  // the others), and the sheet stays open with the rest and the caret. In first-value mode the
  // saved note opens only when nothing else was typed.
  it.each([
    ['sheet', 'Compost thought 1 ', 'and then watering, every morning.', '', 'and then watering, every morning.'],
    ['first-value', 'Compost thought 1 ', 'and then watering, every morning.', '', 'and then watering, every morning.'],
    ['sheet', '堆肥のメモ ', '空気と水が要る', '', '空気と水が要る'],
    ['first-value', '堆肥のメモ ', '空気と水が要る', '', '空気と水が要る'],
    // typed before the words sent: the caret was moved to the start first
    ['sheet', 'watering', 'Morning ', '{Home}', 'Morning '],
  ] as const)('capture (%s): keys typed while the text %j is sent stay in the field, and only the words sent leave it', async (mode, before, during, move, left) => {
    signIn();
    const answers = holdNotes();
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture(mode);
    await userEvent.type(field, before);
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    await userEvent.click(field);
    if (move) await userEvent.keyboard(move);
    await userEvent.keyboard(during);
    expect(field).not.toHaveAttribute('readonly');
    expect(field).toHaveValue(move ? during + before : before + during);
    const caret = move ? during.length : before.length + during.length;
    answers.release();
    await screen.findByText('Saved to your library as a note.');
    await waitFor(() => expect(field).toHaveValue(left));
    expect(screen.getByTestId('capture-sheet')).toBe(sheet);
    expect(field).toHaveFocus();
    expect(field.selectionStart).toBe(move ? caret : caret - before.length);
    expect(router.state.location.pathname).toBe('/library');
    expect(answers.notes[0]?.body).toBe(before.trim());

    // the words left are a capture of their own
    await userEvent.keyboard('!');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(2));
    expect(answers.notes[1]?.body).toBe(`${left}!`.trim());
    if (mode === 'first-value') await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n2'));
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
  });

  /** Holds the first POST /notes until released and answers each next version; records what each sent. */
  function holdNoteThenVersions(version: 'stored' | 'failed' | 'changed elsewhere' = 'stored') {
    const answers = holdNotes();
    const versions: { id: string; body: Record<string, unknown> }[] = [];
    server.use(
      http.post(`${API}/notes/:id/versions`, async ({ params, request }) => {
        versions.push({ id: String(params.id), body: (await request.json()) as Record<string, unknown> });
        if (version === 'failed' && versions.length === 1)
          return HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
        if (version === 'changed elsewhere')
          return HttpResponse.json({ error: { code: 'CONFLICT', message: 'Conflict: the note was changed' } }, { status: 409 });
        return HttpResponse.json({ version_id: `v${versions.length + 1}`, version_number: versions.length + 1, body: '', language_code: 'en', created_at: '' }, { status: 201 });
      }),
    );
    return { ...answers, versions };
  }

  // A word mended in the words being sent: every word stays in the field, which says that the
  // words sent are stored as a note, and the next press stores the field as that note's next
  // version (built on the version the create answered), not as a second note.
  it.each([
    ['sheet', 'a word put in', (field: HTMLTextAreaElement) => field.setSelectionRange(8, 8), 'rich ', 'Compost rich thought 1 morning water'],
    ['first-value', 'a word put in', (field: HTMLTextAreaElement) => field.setSelectionRange(8, 8), 'rich ', 'Compost rich thought 1 morning water'],
    ['sheet', 'words taken out', () => undefined, '{Backspace>13/}', 'Compost thought 1 '],
    ['first-value', 'words taken out', () => undefined, '{Backspace>13/}', 'Compost thought 1 '],
  ] as const)('capture (%s): %s while the words are sent stays, and the next press stores the mend into the same note', async (mode, _name, place, keys, mended) => {
    signIn();
    const answers = holdNoteThenVersions();
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture(mode);
    await userEvent.type(field, 'Compost thought 1 morning water');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    field.focus();
    place(field);
    await userEvent.keyboard(keys);
    expect(field).toHaveValue(mended);
    answers.release();
    const stored = await within(sheet).findByTestId('capture-stored');
    expect(stored).toHaveTextContent('Saved already as the note “Compost thought 1 morning water”.');
    expect(field).toHaveAccessibleDescription(expect.stringContaining('Saved already as the note'));
    expect(field).toHaveValue(mended);
    expect(field).toHaveFocus();
    expect(screen.getByTestId('capture-sheet')).toBe(sheet);
    expect(router.state.location.pathname).toBe('/library');

    // the words build on the note: closing asks about the mend
    field.setSelectionRange(field.value.length, field.value.length);
    await userEvent.keyboard(', every week.');
    await userEvent.keyboard('{Escape}');
    const confirm = await screen.findByTestId('capture-discard');
    await userEvent.click(within(confirm).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(field).toHaveFocus());

    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await screen.findByText('Your changes are saved to the note.');
    const words = `${mended}, every week.`;
    expect(answers.notes).toHaveLength(1);
    expect(answers.versions).toEqual([
      { id: 'n1', body: { body: words.trim(), title: words.trim(), language_code: 'en', base_version_number: 1 } },
    ]);
    if (mode === 'first-value') await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
  });

  it.each([
    ['a failed next version keeps the words over the note; the next press sends it again', 'failed'],
    ['a next version refused as the note changed elsewhere says so; the next press stores the words as a note of their own', 'changed elsewhere'],
  ] as const)('capture: %s', async (_name, version) => {
    signIn();
    const answers = holdNoteThenVersions(version);
    renderApp('/library');
    const { sheet, field } = await openCapture('sheet');
    await userEvent.type(field, 'Compost thought 1 morning water');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    field.focus();
    field.setSelectionRange(8, 8);
    await userEvent.keyboard('rich ');
    answers.release();
    await within(sheet).findByTestId('capture-stored');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.versions).toHaveLength(1));
    if (version === 'failed') await screen.findByText('Save failed. Try again.');
    else await within(sheet).findByText(/was changed or removed elsewhere meanwhile/);
    expect(field).toHaveValue('Compost rich thought 1 morning water');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    if (version === 'failed') {
      await waitFor(() => expect(answers.versions).toHaveLength(2));
      expect(answers.versions[1]).toEqual({
        id: 'n1',
        body: { body: 'Compost rich thought 1 morning water', title: 'Compost rich thought 1 morning water', language_code: 'en', base_version_number: 1 },
      });
      expect(answers.notes).toHaveLength(1);
    } else {
      await waitFor(() => expect(answers.notes).toHaveLength(2));
      expect(answers.notes[1]?.body).toBe('Compost rich thought 1 morning water');
      expect(answers.versions).toHaveLength(1);
    }
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
  });

  it('capture: a composition open as a mended capture is stored keeps every word; the field builds on the note once it is committed', async () => {
    signIn();
    const answers = holdNoteThenVersions();
    renderApp('/library');
    const { sheet, field } = await openCapture('sheet');
    await userEvent.type(field, '堆肥のメモ');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    field.focus();
    field.setSelectionRange(3, 3);
    fireEvent.compositionStart(field);
    fireEvent.change(field, { target: { value: '堆肥のだいじなメモ' } });
    answers.release();
    await screen.findByText('Saved to your library as a note.');
    expect(field).toHaveValue('堆肥のだいじなメモ');
    expect(within(sheet).queryByTestId('capture-stored')).toBeNull();
    fireEvent.change(field, { target: { value: '堆肥の大事なメモ' } });
    fireEvent.compositionEnd(field, { data: '大事な' });
    expect(field).toHaveValue('堆肥の大事なメモ');
    expect(within(sheet).getByTestId('capture-stored')).toHaveTextContent('“堆肥のメモ”');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.versions).toHaveLength(1));
    expect(answers.versions[0]?.body).toMatchObject({ body: '堆肥の大事なメモ', base_version_number: 1 });
    expect(answers.notes).toHaveLength(1);
  });

  it('capture: a composition left open across a text capture keeps its words; the words sent leave the field once it is committed', async () => {
    signIn();
    const answers = holdNotes();
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture('first-value');
    await userEvent.type(field, '堆肥のメモ ');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
    fireEvent.compositionStart(field);
    fireEvent.change(field, { target: { value: '堆肥のメモ みず' } });
    answers.release();
    await screen.findByText('Saved to your library as a note.');
    // nothing changes under a running composition
    expect(field).toHaveValue('堆肥のメモ みず');
    fireEvent.change(field, { target: { value: '堆肥のメモ 水' } });
    fireEvent.compositionEnd(field, { data: '水' });
    expect(field).toHaveValue('水');
    expect(field.selectionStart).toBe(1);
    expect(router.state.location.pathname).toBe('/library');
    expect(screen.getByTestId('capture-sheet')).toBe(sheet);
  });

  it.each(['sheet', 'first-value'] as const)('capture (%s): a text capture with nothing typed during it closes the sheet', async (mode) => {
    signIn();
    const answers = holdNotes();
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture(mode);
    await userEvent.type(field, 'Compost thought 1 ');
    await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
    await waitFor(() => expect(answers.notes).toHaveLength(1));
    // a blank typed meanwhile is no words
    await userEvent.click(field);
    await userEvent.keyboard(' ');
    answers.release();
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
    expect(router.state.location.pathname).toBe(mode === 'first-value' ? '/notes/n1' : '/library');
    if (mode === 'sheet') {
      // the focus rests on the page: one more Space opens nothing
      await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 })));
      await userEvent.keyboard(' ');
      expect(screen.queryByTestId('capture-sheet')).toBeNull();
    }
  });

  it('capture: keys typed while the saved note of a first-value capture opens stay in the sheet over the note', async () => {
    signIn();
    const answers = holdNotes();
    const { router } = renderApp('/library');
    const { sheet, field } = await openCapture('first-value');
    await userEvent.type(field, 'A thought');
    answers.release();
    const release = holdPages();
    try {
      await userEvent.click(within(sheet).getByRole('button', { name: 'Save note' }));
      await waitFor(() => expect(field).toHaveValue(''));
      await userEvent.click(field);
      await userEvent.keyboard('More');
    } finally {
      release();
    }
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
    expect(screen.getByTestId('capture-sheet')).toBe(sheet);
    expect(field).toHaveValue('More');
    expect(field).toHaveFocus();
    expect(answers.notes).toHaveLength(1);
  });

  it('capture: after "Attach file" chooses a file the focus is back in the text, with its caret', async () => {
    signIn();
    const answers = answerCaptures('stored');
    renderApp('/library');
    const { sheet, field } = await openCapture('sheet');
    await userEvent.type(field, 'Roses ');
    const attach = within(sheet).getByRole('button', { name: 'Attach file' });
    await userEvent.click(attach);
    expect(attach).toHaveFocus();
    // the chooser closes on a file, the focus still on the button
    const input = sheet.querySelector<HTMLInputElement>('input[type="file"]')!;
    fireEvent.change(input, { target: { files: [roses()] } });
    await waitFor(() => expect(answers.uploads).toEqual([1]));
    expect(field).toHaveFocus();
    expect(field.selectionStart).toBe('Roses '.length);
    await userEvent.keyboard('need sun');
    expect(field).toHaveValue('Roses need sun');
    answers.release();
    await screen.findByText('File added. Processing content now.');
    expect(field).toHaveValue('Roses need sun');
  });

  it.each(['sheet', 'first-value'] as const)('capture (%s): a file dropped on an empty field closes the sheet once stored', async (mode) => {
    signIn();
    const answers = answerCaptures('stored');
    const { router } = renderApp('/library');
    const { field } = await openCapture(mode);
    field.focus();
    dropFile(field);
    await waitFor(() => expect(answers.uploads).toEqual([1]));
    answers.release();
    await screen.findByText('File added. Processing content now.');
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
    expect(router.state.location.pathname).toBe(mode === 'first-value' ? '/sources/s1' : '/library');
  });

  // A link in the sheet closes it: with words in the field it asks first, as closing does.
  it.each([
    ['a recent capture', /roses\.txt/, '/sources/s1'],
    ['"View in Library"', /View in Library/, '/library'],
  ])('capture: %s followed while the field holds words asks first; "Stay" keeps them, "Leave" opens it', async (_name, link, landed) => {
    signIn();
    server.use(
      http.get(`${API}/sources`, () =>
        HttpResponse.json({ items: [{ doc_id: 's1', source_type: 'file', url: null, file_name: 'roses.txt', title: null, pipeline: { state: 'ready' } }], total: 1 }),
      ),
      http.get(`${API}/sources/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/entities`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/analytics/events`, () => HttpResponse.json({ event_id: null, recorded: false })),
    );
    const { router } = renderApp('/projects');
    const { sheet, field } = await openCapture('sheet');
    await userEvent.type(field, 'Half a thought');
    await userEvent.click(await within(sheet).findByRole('link', { name: link }));
    const confirm = await screen.findByTestId('capture-discard');
    expect(router.state.location.pathname).toBe('/projects');
    await userEvent.click(within(confirm).getByRole('button', { name: 'Stay' }));
    expect(field).toHaveValue('Half a thought');
    expect(router.state.location.pathname).toBe('/projects');

    await userEvent.click(within(sheet).getByRole('link', { name: link }));
    await userEvent.click(within(await screen.findByTestId('capture-discard')).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(router.state.location.pathname).toBe(landed));
    await waitFor(() => expect(screen.queryByTestId('capture-sheet')).toBeNull());
  });

  it('asks before closing the capture sheet with text in it', async () => {
    signIn();
    renderApp('/library');
    await userEvent.click(await screen.findByTestId('capture-button'));
    const sheet = await screen.findByTestId('capture-sheet');
    expect(reloadAsks()).toBe(false);
    await userEvent.type(within(sheet).getByRole('textbox'), 'half a thought');
    // a reload, which would lose the words, asks too
    expect(reloadAsks()).toBe(true);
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

  it.each([
    { name: 'English, 2,001 characters', query: 'a'.repeat(2001), locale: 'en' as const, said: /^Too long to search: shorten it by 1 character\. A search holds up to 2,000 characters/ },
    { name: 'Japanese, 700 characters', query: '日'.repeat(700), locale: 'ja' as const, said: /^検索語が長すぎます。34文字短くしてください。/ },
  ])('quick search with a search too long ($name) sends nothing, says the limit at the field, and Enter goes nowhere', async ({ query, locale, said }) => {
    signIn();
    const bodies: unknown[] = [];
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language: locale }))),
      http.post(`${API}/retrieval/search`, async ({ request }) => {
        bodies.push(await request.json());
        return HttpResponse.json({ cards: [] });
      }),
    );
    const { router } = renderApp('/library?tab=notes', locale === 'ja' ? { locale, messages: ja } : {});
    const field = await screen.findByRole('combobox', { name: locale === 'ja' ? ja.topbar.search_label : 'Search across all content' });
    await userEvent.click(field);
    await userEvent.paste(query);
    // the page behind may show alerts of its own: the panel's is read
    const panel = () => within(document.getElementById(field.getAttribute('aria-controls') ?? '') as HTMLElement);
    const alert = await waitFor(() => panel().getByRole('alert'));
    expect(alert).toHaveTextContent(said);
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveAccessibleDescription(alert.textContent ?? '');
    await userEvent.keyboard('{Enter}');
    expect(currentPath(router)).toBe('/library?tab=notes');
    // a search of two characters is sent after its pause: none was sent for the long one
    await userEvent.clear(field);
    await userEvent.type(field, 'de');
    await waitFor(() => expect(bodies).toHaveLength(1));
    expect(bodies[0]).toMatchObject({ query: 'de' });
  });

  it('quick search: a search the service refuses says its reason, not "Request failed"', async () => {
    signIn();
    server.use(
      http.post(`${API}/retrieval/search`, () =>
        HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: Query text too long (max 2000 bytes)' } }, { status: 400 }),
      ),
    );
    renderApp('/library?tab=notes');
    const field = await screen.findByRole('combobox', { name: 'Search across all content' });
    await userEvent.type(field, 'deep');
    const alert = await waitFor(() => within(document.getElementById(field.getAttribute('aria-controls') ?? '') as HTMLElement).getByRole('alert'));
    expect(alert).toHaveTextContent(/^Too long to search: shorten it\. A search holds up to 2,000 characters/);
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
