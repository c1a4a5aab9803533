import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { localFilePath } from './FolderNoteNotice';
import { AUTOSAVE_DELAY_MS } from './useNoteAutosave';

// A note read from a connected folder says so on its page, with its file's path and what
// editing it here means, as the page opens; a note typed here says nothing of the kind.

function setup(localFile: { vault_path: string; relative_path: string } | null | undefined, preferred_language = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const note = { ...noteRecord('a', 'Apple varieties'), ...(localFile === undefined ? {} : { local_file: localFile }) };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes/a`, () => HttpResponse.json(note)),
  );
}

describe('a note read from a connected folder', () => {
  it.each([
    { locale: 'en', messages: en, folder: '/home/me/orchard', file: 'Apple varieties.md', path: '/home/me/orchard/Apple varieties.md' },
    { locale: 'ja', messages: ja, folder: '/home/me/果樹園/', file: 'メモ/りんごの品種.md', path: '/home/me/果樹園/メモ/りんごの品種.md' },
    { locale: 'en', messages: en, folder: '/', file: 'Apple varieties.md', path: '/Apple varieties.md' },
  ])('in $locale shows the file $path and what editing here means as the page opens', async ({ locale, messages, folder, file, path }) => {
    setup({ vault_path: folder, relative_path: file }, locale);
    renderApp('/notes/a');
    const notice = await screen.findByTestId('folder-note-notice');
    expect(notice).toHaveTextContent(messages.notes.folder_note_title);
    expect(notice).toHaveTextContent(messages.notes.folder_note_text);
    expect(notice.querySelector('code')?.textContent).toBe(path);
    expect(localFilePath({ vault_path: folder, relative_path: file })).toBe(path);
  });

  it.each([
    ['null', null],
    ['left out', undefined],
  ])('a note whose file is %s (typed here) shows no such notice', async (_label, localFile) => {
    setup(localFile);
    renderApp('/notes/a');
    expect(await screen.findByRole('heading', { level: 1, name: 'Apple varieties' })).toBeInTheDocument();
    expect(screen.queryByTestId('folder-note-notice')).not.toBeInTheDocument();
  });
});

/**
 * The service of one folder note "a" whose file can be renamed or removed and the folder scanned
 * (`scan`): the note is gone then, and reads and saves of it meet "not found". A new note made
 * is "b".
 */
function folderService(preferred_language = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const file = { vault_path: '/home/me/果樹園', relative_path: 'メモ/りんごの品種.md' };
  const note = { ...noteRecord('a', 'Apple varieties', '<p>Old words</p>'), project_id: 'p1', local_file: file };
  let gone = false;
  let holdCreate: Promise<void> | null = null;
  const saves: unknown[] = [];
  const created: Record<string, unknown>[] = [];
  const versionsOfNew: Record<string, unknown>[] = [];
  const notFound = () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'Resource not found: Note not found: a' } }, { status: 404 });
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 })),
    http.get(`${API}/notes/a`, () => (gone ? notFound() : HttpResponse.json(note))),
    http.post(`${API}/notes/a/versions`, async ({ request }) => {
      saves.push(await request.json());
      return gone ? notFound() : HttpResponse.json({ version_id: 'a-v2', version_number: 2, body: '', language_code: 'en', created_at: '' }, { status: 201 });
    }),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({})),
    http.post(`${API}/notes`, async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>;
      created.push(body);
      if (holdCreate) await holdCreate;
      return HttpResponse.json({ ...noteRecord('b', String(body.title), String(body.body)), tags: body.tags, version_number: 1 }, { status: 201 });
    }),
    http.post(`${API}/notes/b/versions`, async ({ request }) => {
      versionsOfNew.push((await request.json()) as Record<string, unknown>);
      return HttpResponse.json({ version_id: 'b-v2', version_number: 2, body: '', language_code: 'en', created_at: '' }, { status: 201 });
    }),
    http.get(`${API}/notes/b`, () => HttpResponse.json({ ...noteRecord('b', 'Apple varieties', created.at(-1)?.body as string) })),
  );
  return {
    file,
    saves,
    created,
    versionsOfNew,
    scan: () => (gone = true),
    /** Holds the create of the new note until the answer is released. */
    holdCreate() {
      let release = () => undefined as void;
      holdCreate = new Promise<void>((resolve) => (release = resolve));
      return release;
    },
  };
}

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe('a folder note whose file is renamed, moved or removed and scanned while its page is open', () => {
  const tick = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it.each([
    ['en', en, {}],
    ['ja', ja, { locale: 'ja' as const, messages: ja }],
  ])('(%s) read as the window comes back: the page says the note is gone with its file, keeps the words, sends nothing, and keeps them as a new note', async (locale, messages, options) => {
    const service = folderService(locale);
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const { router } = renderApp('/notes/a?returnTo=%2Flibrary', options);
    const field = await screen.findByRole('textbox', { name: messages.notes.note_body });
    act(() => field.focus());
    await events.keyboard('Mine ');
    service.scan();
    act(() => void window.dispatchEvent(new Event('focus')));
    const notice = await screen.findByTestId('note-gone');
    expect(notice).toHaveTextContent(messages.notes.gone_title);
    expect(notice.querySelector('code')?.textContent).toBe('/home/me/果樹園/メモ/りんごの品種.md');
    expect(notice).toHaveTextContent(messages.notes.gone_words);
    // the old file is named only as gone
    expect(screen.queryByTestId('folder-note-notice')).toBeNull();
    // the autosave's wait passes: nothing is sent to the gone note, and the status says why
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(service.saves).toEqual([]);
    expect(screen.getByTestId('save-status')).toHaveTextContent(messages.notes.save_held_gone);
    expect(screen.getByTestId('save-status')).not.toHaveTextContent(messages.notes.save_failed_connection);
    expect(field.textContent).toBe('Mine Old words');
    await events.click(within(notice).getByRole('button', { name: messages.notes.gone_keep }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/b'));
    expect(router.state.location.search).toBe('?returnTo=%2Flibrary');
    expect(service.created).toEqual([{ title: 'Apple varieties', body: '<p>Mine Old words</p>', tags: ['kept'], language_code: 'en', project_id: 'p1' }]);
    // the new note's page, in the gone one's place
    await waitFor(() => expect(screen.queryByTestId('note-gone')).toBeNull());
    await waitFor(() => expect(screen.getByRole('textbox', { name: messages.notes.note_body }).textContent).toBe('Mine Old words'));
    expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'saved');
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
  });

  it('a key typed once the note is gone, unseen by any read: its save meets "not found", and the page says so with the words kept; an open title goes into the new note', async () => {
    const service = folderService();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Apple varieties' });
    const field = await screen.findByRole('textbox', { name: 'Note body' });
    service.scan();
    act(() => field.focus());
    await events.keyboard('K');
    await tick(AUTOSAVE_DELAY_MS);
    const notice = await screen.findByTestId('note-gone');
    expect(service.saves).toHaveLength(1);
    expect(screen.getByTestId('save-status')).toHaveTextContent('Not saved: this note is gone');
    expect(field.textContent).toBe('KOld words');
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.keyboard('{End} kept');
    // the new note's create is slow, and the person types on in the body meanwhile
    const release = service.holdCreate();
    await events.click(within(notice).getByRole('button', { name: 'Keep as a new note' }));
    await waitFor(() => expect(service.created).toHaveLength(1));
    expect(service.created[0]).toMatchObject({ title: 'Apple varieties kept', body: '<p>KOld words</p>' });
    act(() => field.focus());
    await events.keyboard('more');
    const typed = field.textContent ?? '';
    expect(typed).toContain('more');
    release();
    await waitFor(() => expect(service.versionsOfNew).toHaveLength(1));
    expect(service.versionsOfNew[0]).toMatchObject({ title: 'Apple varieties kept', body: `<p>${typed}</p>`, base_version_number: 1 });
    expect(service.saves).toHaveLength(1);
  });
});
