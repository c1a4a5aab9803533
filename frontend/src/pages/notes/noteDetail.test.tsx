import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dispatchWindowEvent, FORCE_SAVE_EVENT } from '../../api/windowEvents';
import { NOTE_PANEL_OPEN_STORAGE_KEY } from '../../lib/storage';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { currentPath, reloadAsks, renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { AUTOSAVE_DELAY_MS } from './useNoteAutosave';


const card = (docId: string, title: string) => ({
  card_id: `card-${docId}`,
  result_type: 'document',
  doc_id: docId,
  doc_type: 'note',
  title,
  snippet: '',
  score: 1,
  source: 'hybrid',
  is_pinned: false,
});

/** A promise with its resolve, for answers the test releases. */
function gate() {
  let open: () => void = () => undefined;
  const opened = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { opened, open };
}

interface Seen {
  versions: { id: string; body: { body: string; title: string; tags?: string[] } }[];
  searches: string[];
}

/**
 * Signs in and answers the note page: notes "a" (Alpha) and "b" (Beta). `noteGate`
 * holds the answer for a note, `versionGate` the first version saved, and `references`
 * answers a search by its query (a search without an answer never returns).
 */
function setup({
  noteGate = {} as Record<string, Promise<void>>,
  versionGate = null as Promise<void> | null,
  references = (_query: string): ReturnType<typeof card>[] | null => [],
  /** Whether the service refuses a version now (500). */
  refuse = (): boolean => false,
  /** The stored body of note "a". */
  bodyOfA = undefined as string | undefined,
} = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen: Seen = { versions: [], searches: [] };
  const notes: Record<string, ReturnType<typeof noteRecord>> = { a: noteRecord('a', 'Alpha', bodyOfA), b: noteRecord('b', 'Beta') };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/entities`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/graph`, () => HttpResponse.json({ nodes: [], edges: [] })),
    http.get(`${API}/notes/:id`, async ({ params }) => {
      const id = String(params.id);
      await noteGate[id];
      return HttpResponse.json(notes[id]);
    }),
    http.post(`${API}/notes/:id/versions`, async ({ params, request }) => {
      const id = String(params.id);
      const body = (await request.json()) as Seen['versions'][number]['body'];
      if (refuse()) return HttpResponse.json({ error: { code: 'INTERNAL', message: 'An internal error occurred' } }, { status: 500 });
      seen.versions.push({ id, body });
      if (seen.versions.length === 1 && versionGate) await versionGate;
      return HttpResponse.json({ version_id: `${id}-v${seen.versions.length + 1}`, version_number: seen.versions.length + 1 });
    }),
    http.post(`${API}/retrieval/search`, async ({ request }) => {
      const { query } = (await request.json()) as { query: string };
      seen.searches.push(query);
      const cards = references(query);
      if (cards === null) await new Promise(() => undefined);
      return HttpResponse.json({ cards, total: cards?.length ?? 0 });
    }),
    http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.delete(`${API}/notes/:id`, () => HttpResponse.json({ success: true })),
  );
  return seen;
}

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

async function openNote(path = '/notes/a') {
  const app = renderApp(path);
  const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
  expect(await screen.findByRole('heading', { level: 1, name: 'Alpha' })).toBeInTheDocument();
  return { ...app, events };
}

/** Adds a tag through the details row, which changes the form and starts the autosave timer. */
async function addTag(events: ReturnType<typeof userEvent.setup>, tag: string) {
  if (!screen.queryByTestId('note-details')) await events.click(screen.getByRole('button', { name: /^Show Tags/ }));
  await events.type(screen.getByRole('textbox', { name: 'Tags input' }), `${tag}{Enter}`);
}

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => vi.useRealTimers());

describe('note page', () => {
  it('after leaving for note B, the autosave timer of note A, whose save the service refused, never reaches note B', async () => {
    let refusing = true;
    const seen = setup({ refuse: () => refusing });
    const { router, events } = await openNote();
    await addTag(events, 'x');
    act(() => void router.navigate('/notes/b'));
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/b'));
    refusing = false;
    expect(await screen.findByRole('heading', { level: 1, name: 'Beta' })).toBeInTheDocument();
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(seen.versions).toEqual([]);
  });

  it('a move to note B during a save of note A with another queued behind it waits for both, which go to note A alone', async () => {
    const firstSave = gate();
    const seen = setup({ versionGate: firstSave.opened });
    const { router, events } = await openNote();
    await addTag(events, 'x');
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(seen.versions).toHaveLength(1));
    await addTag(events, 'y');
    act(() => dispatchWindowEvent(FORCE_SAVE_EVENT, {}));
    act(() => void router.navigate('/notes/b'));
    firstSave.open();
    expect(await screen.findByRole('heading', { level: 1, name: 'Beta' })).toBeInTheDocument();
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(seen.versions.map((sent) => [sent.id, sent.body.tags])).toEqual([
      ['a', ['kept', 'x']],
      ['a', ['kept', 'x', 'y']],
    ]);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
  });

  it('a title being typed (or a tag not yet added) makes a reload ask, and a move away saves the title first', async () => {
    const seen = setup();
    const { router, events } = await openNote();
    expect(reloadAsks()).toBe(false);
    await events.click(screen.getByRole('button', { name: /^Show Tags/ }));
    await events.type(screen.getByRole('textbox', { name: 'Tags input' }), 'roses');
    expect(reloadAsks()).toBe(true);
    await events.clear(screen.getByRole('textbox', { name: 'Tags input' }));
    expect(reloadAsks()).toBe(false);
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.clear(screen.getByRole('textbox', { name: 'Title' }));
    await events.type(screen.getByRole('textbox', { name: 'Title' }), 'Alpha and roses');
    expect(reloadAsks()).toBe(true);
    // the browser's back and forward buttons leave the focus in the field
    act(() => void router.navigate('/notes/b'));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/b'));
    expect(seen.versions).toEqual([{ id: 'a', body: expect.objectContaining({ title: 'Alpha and roses' }) }]);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
  });

  // A press on a link takes the focus out of the field first: the title's edit ends and
  // its save starts, a typed tag becomes a tag, before the move is asked for.
  it.each([
    ['a title typed, its save still running', 'title', 'press'],
    ['a tag typed and not added', 'typed tag', 'press'],
    ['a tag added within the autosave\'s wait', 'added tag', 'press'],
    // the browser's back and forward buttons leave the focus in the field
    ['a tag typed and not added, with the focus still in its field', 'typed tag', 'back'],
  ] as const)('%s, then a move: the note is stored and the page moves without a question', async (_name, edit, move) => {
    const save = gate();
    const seen = setup({ versionGate: save.opened });
    const { router, events } = await openNote();
    if (edit === 'title') {
      await events.click(screen.getByRole('button', { name: 'Edit title' }));
      // the field opens with the title selected: typing replaces it
      await events.keyboard('Alpha and roses');
    } else {
      await events.click(screen.getByRole('button', { name: /^Show Tags/ }));
      await events.type(screen.getByRole('textbox', { name: 'Tags input' }), edit === 'typed tag' ? 'roses' : 'roses{Enter}');
    }
    if (move === 'press') await events.click(within(screen.getByRole('navigation', { name: 'Breadcrumb' })).getByRole('link', { name: 'Library' }));
    else act(() => void router.navigate('/library?tab=notes'));
    await waitFor(() => expect(seen.versions).toHaveLength(1));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    save.open();
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(seen.versions).toEqual([
      { id: 'a', body: expect.objectContaining(edit === 'title' ? { title: 'Alpha and roses' } : { tags: ['kept', 'roses'] }) },
    ]);
  });

  // A field that saves when it is left stays open through the save a move starts (Back and
  // Forward leave the focus in it), and takes the keys typed meanwhile, which are saved in turn.
  it.each([
    ['a title', 'title', ' in June'],
    ['a tag typed and not added', 'tag', '2y'],
  ] as const)('%s, a move while its save is held, and keys typed on meanwhile: the field keeps them, and the note stores them whole', async (_name, field, more) => {
    const save = gate();
    const seen = setup({ versionGate: save.opened });
    const { router, events } = await openNote();
    if (field === 'title') {
      await events.click(screen.getByRole('button', { name: 'Edit title' }));
      await events.keyboard('Alpha and roses');
    } else {
      await events.click(screen.getByRole('button', { name: /^Show Tags/ }));
      await events.type(screen.getByRole('textbox', { name: 'Tags input' }), 'mfslow');
    }
    act(() => void router.navigate('/library?tab=notes'));
    await waitFor(() => expect(seen.versions).toHaveLength(1));
    await events.keyboard(more);
    const box = screen.getByRole('textbox', { name: field === 'title' ? 'Title' : 'Tags input' });
    expect(box).toHaveValue(field === 'title' ? 'Alpha and roses in June' : 'mfslow2y');
    expect(box).toHaveFocus();
    save.open();
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    if (field === 'title') {
      expect(seen.versions.at(-1)?.body.title).toBe('Alpha and roses in June');
    } else {
      expect(seen.versions.at(-1)?.body.tags).toEqual(['kept', 'mfslow2y']);
      // never as two tags
      expect(seen.versions.flatMap((sent) => sent.body.tags ?? [])).not.toContain('2y');
    }
  });

  it('a title the service refuses stays in its open field with the error; a move asks, and once saves work the same move stores it', async () => {
    let refusing = true;
    const seen = setup({ refuse: () => refusing });
    const { router, events } = await openNote();
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.keyboard('Alpha and roses{Enter}');
    const field = await screen.findByRole('textbox', { name: 'Title' });
    expect(field).toHaveValue('Alpha and roses');
    expect(field).toHaveAccessibleDescription('Save failed. Try again.');
    expect(field).toHaveFocus();

    // the header tells the same story as the field
    expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'error');

    const library = () => within(screen.getByRole('navigation', { name: 'Breadcrumb' })).getByRole('link', { name: 'Library' });
    await events.click(library());
    await screen.findByTestId('unsaved-changes');
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(screen.getByRole('textbox', { name: 'Title' })).toHaveValue('Alpha and roses');
    // the press on the link had taken the focus: "Stay" gives it back to the words
    await waitFor(() => expect(screen.getByRole('textbox', { name: 'Title' })).toHaveFocus());
    expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'error');
    expect(currentPath(router)).toBe('/notes/a');
    expect(reloadAsks()).toBe(true);

    refusing = false;
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(seen.versions).toEqual([{ id: 'a', body: expect.objectContaining({ title: 'Alpha and roses' }) }]);
  });

  it('Enter in the title gives the focus back to "Edit title"; Escape too, and it keeps the stored title', async () => {
    const seen = setup();
    const { events } = await openNote();
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.keyboard('Gamma{Enter}');
    expect(await screen.findByRole('heading', { level: 1, name: 'Gamma' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Edit title' })).toHaveFocus();
    await events.keyboard('{Enter}');
    await events.keyboard('Delta{Escape}');
    expect(screen.getByRole('heading', { level: 1, name: 'Gamma' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Edit title' })).toHaveFocus();
    await waitFor(() => expect(seen.versions).toHaveLength(1));
  });

  it('markdown typed just before switching to rich text is kept, and the note shows unsaved meanwhile', async () => {
    const seen = setup();
    const { events } = await openNote();
    await events.click(screen.getByTestId('markdown-switch'));
    const pane = await screen.findByRole('textbox', { name: 'Markdown' });
    fireEvent.change(pane, { target: { value: `${(pane as HTMLTextAreaElement).value}\n\nLate words` } });
    expect(screen.getByText('Unsaved changes')).toBeInTheDocument();
    await events.click(screen.getByTestId('markdown-switch'));
    await tick(AUTOSAVE_DELAY_MS);
    await waitFor(() => expect(seen.versions).toHaveLength(1));
    expect(seen.versions[0]?.body.body).toContain('Late words');
  });

  it('a stored body opens as stored bodies always have; blanks typed here stay through the markdown mode and back', async () => {
    setup({ bodyOfA: '<p>Alpha  stored </p>' });
    const { events } = await openNote();
    const body = await screen.findByRole('textbox', { name: 'Note body' });
    expect(body.textContent).toBe('Alpha stored');
    act(() => body.focus());
    await events.keyboard('Two  ');
    expect(body.textContent).toBe('Two  Alpha stored');
    await events.click(screen.getByTestId('markdown-switch'));
    await screen.findByRole('textbox', { name: 'Markdown' });
    await events.click(screen.getByTestId('markdown-switch'));
    expect((await screen.findByRole('textbox', { name: 'Note body' })).textContent).toBe('Two  Alpha stored');
  });

  it('deleting keeps the unsaved edits in a version before the library takes the delete over', async () => {
    const seen = setup();
    const { router, events } = await openNote('/notes/a?returnTo=%2Flibrary%3Ftab%3Dnotes');
    await addTag(events, 'x');
    await events.click(within(screen.getByTestId('note-more')).getByRole('button', { name: 'More options' }));
    await events.click(screen.getByRole('menuitem', { name: 'Delete note' }));
    await events.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete note' }));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(seen.versions).toEqual([{ id: 'a', body: expect.objectContaining({ tags: ['kept', 'x'] }) }]);
    expect(await screen.findByText('Note "Alpha" deleted')).toBeInTheDocument();
  });

  it('another note shows none of the previous note’s references while its own search runs', async () => {
    localStorage.setItem(NOTE_PANEL_OPEN_STORAGE_KEY, 'true');
    const seen = setup({ references: (query) => (query.includes('Alpha') ? [card('r1', 'Related to Alpha')] : null) });
    const { router, events } = await openNote();
    await tick(2000);
    expect(await screen.findByRole('link', { name: 'Related to Alpha' })).toBeInTheDocument();
    act(() => void router.navigate('/notes/b'));
    expect(await screen.findByRole('heading', { level: 1, name: 'Beta' })).toBeInTheDocument();
    await tick(2000);
    await waitFor(() => expect(seen.searches.some((query) => query.includes('Beta'))).toBe(true));
    expect(screen.queryByRole('link', { name: 'Related to Alpha' })).toBeNull();
    await events.click(screen.getByRole('tab', { name: 'References' }));
    expect(screen.getByRole('button', { name: 'Insert links' })).toBeDisabled();
  });
});
