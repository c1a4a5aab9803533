import { act, cleanup, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageNavigation, redirectToLogin, resetRedirectGuard } from '../../api/login';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { AUTOSAVE_DELAY_MS } from './useNoteAutosave';

// The sign-in lapses (the token runs out) while a note page holds words no save has stored: the
// words are kept for the person who typed them through the sign-in, and the page that shows the
// note again after it holds them as unsaved and stores them; the new-note page holds them again
// and creates the note when the person had asked for it. Another account never meets them.

const refused = () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 });

type Stored = ReturnType<typeof noteRecord>;

interface Sent {
  body: string;
  title: string;
  tags?: string[];
}

/** The note service of one note "a" and of new notes, which refuses every request while `lapsed`. */
function service() {
  const state = { lapsed: false, userId: 'user-1' };
  let note: Stored = noteRecord('a', 'Alpha', '<p>Old words</p>');
  const versions: Sent[] = [];
  const created: Sent[] = [];
  const guarded = (answer: () => Response) => () => (state.lapsed ? refused() : answer());
  server.use(
    http.get(`${API}/auth/me`, () => (state.lapsed ? refused() : HttpResponse.json(user({ user_id: state.userId, email: `${state.userId}@example.org` })))),
    http.get(`${API}/projects`, guarded(() => HttpResponse.json({ items: [] }))),
    http.get(`${API}/annotations`, guarded(() => HttpResponse.json({ items: [] }))),
    http.get(`${API}/notes`, guarded(() => HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 }))),
    http.get(`${API}/sources`, guarded(() => HttpResponse.json({ items: [], total: 0 }))),
    http.post(`${API}/analytics/events`, guarded(() => HttpResponse.json({}, { status: 404 }))),
    http.get(`${API}/notes/a`, guarded(() => HttpResponse.json(note))),
    http.get(
      `${API}/notes/n1`,
      guarded(() => HttpResponse.json({ ...noteRecord('n1', created[0]?.title ?? '', created[0]?.body), tags: created[0]?.tags ?? [] })),
    ),
    http.post(`${API}/notes/a/versions`, async ({ request }) => {
      if (state.lapsed) return refused();
      const sent = (await request.json()) as Sent;
      versions.push(sent);
      note = { ...note, body: sent.body, title: sent.title, tags: sent.tags ?? note.tags, version_number: note.version_number + 1 };
      return HttpResponse.json(
        { version_id: `v${note.version_number}`, version_number: note.version_number, body: sent.body, language_code: 'en', created_at: '' },
        { status: 201 },
      );
    }),
    http.post(`${API}/notes`, async ({ request }) => {
      if (state.lapsed) return refused();
      created.push((await request.json()) as Sent);
      return HttpResponse.json({ note_id: 'n1' }, { status: 201 });
    }),
  );
  return {
    state,
    versions,
    created,
    /** A version stored by another writer. */
    elsewhere(body: string) {
      note = { ...note, body, version_number: note.version_number + 1 };
    },
  };
}

type Events = ReturnType<typeof userEvent.setup>;

const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const replace = vi.fn();
const editor = () => screen.getByRole('textbox', { name: 'Note body' });
const keptKeys = () => Object.keys(localStorage).filter((key) => key.startsWith('lumeth:kept-draft:'));

/** Signs in as `userId` and opens `path`, as a page opens after a full load. */
function openAs(userId: string, path: string) {
  localStorage.setItem('lumeth-token', fakeToken(userId));
  // the address the full-page redirect returns to (the memory router keeps its own)
  window.history.replaceState(null, '', path);
  const app = renderApp(path);
  const events = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
  return { ...app, events };
}

/** The page went to sign-in (a full load): a new page life begins, as after signing in again. */
function afterSignIn(world: ReturnType<typeof service>) {
  cleanup();
  resetRedirectGuard();
  world.state.lapsed = false;
}

async function typeInBody(events: Events, keys: string) {
  const field = await screen.findByRole('textbox', { name: 'Note body' });
  act(() => field.focus());
  await events.keyboard(keys);
}

/**
 * "Mine " typed on note a while the sign-in has lapsed, its autosave refused; another writer
 * stores "Their words" meanwhile; then the person has signed in again.
 */
async function keptOverTheirs() {
  const world = service();
  const { events } = openAs('user-1', '/notes/a');
  await screen.findByRole('heading', { level: 1, name: 'Alpha' });
  world.state.lapsed = true;
  await typeInBody(events, 'Mine ');
  await tick(AUTOSAVE_DELAY_MS);
  await waitFor(() => expect(replace).toHaveBeenCalledTimes(1));
  world.elsewhere('<p>Their words</p>');
  afterSignIn(world);
  return world;
}

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  replace.mockReset();
  pageNavigation.replace = replace;
});
afterEach(() => {
  vi.useRealTimers();
  pageNavigation.replace = () => undefined;
  window.history.replaceState(null, '', '/');
});

describe('a note page when the sign-in lapses', () => {
  it.each([
    {
      name: 'words typed in the body, refused by the autosave',
      type: async (events: Events) => {
        await typeInBody(events, 'Lapsed ');
        await tick(AUTOSAVE_DELAY_MS);
      },
      stored: (sent: Sent) => expect(sent.body).toContain('Lapsed Old words'),
    },
    {
      name: 'a title typed in its open field, refused by its save',
      type: async (events: Events) => {
        await events.click(screen.getByRole('button', { name: 'Edit title' }));
        await events.keyboard('Alpha lapsed{Enter}');
      },
      stored: (sent: Sent) => expect(sent.title).toBe('Alpha lapsed'),
    },
    {
      name: 'a tag typed and not added, when another request is refused',
      type: async (events: Events) => {
        await events.click(screen.getByRole('button', { name: /^Show Tags/ }));
        await events.type(screen.getByRole('textbox', { name: 'Tags input' }), 'lapsed');
        await act(() => redirectToLogin());
      },
      stored: (sent: Sent) => expect(sent.tags).toEqual(['kept', 'lapsed']),
    },
  ])('$name: kept for the person through the sign-in, shown again after it and stored; another account never meets them', async ({ type, stored }) => {
    const world = service();
    const { events } = openAs('user-1', '/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    world.state.lapsed = true;
    await type(events);
    await waitFor(() => expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Fnotes%2Fa'));
    // nothing was asked: the words are kept, under the person's id, with nothing of the sign-in
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:a']);
    const kept = localStorage.getItem(keptKeys()[0]!) ?? '';
    expect(kept).not.toContain(fakeToken('user-1'));
    expect(JSON.parse(kept)).toMatchObject({ base: 1 });
    expect(world.versions).toEqual([]);

    // another account signs in on this browser: the note opens as stored, with none of the words
    afterSignIn(world);
    world.state.userId = 'user-2';
    openAs('user-2', '/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    expect(editor().textContent).toBe('Old words');
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(world.versions).toEqual([]);
    expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:a']);

    // the person signs in again: the words are back, unsaved, and stored; the kept copy is gone
    cleanup();
    world.state.userId = 'user-1';
    openAs('user-1', '/notes/a');
    await screen.findByRole('navigation', { name: 'Breadcrumb' });
    await tick(AUTOSAVE_DELAY_MS + 500);
    await waitFor(() => expect(world.versions).toHaveLength(1));
    stored(world.versions[0]!);
    expect(keptKeys()).toEqual([]);
    await waitFor(() => expect(screen.getByTestId('save-status')).toHaveAttribute('data-status', 'saved'));
  });

  it('words held again after the sign-in and left with "Leave" before they are stored: the person let them go, the kept copy goes too', async () => {
    const world = await keptOverTheirs();
    const again = openAs('user-1', '/notes/a');
    await screen.findByTestId('stored-change');
    expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:a']);
    await again.events.click(within(screen.getByRole('navigation', { name: 'Breadcrumb' })).getByRole('link', { name: 'Library' }));
    await again.events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(currentPath(again.router)).toBe('/library?tab=notes'));
    await screen.findByRole('heading', { level: 1, name: 'Library' });
    await tick(10);
    expect(keptKeys()).toEqual([]);
    expect(world.versions).toEqual([]);
  });

  it('the current user refused while the page shows from the remembered user (the road of the layout\'s own move): the words are kept all the same', async () => {
    const world = service();
    let answerMe: (refuse: boolean) => void = () => undefined;
    const me = new Promise<boolean>((resolve) => (answerMe = resolve));
    server.use(http.get(`${API}/auth/me`, async () => ((await me) ? refused() : HttpResponse.json(user()))));
    localStorage.setItem('lumeth-user-cache', JSON.stringify({ user: user(), userId: 'user-1', cachedAt: 1 }));
    const { events, router } = openAs('user-1', '/notes/a');
    await screen.findByRole('heading', { level: 1, name: 'Alpha' });
    await events.click(screen.getByRole('button', { name: 'Edit title' }));
    await events.keyboard('Alpha remembered');
    act(() => answerMe(true));
    await waitFor(() => expect(router.state.location.pathname).toBe('/auth/login'));
    expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:a']);

    afterSignIn(world);
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user())));
    openAs('user-1', '/notes/a');
    await waitFor(() => expect(world.versions).toHaveLength(1));
    expect(world.versions[0]?.title).toBe('Alpha remembered');
  });

  it('words kept over a version another writer stored meanwhile: the page says so and stores them only when the person says', async () => {
    const world = await keptOverTheirs();
    const again = openAs('user-1', '/notes/a');
    const notice = await screen.findByTestId('stored-change');
    expect(editor().textContent).toBe('Mine Old words');
    await tick(AUTOSAVE_DELAY_MS + 500);
    expect(world.versions).toEqual([]);
    await again.events.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(world.versions).toHaveLength(1));
    expect(world.versions[0]?.body).toContain('Mine Old words');
  });
});

describe('the new-note page when the sign-in lapses', () => {
  it.each([
    { name: 'sent with "Create note"', send: true },
    { name: 'typed and not sent, when another request is refused', send: false },
  ])('words $name come back after the sign-in, and are created once they had been sent', async ({ send }) => {
    const world = service();
    const { events } = openAs('user-1', '/notes/new');
    await waitFor(() => expect(screen.getByRole('textbox', { name: 'Title' })).toHaveFocus());
    world.state.lapsed = true;
    await events.keyboard('Lapsed idea');
    await typeInBody(events, 'Roses in June');
    if (send) await events.click(screen.getByRole('button', { name: 'Create note' }));
    else await act(() => redirectToLogin());
    await waitFor(() => expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Fnotes%2Fnew'));
    expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:new']);
    expect(world.created).toEqual([]);

    afterSignIn(world);
    const { router, events: again } = openAs('user-1', '/notes/new');
    if (send) {
      await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
      expect(world.created).toEqual([expect.objectContaining({ title: 'Lapsed idea', body: expect.stringContaining('Roses in June') })]);
    } else {
      await waitFor(() => expect(screen.getByRole('textbox', { name: 'Title' })).toHaveValue('Lapsed idea'));
      expect(editor().textContent).toBe('Roses in June');
      await tick(AUTOSAVE_DELAY_MS + 500);
      expect(world.created).toEqual([]);
      // kept until they are stored
      expect(keptKeys()).toEqual(['lumeth:kept-draft:user-1:note:new']);
      await again.click(screen.getByRole('button', { name: 'Create note' }));
      await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
    }
    expect(keptKeys()).toEqual([]);
  });
});
