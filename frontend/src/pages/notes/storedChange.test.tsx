import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { AUTOSAVE_DELAY_MS } from './useNoteAutosave';

// A note changed elsewhere (another window, the folder scan, a session's insights saved again)
// while its page was away or open: the page opens on the stored note, takes a change when
// nothing on it is unsaved, and keeps unsaved words over one, saying so.

type Stored = ReturnType<typeof noteRecord>;

interface SentVersion {
  body: string;
  title?: string;
  tags?: string[];
  base_version_number?: number;
}

/**
 * The service of one note "a", whose stored state the test can change as another writer would.
 * A version built on an older one than stored is refused, with the note as stored now, and
 * stores nothing; `refused` lists those sends, `versions` the stored ones.
 */
function service(language: 'en' | 'ja' = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  let note: Stored = noteRecord('a', 'Alpha', '<p>Old words</p>');
  const versions: SentVersion[] = [];
  const refused: SentVersion[] = [];
  let hold: Promise<void> | null = null;
  let holdSaves: Promise<void> | null = null;
  let reads = 0;
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language: language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.get(`${API}/notes/:id`, async ({ params }) => {
      if (params.id !== 'a') return HttpResponse.json(noteRecord(String(params.id), 'Beta'));
      reads += 1;
      const answer = note;
      if (hold) await hold;
      return HttpResponse.json(answer);
    }),
    http.post(`${API}/notes/:id/versions`, async ({ request }) => {
      const body = (await request.json()) as SentVersion;
      if (holdSaves) await holdSaves;
      if (body.base_version_number !== undefined && body.base_version_number < note.version_number) {
        refused.push(body);
        return HttpResponse.json({ error: { code: 'CONFLICT', message: 'Conflict: Changed elsewhere since it was read' }, current: note }, { status: 409 });
      }
      versions.push(body);
      note = { ...note, body: body.body, title: body.title ?? note.title, tags: body.tags ?? note.tags, version_number: note.version_number + 1 };
      return HttpResponse.json({ version_id: `v${note.version_number}`, version_number: note.version_number, body: body.body, language_code: 'en', created_at: '' }, { status: 201 });
    }),
  );
  return {
    versions,
    refused,
    reads: () => reads,
    /** A version stored by another writer. */
    elsewhere(body: string, tags = note.tags, title = note.title) {
      note = { ...note, body, tags, title, version_number: note.version_number + 1 };
    },
    /** Holds the next saves until the answer is released. */
    holdSaves() {
      let release = () => undefined as void;
      holdSaves = new Promise<void>((resolve) => (release = resolve));
      return () => {
        holdSaves = null;
        release();
      };
    },
    stored: () => note,
    /** Holds the next reads of the note until the answer is released. */
    holdReads() {
      let release = () => undefined as void;
      hold = new Promise<void>((resolve) => (release = resolve));
      return () => {
        hold = null;
        release();
      };
    },
  };
}

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const editor = () => screen.getByRole('textbox', { name: 'Note body' });
/** The window comes back into focus (the person returns from another window). */
const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));

async function typeInBody(events: ReturnType<typeof userEvent.setup>, keys: string) {
  const field = await screen.findByRole('textbox', { name: 'Note body' });
  act(() => field.focus());
  await events.keyboard(keys);
}

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

describe('a note changed elsewhere', () => {
  it('opened again, the page shows the stored note, never the copy of the last visit, and the next key builds on it', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const { router } = renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'Mine ');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(note.versions).toHaveLength(1));
    await waitFor(() => expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'saved'));
    // away to another note's page, whose code is loaded already
    await act(() => router.navigate('/notes/b'));
    await screen.findByRole('heading', { level: 1, name: 'Beta' });
    note.elsewhere('<p>Newer words from elsewhere</p>');
    const release = note.holdReads();
    const reads = note.reads();
    await act(() => router.navigate('/notes/a'));
    // while the note is read, the page shows no note to type in
    await waitFor(() => expect(note.reads()).toBe(reads + 1));
    expect(screen.getByRole('status', { name: 'Loading note...' })).toBeInTheDocument();
    expect(screen.queryByRole('textbox', { name: 'Note body' })).toBeNull();
    release();
    await waitFor(() => expect(editor().textContent).toBe('Newer words from elsewhere'));
    await typeInBody(events, 'K');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(note.versions).toHaveLength(2));
    expect(note.versions[1]?.body).toBe('<p>KNewer words from elsewhere</p>');
  });

  it('while the page is open with nothing unsaved, the page takes the stored note as the window comes back into focus', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    note.elsewhere('<p>Newer words from elsewhere</p>');
    windowFocus();
    await waitFor(() => expect(editor().textContent).toBe('Newer words from elsewhere'));
    expect(screen.queryByTestId('stored-change')).toBeNull();
    await typeInBody(events, 'K');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(note.versions).toHaveLength(1));
    expect(note.versions[0]?.body.replace('K', '')).toBe('<p>Newer words from elsewhere</p>');
  });

  it('the window back while a read of the note runs: once that read answers, the note is read again, and a change stored meanwhile shows', async () => {
    const note = service();
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await waitFor(() => expect(editor().textContent).toBe('Old words'));
    const release = note.holdReads();
    const before = note.reads();
    windowFocus();
    await waitFor(() => expect(note.reads()).toBe(before + 1));
    // stored elsewhere after that read left; the window comes back again while it runs
    note.elsewhere('<p>Newer words</p>');
    windowFocus();
    release();
    await waitFor(() => expect(editor().textContent).toBe('Newer words'));
    expect(note.reads()).toBe(before + 2);
  });

  it.each([
    ['en', {}, 'Save my version', 'Show the other version'],
    ['ja', { locale: 'ja' as const, messages: ja }, '自分の版を保存', 'もう一方の版を表示'],
  ])('(%s) while the page holds unsaved words, the words stay, nothing stores them over the newer note, and the page says so until "Save my version"', async (locale, options, saveMine, showOther) => {
    const note = service(locale as 'en' | 'ja');
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a', options);
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    const field = await screen.findByRole('textbox', { name: locale === 'ja' ? ja.notes.note_body : 'Note body' });
    act(() => field.focus());
    await events.keyboard('Mine ');
    note.elsewhere('<p>Newer words</p><p>from elsewhere</p>');
    windowFocus();
    const notice = await screen.findByTestId('stored-change');
    expect(field.textContent).toBe('Mine Old words');
    expect(field).toHaveFocus();
    // the autosave's wait passes, and a save asked for by Ctrl+S: neither sends the words
    await tick(AUTOSAVE_DELAY_MS + 500);
    await events.keyboard('{Control>}s{/Control}');
    await tick(100);
    expect(note.versions).toEqual([]);
    // the other text can be read, line by line
    await events.click(within(notice).getByRole('button', { name: showOther }));
    expect([...within(notice).getByTestId('stored-other').querySelectorAll('pre')].map((text) => text.textContent)).toEqual(['Alpha', 'Newer words\nfrom elsewhere', '#kept']);
    await events.click(within(notice).getByRole('button', { name: saveMine }));
    await waitFor(() => expect(note.versions).toHaveLength(1));
    expect(note.versions[0]?.body).toBe('<p>Mine Old words</p>');
    await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    expect(field).toHaveFocus();
    expect(field.textContent).toBe('Mine Old words');
  });

  it('"Save my version" over a note whose tags alone changed elsewhere stores the tags the page shows with the words', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'Mine ');
    note.elsewhere('<p>Old words</p>', ['kept', 'theirs']);
    windowFocus();
    const notice = await screen.findByTestId('stored-change');
    await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(note.versions).toHaveLength(1));
    expect(note.versions[0]).toMatchObject({ body: '<p>Mine Old words</p>', tags: ['kept'] });
    expect(note.stored().tags).toEqual(['kept']);
  });

  it('words taken back to the stored ones while the page says the note changed: the page takes the newer note', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'M');
    note.elsewhere('<p>Newer words</p>');
    windowFocus();
    await screen.findByTestId('stored-change');
    await events.keyboard('{Backspace}');
    // the autosave's wait finds nothing to save: nothing on the page is unsaved then
    await tick(AUTOSAVE_DELAY_MS + 500);
    await waitFor(() => expect(editor().textContent).toBe('Newer words'));
    expect(screen.queryByTestId('stored-change')).toBeNull();
    expect(note.versions).toEqual([]);
  });
});

describe('a save builds on the version the page knows as stored', () => {
  const status = () => screen.getByTestId('save-status');

  it('each save names the version its words build on: the first read, then its own last answer, also while the read after it is still on its way', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'A');
    // the reads after each save hang: the next save's base is the answer of the last one
    const releaseReads = note.holdReads();
    const releaseSaves = note.holdSaves();
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(status()).toHaveAttribute('data-status', 'saving'));
    await events.keyboard('B');
    await tick(AUTOSAVE_DELAY_MS);
    releaseSaves();
    await waitFor(() => expect(note.versions).toHaveLength(2));
    await waitFor(() => expect(status()).toHaveAttribute('data-status', 'saved'));
    expect(note.versions.map((version) => [version.body, version.base_version_number])).toEqual([
      ['<p>AOld words</p>', 1],
      ['<p>ABOld words</p>', 2],
    ]);
    releaseReads();
    await tick(100);
    // the page's own versions, read back, are no change made elsewhere
    expect(screen.queryByTestId('stored-change')).toBeNull();
    expect(note.refused).toEqual([]);
    await events.keyboard('C');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(note.versions).toHaveLength(3));
    expect(note.versions[2]?.base_version_number).toBe(3);
  });

  it.each([
    ['en', {}, en],
    ['ja', { locale: 'ja' as const, messages: ja }, ja],
  ])('(%s) a page open and focused while a version is stored elsewhere: the next key\'s save is refused, the words stay, the page says so, and "Save my version" stores them on the newer version', async (locale, options, messages) => {
    const note = service(locale as 'en' | 'ja');
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a', options);
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    const field = await screen.findByRole('textbox', { name: messages.notes.note_body });
    act(() => field.focus());
    await events.keyboard('Mine ');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(status()).toHaveAttribute('data-status', 'saved'));
    expect(note.versions).toHaveLength(1);
    // another window stores a version with its own title and tags; this page keeps the focus
    note.elsewhere('<p>Newer words</p>', ['kept', 'theirs'], 'Their title');
    await events.keyboard('K');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(note.refused).toHaveLength(1));
    expect(note.refused[0]).toMatchObject({ body: '<p>Mine KOld words</p>', base_version_number: 2 });
    const notice = await screen.findByTestId('stored-change');
    expect(field.textContent).toBe('Mine KOld words');
    expect(field).toHaveFocus();
    expect(note.stored().body).toBe('<p>Newer words</p>');
    // said as what it is, not as a connection failure; and what of the other version stays
    expect(status()).toHaveTextContent(messages.notes.save_held_changed);
    expect(status()).not.toHaveTextContent(messages.notes.save_failed_connection);
    const keeps = messages.notes.stored_keeps.replace(/\{replaced, select,.*? both \{([^}]*)\}.*\}\}/, '$1');
    expect(notice).toHaveTextContent(keeps);
    // typing on sends nothing over the newer version
    await events.keyboard('L');
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(note.versions).toHaveLength(1);
    expect(note.refused).toHaveLength(1);
    expect(status()).toHaveTextContent(messages.notes.save_held_changed);
    await events.click(within(notice).getByRole('button', { name: messages.common.stored_show_other }));
    expect([...within(notice).getByTestId('stored-other').querySelectorAll('pre')].map((text) => text.textContent)).toEqual(['Their title', 'Newer words', '#kept #theirs']);
    await events.click(within(notice).getByRole('button', { name: messages.common.stored_save_mine }));
    await waitFor(() => expect(note.versions).toHaveLength(2));
    expect(note.versions[1]).toMatchObject({ body: '<p>Mine KLOld words</p>', title: 'Alpha', tags: ['kept'], base_version_number: 3 });
    await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    await waitFor(() => expect(status()).toHaveAttribute('data-status', 'saved'));
    expect(field.textContent).toBe('Mine KLOld words');
  });

  it('the notice says what of the other version no version keeps: nothing more when only its text differs', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'Mine ');
    note.elsewhere('<p>Newer words</p>');
    await tick(AUTOSAVE_DELAY_MS);
    const notice = await screen.findByTestId('stored-change');
    expect(notice).toHaveTextContent('Saving yours keeps the other text and its language as an earlier version.');
    expect(notice).not.toHaveTextContent('title');
  });

  it('the title field left by a window switch while a newer version is stored elsewhere: its save is refused, the newer body stays stored, and the title stays in its field', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    const title = screen.getByRole('textbox', { name: 'Title' });
    await events.keyboard('{End}Z');
    note.elsewhere('<p>Newer body from elsewhere</p>');
    // the window is left: the field loses the focus with it, and comes back
    act(() => title.blur());
    await waitFor(() => expect(note.refused).toHaveLength(1));
    windowFocus();
    expect(note.refused[0]).toMatchObject({ title: 'AlphaZ', body: '<p>Old words</p>', base_version_number: 1 });
    expect(note.versions).toEqual([]);
    expect(note.stored()).toMatchObject({ title: 'Alpha', body: '<p>Newer body from elsewhere</p>' });
    const notice = await screen.findByTestId('stored-change');
    expect(screen.getByRole('textbox', { name: 'Title' })).toHaveValue('AlphaZ');
    expect(status()).toHaveTextContent('Not saved: changed elsewhere');
    await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(note.versions).toHaveLength(1));
    expect(note.versions[0]).toMatchObject({ title: 'AlphaZ', base_version_number: 2 });
  });

  it('the title field still open as the window comes back (a window switch that leaves the field focused, as in the desktop window) after a newer version was stored: the status says the words are held, not "Saved"', async () => {
    const note = service();
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.keyboard('{End}Z');
    note.elsewhere('<p>Newer body from elsewhere</p>');
    windowFocus();
    await screen.findByTestId('stored-change');
    expect(screen.getByRole('textbox', { name: 'Title' })).toHaveValue('AlphaZ');
    expect(status()).toHaveTextContent('Not saved: changed elsewhere');
    expect(note.versions).toEqual([]);
  });
});

describe('a failed save says what it met', () => {
  it.each([
    ['the service failed', () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 }), en.notes.save_failed_service],
    ['no answer came', () => HttpResponse.error(), en.notes.save_failed_connection],
    ['the service refused it with a reason', () => HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: Title is too long' } }, { status: 400 }), "Couldn't save your changes: Title is too long"],
    ['the service refused it with none', () => new HttpResponse(null, { status: 422 }), en.notes.save_failed_refused],
  ])('%s: the status says so, and the words stay', async (_label, answer, text) => {
    service();
    server.use(http.post(`${API}/notes/:id/versions`, answer));
    const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderApp('/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await typeInBody(events, 'Mine ');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'error'));
    expect(screen.getByTestId('save-status')).toHaveTextContent(text);
    expect(editor().textContent).toBe('Mine Old words');
  });
});
