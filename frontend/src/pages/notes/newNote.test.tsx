import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

// The person goes on typing while the note is created: nothing typed is lost, and the note
// page that opens in the new-note page's place has the caret where it was.

interface Created {
  title: string;
  body: string;
  tags: string[];
}

/**
 * Signs in and answers the note service: the create is held until `release`, then refused with
 * `failCreate`; with `holdRead`, reading the created note is held until `releaseRead`.
 */
function setup({ failCreate = false, holdRead = false } = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const created: Created[] = [];
  const versions: Partial<Created>[] = [];
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  let releaseRead!: () => void;
  const readHeld = holdRead ? new Promise<void>((resolve) => (releaseRead = resolve)) : null;
  let reads = 0;
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0, limit: 100, offset: 0 })),
    http.post(`${API}/notes`, async ({ request }) => {
      created.push((await request.json()) as Created);
      await held;
      if (failCreate) return HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: no' } }, { status: 400 });
      return HttpResponse.json({ note_id: 'n1' }, { status: 201 });
    }),
    http.get(`${API}/notes/n1`, async () => {
      reads += 1;
      await readHeld;
      const stored = { ...created[0]!, ...versions.at(-1) };
      return HttpResponse.json({ ...noteRecord('n1', stored.title, stored.body), tags: stored.tags, language_code: null });
    }),
    http.post(`${API}/notes/n1/versions`, async ({ request }) => {
      versions.push((await request.json()) as Partial<Created>);
      return HttpResponse.json({ version_id: `n1-v${versions.length + 1}`, version_number: versions.length + 1 });
    }),
  );
  return { created, versions, release, releaseRead, reads: () => reads };
}

const titleField = () => screen.getByRole('textbox', { name: 'Title' });
const body = () => screen.getByRole('textbox', { name: 'Note body' });
const saveShortcut = '{Control>}s{/Control}';

/** The note page has taken the new-note page's place: the address moves before the page does. */
async function noteOpens(router: ReturnType<typeof renderApp>['router']) {
  await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
  await screen.findByRole('navigation', { name: 'Breadcrumb' });
}

/** Opens the new-note page, types `words` in the body and presses Ctrl+S: the create is held until `service.release`. */
async function createTypedInBody(words: string) {
  const service = setup();
  const events = userEvent.setup();
  const { router } = renderApp('/notes/new');
  await waitFor(() => expect(titleField()).toHaveFocus());
  const field = await screen.findByRole('textbox', { name: 'Note body' });
  act(() => field.focus());
  await events.keyboard(`${words}${saveShortcut}`);
  await waitFor(() => expect(service.created).toHaveLength(1));
  return { service, events, router, field };
}

describe('new note page', () => {
  it('opens with the caret in the title; words typed on after a mouse press on "Create note" reach the open title field of the note page, which saves them', async () => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses');
    await waitFor(() => expect(titleField()).toHaveFocus());
    const typedIn = titleField();
    await events.keyboard(' in shade');
    // the press leaves the caret where the person was typing
    await events.click(screen.getByRole('button', { name: 'Create note' }));
    await waitFor(() => expect(service.created).toHaveLength(1));
    expect(titleField()).toHaveFocus();
    await events.keyboard(' and sun');
    expect(titleField()).toHaveValue('Roses in shade and sun');
    service.release();

    await noteOpens(router);
    const field = await screen.findByRole('textbox', { name: 'Title' });
    // the very field the words were typed in
    expect(field).toBe(typedIn);
    expect(field).toHaveValue('Roses in shade and sun');
    expect(field).toHaveFocus();
    expect((field as HTMLInputElement).selectionStart).toBe('Roses in shade and sun'.length);
    await events.keyboard('!{Enter}');
    await waitFor(() => expect(service.versions).toEqual([expect.objectContaining({ title: 'Roses in shade and sun!' })]));
    expect(service.created).toEqual([expect.objectContaining({ title: 'Roses in shade', tags: [] })]);
  });

  it.each([
    ['First.', ' ', 'bravo', 'First. bravo'],
    ['Two', '  ', 'blanks', 'Two  blanks'],
    ['Sent with its blank ', '', 'then more', 'Sent with its blank then more'],
  ])('the body: %j, Ctrl+S, %j typed while the note is created, then %j on the note page: every blank is kept, on the page and stored', async (before, during, after, words) => {
    const { service, events, router } = await createTypedInBody(before);
    if (during) await events.keyboard(during);
    service.release();

    await noteOpens(router);
    await waitFor(() => expect(body()).toHaveFocus());
    await events.keyboard(`${after}${saveShortcut}`);
    expect(body().textContent).toBe(words);
    await waitFor(() => expect(service.versions).toEqual([expect.objectContaining({ body: `<p>${words}</p>` })]));
    expect(service.created).toEqual([expect.objectContaining({ body: `<p>${before}</p>` })]);
  });

  it('the body goes on in the very editor it was typed in: the marks that are on and the undo history reach across the create', async () => {
    const { service, events, router, field } = await createTypedInBody('First.');
    // bold turned on with nothing typed yet, as the page moves
    await events.keyboard('{Control>}b{/Control}');
    service.release();

    await noteOpens(router);
    expect(body()).toBe(field);
    expect(body()).toHaveFocus();
    await events.keyboard(' bold{Control>}b{/Control} plain');
    expect(body().innerHTML).toContain('First.<strong> bold</strong> plain');
    await events.keyboard(saveShortcut);
    await waitFor(() => expect(service.versions).toEqual([expect.objectContaining({ body: '<p>First.<strong> bold</strong> plain</p>' })]));
    // undo reaches back past the create, to the words typed before it
    for (let step = 0; step < 6; step += 1) await events.keyboard('{Control>}z{/Control}');
    expect(body().textContent).toBe('');
  });

  it('an input-method composition in the tag field: the note page waits for it to end, then carries the committed tag on', async () => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses&tags=garden');
    const tags = await screen.findByRole('textbox', { name: 'Tags input' });
    await events.click(tags);
    await events.keyboard(`sun${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    fireEvent.compositionStart(tags);
    await events.keyboard('light');
    service.release();
    await waitFor(() => expect(service.reads()).toBe(1));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    // the composition goes on in its field, and the page stays until it ends
    expect(currentPath(router)).toBe('/notes/new?title=Roses&tags=garden');
    expect(screen.getByRole('textbox', { name: 'Tags input' })).toBe(tags);
    fireEvent.compositionEnd(tags);

    await noteOpens(router);
    const carried = await screen.findByRole('textbox', { name: 'Tags input' });
    expect(carried).toHaveValue('sunlight');
    expect(carried).toHaveFocus();
  });

  it('a tag typed on through Ctrl+S stays in the tag field of the note page, whole, and is stored from there', async () => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses&tags=garden');
    await events.click(await screen.findByRole('textbox', { name: 'Tags input' }));
    await events.keyboard('sun');
    await events.keyboard(saveShortcut);
    await waitFor(() => expect(service.created).toHaveLength(1));
    await events.keyboard('light');
    service.release();

    await noteOpens(router);
    const tags = await screen.findByRole('textbox', { name: 'Tags input' });
    expect(tags).toHaveValue('sunlight');
    expect(tags).toHaveFocus();
    await events.keyboard(`{Enter}${saveShortcut}`);
    await waitFor(() => expect(service.versions).toEqual([expect.objectContaining({ tags: ['garden', 'sunlight'] })]));
    expect(service.created).toEqual([expect.objectContaining({ tags: ['garden'] })]);
  });

  it('"Create note" pressed from the keyboard opens the note with the focus on its heading, where one more Enter changes nothing', async () => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses');
    await waitFor(() => expect(titleField()).toHaveFocus());
    screen.getByRole('button', { name: 'Create note' }).focus();
    await events.keyboard('{Enter}');
    service.release();
    await noteOpens(router);
    const heading = await screen.findByRole('heading', { level: 1, name: 'Roses' });
    await waitFor(() => expect(heading).toHaveFocus());
    await events.keyboard('{Enter} ');
    expect(screen.queryByRole('textbox', { name: 'Title' })).toBeNull();
    expect(service.versions).toEqual([]);
  });

  it.each([
    ['the note is created: the move waits for it and stores what was typed since, without a question', false],
    ['the create fails: the move asks, and "Stay" keeps every word in the form', true],
  ])('a move away while the note is created: %s', async (_, failCreate) => {
    const service = setup({ failCreate });
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses');
    await waitFor(() => expect(titleField()).toHaveFocus());
    await events.keyboard(` in shade${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    await events.keyboard(' and sun');
    await events.click(screen.getByRole('link', { name: 'Cancel' }));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    service.release();
    if (!failCreate) {
      await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
      expect(service.versions).toEqual([expect.objectContaining({ title: 'Roses in shade and sun' })]);
      expect(screen.queryByTestId('unsaved-changes')).toBeNull();
      return;
    }
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/notes/new?title=Roses');
    expect(titleField()).toHaveValue('Roses in shade and sun');
    expect(screen.getByRole('alert')).toHaveTextContent('Save failed. Try again.');
  });

  it('"Create note" stays busy from the press until the note page has taken this page\'s place: Enter and Space on it meanwhile change nothing, and Back from the note goes where the person came from', async () => {
    const service = setup({ holdRead: true });
    const events = userEvent.setup();
    const { router } = renderApp('/library?tab=notes');
    await act(() => router.navigate('/notes/new?title=Roses'));
    await waitFor(() => expect(titleField()).toHaveFocus());
    screen.getByRole('button', { name: 'Create note' }).focus();
    await events.keyboard('{Enter}');
    await waitFor(() => expect(service.created).toHaveLength(1));
    service.release();
    // the note is created and read before its page opens
    await waitFor(() => expect(service.reads()).toBe(1));
    const button = screen.getByRole('button', { name: 'Saving...' });
    expect(button).toHaveFocus();
    expect(button).toHaveAttribute('aria-busy', 'true');
    await events.keyboard('{Enter} ');
    expect(service.created).toHaveLength(1);
    expect(service.reads()).toBe(1);
    expect(currentPath(router)).toBe('/notes/new?title=Roses');
    expect(screen.getByRole('button', { name: 'Saving...' })).toBe(button);

    service.releaseRead();
    await noteOpens(router);
    expect(service.reads()).toBe(1);
    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
  });

  it('a tag typed and not added, then Back while the note is created: the move stores the tag with the note, without a question', async () => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/library?tab=notes');
    await act(() => router.navigate('/notes/new?title=Roses&tags=garden'));
    await events.click(await screen.findByRole('textbox', { name: 'Tags input' }));
    await events.keyboard(`sun${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    await act(() => router.navigate(-1));
    service.release();
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.created).toEqual([expect.objectContaining({ tags: ['garden'] })]);
    expect(service.versions).toEqual([expect.objectContaining({ title: 'Roses', tags: ['garden', 'sun'] })]);
  });

  // A press on "New note" in the top bar opens a new-note page of its own: the first form's
  // create goes on to its note (what was typed since stored as a version of it), and Back to
  // the first form's entry opens that note. Between the two forms Back asks about the words
  // of the one it leaves.
  it.each([
    ['nothing typed since', ''],
    ['words typed since', ' and sun'],
  ])('"New note" in the top bar pressed while the note is created (%s) opens an empty new-note page; Back reaches the first note', async (_, since) => {
    const service = setup();
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses');
    await waitFor(() => expect(titleField()).toHaveFocus());
    await events.keyboard(` in shade${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    if (since) await events.keyboard(since);
    const first = titleField();
    await events.click(screen.getAllByRole('combobox', { name: 'Search across all content' })[0]!);
    await events.click(await screen.findByRole('button', { name: 'New note' }));
    // the press waits for the create
    expect(currentPath(router)).toBe('/notes/new?title=Roses');
    service.release();

    await waitFor(() => expect(currentPath(router)).toBe('/notes/new'));
    await waitFor(() => expect(titleField()).not.toBe(first));
    expect(titleField()).toHaveValue('');
    expect((await screen.findByRole('textbox', { name: 'Note body' })).textContent).toBe('');
    expect(screen.getByRole('button', { name: 'Create note' })).toBeDisabled();
    expect(service.created).toHaveLength(1);
    expect(service.versions).toEqual(since ? [expect.objectContaining({ title: 'Roses in shade and sun' })] : []);

    // words on the new page: Back to the first entry asks, and "Stay" keeps them
    await events.click(titleField());
    await events.keyboard('Second');
    await act(() => router.navigate(-1));
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/notes/new');
    expect(titleField()).toHaveValue('Second');
    await events.clear(titleField());

    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
    expect(await screen.findByRole('heading', { level: 1, name: `Roses in shade${since}` })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Create note' })).toBeNull();
  });

  // However the create ends, the form's entry leads to the note: a move made while it runs
  // waits for it (and asks when it fails, the words still in the form); Back then opens the
  // note, never an empty form.
  it.each([
    ['the note is created: Back opens the note, then where the person came from', false],
    ['the create fails: the move asks, and "Stay" keeps the words in the form', true],
  ])('a sidebar link pressed while the note is created, nothing typed since: %s', async (_, failCreate) => {
    const service = setup({ failCreate });
    const events = userEvent.setup();
    const { router } = renderApp('/library?tab=notes');
    const form = `/notes/new?title=Roses&returnTo=${encodeURIComponent('/library?tab=notes')}`;
    await act(() => router.navigate(form));
    await waitFor(() => expect(titleField()).toHaveFocus());
    await events.keyboard(` in shade${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    await events.click(within(screen.getByRole('navigation', { name: 'Navigation' })).getByRole('link', { name: 'Library' }));
    expect(currentPath(router)).toBe(form);
    service.release();
    if (failCreate) {
      await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
      expect(currentPath(router)).toBe(form);
      expect(titleField()).toHaveValue('Roses in shade');
      expect(screen.getByRole('alert')).toHaveTextContent('Save failed. Try again.');
      return;
    }
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    await screen.findByRole('heading', { level: 1, name: 'Library' });
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();

    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe(`/notes/n1?returnTo=${encodeURIComponent('/library?tab=notes')}`));
    expect(await screen.findByRole('heading', { level: 1, name: 'Roses in shade' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Create note' })).toBeNull();
    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
  });

  const tagsField = () => screen.getByRole('textbox', { name: 'Tags input' });
  it.each([
    // the field, and where its words show (a typed tag is added as the field is left)
    ['the title', () => titleField(), () => (titleField() as HTMLInputElement).value],
    ['the body', () => body(), () => body().textContent],
    ['the tag field', tagsField, () => screen.getByTestId('note-details').textContent],
  ])('after a failed create the alert stays while the person types on in %s; a sidebar link asks, and "Stay" gives the focus back to that field', async (_, field, words) => {
    const service = setup({ failCreate: true });
    const events = userEvent.setup();
    const { router } = renderApp('/notes/new?title=Roses&tags=garden');
    await waitFor(() => expect(titleField()).toHaveFocus());
    await screen.findByRole('textbox', { name: 'Note body' });
    act(() => field().focus());
    await events.keyboard(`ab${saveShortcut}`);
    await waitFor(() => expect(service.created).toHaveLength(1));
    service.release();
    expect(await screen.findByRole('alert')).toHaveTextContent('Save failed. Try again.');
    await events.keyboard('cd');
    expect(screen.getByRole('alert')).toHaveTextContent('Save failed. Try again.');

    await events.click(within(screen.getByRole('navigation', { name: 'Navigation' })).getByRole('link', { name: 'Library' }));
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(field()).toHaveFocus());
    expect(currentPath(router)).toBe('/notes/new?title=Roses&tags=garden');
    expect(words()).toContain('abcd');
    expect(service.created).toHaveLength(1);
    expect(service.versions).toEqual([]);
  });
});
