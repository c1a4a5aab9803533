import { act, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import type { ReactNode } from 'react';
import { MemoryRouter } from 'react-router';
import { beforeAll, describe, expect, it } from 'vitest';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import contextJa from '../../i18n/messages/sessions/context/ja.json';
import core from '../../i18n/messages/sessions/core/en.json';
import { mergeMessages } from '../../i18n/PageMessages';
import { SESSION_CATALOGUES } from '../../i18n/sessionCatalogues';
import { fakeToken, user } from '../../test/fixtures';
import { AppProviders, currentPath, reloadAsks, renderApp } from '../../test/render';
import { builtOnOlder, refusal } from '../../test/conditionalWrite';
import { watchToasts } from '../../test/requests';
import { API, server } from '../../test/server';
import { useSessionPage } from './view/useSessionPage';

const message = (i: number) => ({
  message_id: `m${String(i).padStart(3, '0')}`,
  role: i % 2 ? 'assistant' : 'user',
  content: `Message ${i}`,
  referenced_card_ids: [],
  model_id: null,
  coaching_intent: null,
  coaching_question_text: null,
  created_at: `2026-12-01T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`,
});

function session(messages: ReturnType<typeof message>[], total: number) {
  return {
    session_id: 's1',
    topic: 'Pricing',
    purpose: 'retro',
    session_mode: 'organize',
    expected_output: null,
    language_code: 'ko',
    status: 'active',
    messages,
    message_total: total,
    message_limit: 100,
    message_offset: 0,
    has_more_messages: total > messages.length,
    created_at: '2026-12-01T10:00:00Z',
    ended_at: null,
    output_summary: null,
    summary_status: null,
    insight_status: null,
    pinned_assumptions: [],
    insight_triplet: null,
    scope_mode: null,
    scope_project_ids: null,
    origin_context: null,
  };
}

function serve(detail: Parameters<typeof http.get>[1], all = Array.from({ length: 0 }, (_, i) => message(i))) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/think-sessions/s1`, detail),
    http.get(`${API}/think-sessions/s1/graph`, () => HttpResponse.json({ nodes: [], edges: [] })),
    http.post(`${API}/think-sessions/s1/cards`, () => HttpResponse.json({ cards: [], query_id: 'q' })),
    http.get(`${API}/think-sessions/s1/session-memories`, () => HttpResponse.json({ memories: [] })),
    http.get(`${API}/think-sessions/s1/messages`, ({ request }) => {
      const url = new URL(request.url);
      const offset = Number(url.searchParams.get('offset'));
      const limit = Number(url.searchParams.get('limit'));
      // the newest page comes first: offset counts back from the newest message
      const end = all.length - offset;
      return HttpResponse.json({ messages: all.slice(Math.max(0, end - limit), end), total: all.length, limit, offset, has_more: end - limit > 0 });
    }),
  );
}

// The session page's state alone, on /sessions/s1.
const wrapper = ({ children }: { children: ReactNode }) => (
  <AppProviders messages={mergeMessages(en, core)}>
    <MemoryRouter initialEntries={['/sessions/s1']}>{children}</MemoryRouter>
  </AppProviders>
);

describe('session view page', () => {
  // The page group and its messages load before the timed waits: on a busy machine their
  // first transform takes longer than the retries being checked.
  beforeAll(async () => {
    await Promise.all([import('./view'), import('./review/EndedReview'), SESSION_CATALOGUES.en()]);
  }, 30_000);

  it.each([
    [3, true],
    [4, false],
  ])('a new session answering 404 %d times is shown: %s', async (misses, shown) => {
    let asked = 0;
    serve(() => {
      asked += 1;
      return asked <= misses ? HttpResponse.json({ error: 'Session not found' }, { status: 404 }) : HttpResponse.json(session([], 0));
    });
    const { router } = renderApp('/sessions/s1?bootstrap=1&returnTo=%2Fnotes#top');
    if (shown) {
      expect(await screen.findByTestId('session-page', {}, { timeout: 12_000 })).toBeInTheDocument();
      await waitFor(() => expect(currentPath(router)).toBe('/sessions/s1?returnTo=%2Fnotes#top'));
    } else {
      // the state stands in place of the page: its title is the page's one heading
      expect(await screen.findByRole('heading', { level: 1, name: 'Session not found' }, { timeout: 12_000 })).toBeInTheDocument();
      expect(screen.getAllByRole('heading', { level: 1 })).toHaveLength(1);
      expect(asked).toBe(4);
    }
  }, 20_000);

  it('shows the newest 100 of 250 messages and loads the older ones in two steps', async () => {
    const all = Array.from({ length: 250 }, (_, i) => message(i));
    serve(() => HttpResponse.json(session(all.slice(150), 250)), all);
    renderApp('/sessions/s1');
    await screen.findByTestId('session-page');
    // a stored retro purpose is still labelled; the language goes by its own name
    expect(screen.getByTestId('session-header').textContent).toContain('한국어 · Retro');
    expect(screen.getAllByTestId('session-message')).toHaveLength(100);
    fireEvent.click(screen.getByTestId('load-older'));
    await waitFor(() => expect(screen.getAllByTestId('session-message')).toHaveLength(200));
    fireEvent.click(screen.getByTestId('load-older'));
    await waitFor(() => expect(screen.getAllByTestId('session-message')).toHaveLength(250));
    expect(screen.queryByTestId('load-older')).toBeNull();
    const ids = screen.getAllByTestId('session-message').map((row) => row.getAttribute('data-message-id'));
    expect(ids[0]).toBe('m000');
    expect(ids[249]).toBe('m249');
  }, 20_000);
});

describe('a note opened into the session (?context=)', () => {
  /** Holds the pin's answer back until `release`. */
  function pinServer() {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const pinned: string[] = [];
    serve(() => HttpResponse.json(session([message(0), message(1)], 2)));
    server.use(
      http.post(`${API}/think-sessions/s1/cards/:doc/pin`, async ({ params }) => {
        await gate;
        pinned.push(String(params.doc));
        return HttpResponse.json({ success: true });
      }),
    );
    return { pinned, release };
  }

  it('is pinned, and the page drops the parameter without asking though the composer holds words; leaving still asks', async () => {
    const pin = pinServer();
    const { router } = renderApp('/sessions/s1?context=n1');
    await userEvent.type(await screen.findByTestId('composer'), 'half a thought');
    pin.release();
    await waitFor(() => expect(currentPath(router)).toBe('/sessions/s1'));
    expect(pin.pinned).toEqual(['n1']);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(screen.getByTestId('composer')).toHaveValue('half a thought');
    await act(async () => {
      await router.navigate('/library');
    });
    expect(await screen.findByTestId('unsaved-changes')).toBeInTheDocument();
    expect(router.state.location.pathname).toBe('/sessions/s1');
  }, 20_000);

  it('a sidebar link with words in the composer asks; "Stay" gives the focus back to the composer', async () => {
    serve(() => HttpResponse.json(session([message(0), message(1)], 2)));
    const { router } = renderApp('/sessions/s1');
    const composer = await screen.findByTestId('composer');
    await userEvent.type(composer, 'half a thought');
    await userEvent.click(screen.getAllByRole('link', { name: 'Library' })[0]!);
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/sessions/s1');
    await waitFor(() => expect(composer).toHaveFocus());
    await userEvent.keyboard('!');
    expect(composer).toHaveValue('half a thought!');
  }, 20_000);

  it('a reload of the cards asked for after the page has gone does nothing', async () => {
    serve(() => HttpResponse.json(session([], 0)));
    const { result, unmount } = renderHook(() => useSessionPage('s1', '/sessions'), { wrapper });
    await waitFor(() => expect(result.current.view?.cards.data).toBeDefined());
    const { ops } = result.current.view!;
    unmount();
    await expect(ops.loadCards()).resolves.toBeUndefined();
  }, 20_000);
});

describe('renaming a node of the session map', () => {
  const ROSES = '6f1c2a9e-5b7d-4e3a-9c1f-0a2b3c4d5e6f';
  const DAISIES = '0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a';
  const stored = [
    { entity_id: 'tulips', canonical_name: 'Tulips', entity_type: 'concept' },
    { entity_id: ROSES, canonical_name: 'Roses', entity_type: 'concept' },
    { entity_id: DAISIES, canonical_name: 'Daisies', entity_type: 'concept' },
  ];
  const names = (nodes: { canonical_name: string }[]) => nodes.map((node) => node.canonical_name);

  it('renames the model\'s nodes in the map alone, entities through the graph, and quietly undoes a refused rename', async () => {
    serve(() => HttpResponse.json(session([], 0)));
    // the stored map keeps the model's names; a later answer adds a node
    let graphAnswers = 0;
    const renamed: { id: string; body: unknown }[] = [];
    server.use(
      http.get(`${API}/think-sessions/s1/graph`, () => {
        graphAnswers += 1;
        const extra = graphAnswers > 1 ? [{ entity_id: 'lilies', canonical_name: 'Lilies', entity_type: 'concept' }] : [];
        return HttpResponse.json({ nodes: [...stored, ...extra], edges: [] });
      }),
      http.put(`${API}/entities/:id`, async ({ params, request }) => {
        renamed.push({ id: String(params.id), body: await request.json() });
        return params.id === ROSES ? HttpResponse.json({ error: 'Entity not found' }, { status: 404 }) : HttpResponse.json({ success: true });
      }),
    );
    const toasts = watchToasts();
    const { result } = renderHook(() => useSessionPage('s1', '/sessions'), { wrapper });
    await waitFor(() => expect(names(result.current.view?.graph.nodes ?? [])).toEqual(['Tulips', 'Roses', 'Daisies']));
    const ops = () => result.current.view!.ops;

    await act(() => ops().renameNode('tulips', 'Red tulips'));
    await act(() => ops().renameNode(DAISIES, 'Field daisies'));
    await act(() => ops().renameNode(ROSES, 'Garden roses'));
    // only the entities are sent to the graph; the refused one is put back without a toast
    expect(renamed).toEqual([
      { id: DAISIES, body: { canonical_name: 'Field daisies' } },
      { id: ROSES, body: { canonical_name: 'Garden roses' } },
    ]);
    expect(names(result.current.view!.graph.nodes)).toEqual(['Red tulips', 'Roses', 'Field daisies']);
    expect(toasts.seen).toEqual([]);

    // a later answer of the stored map does not bring the old names back
    await act(async () => {
      await ops().reloadGraph();
    });
    await waitFor(() => expect(names(result.current.view!.graph.nodes)).toEqual(['Red tulips', 'Roses', 'Field daisies', 'Lilies']));
    act(() => ops().replaceGraph({ nodes: stored, edges: [] }));
    expect(names(result.current.view!.graph.nodes)).toEqual(['Red tulips', 'Roses', 'Field daisies']);
    toasts.stop();
  }, 20_000);

  it('a second rename of an entity names the revision the first one stored; the service refuses it when the entity was renamed elsewhere since', async () => {
    serve(() => HttpResponse.json(session([], 0)));
    let revision = 1;
    const renamed: unknown[] = [];
    server.use(
      http.get(`${API}/think-sessions/s1/graph`, () => HttpResponse.json({ nodes: stored, edges: [] })),
      http.put(`${API}/entities/:id`, async ({ request }) => {
        const body = (await request.json()) as { expected_revision?: number };
        renamed.push(body);
        if (body.expected_revision !== undefined && body.expected_revision !== revision) return HttpResponse.json({ error: { code: 'CONFLICT', message: 'Conflict: Entity revision mismatch' } }, { status: 409 });
        revision += 1;
        return HttpResponse.json({ success: true, revision });
      }),
    );
    const { result } = renderHook(() => useSessionPage('s1', '/sessions'), { wrapper });
    await waitFor(() => expect(names(result.current.view?.graph.nodes ?? [])).toEqual(['Tulips', 'Roses', 'Daisies']));
    const ops = () => result.current.view!.ops;
    await act(() => ops().renameNode(DAISIES, 'Field daisies'));
    await act(() => ops().renameNode(DAISIES, 'Wild daisies'));
    // renamed elsewhere meanwhile
    revision += 1;
    await act(() => ops().renameNode(DAISIES, '野のデイジー'));
    expect(renamed).toEqual([{ canonical_name: 'Field daisies' }, { canonical_name: 'Wild daisies', expected_revision: 2 }, { canonical_name: '野のデイジー', expected_revision: 3 }]);
    // the refused one is put back, as any refused rename is
    expect(names(result.current.view!.graph.nodes)).toEqual(['Tulips', 'Roses', 'Wild daisies']);
  }, 20_000);
});

describe('renaming the session', () => {
  /** The stored topic follows each PATCH; `gate` holds the next PATCH's answer back. */
  function renameServer(answer: (topic: string) => Response | null = () => null) {
    let topic = 'Pricing';
    let gate: Promise<void> | null = null;
    const sent: { topic: string; whileAnotherRan: boolean }[] = [];
    let running = 0;
    serve(() => HttpResponse.json({ ...session([], 0), topic }));
    server.use(
      http.patch(`${API}/think-sessions/s1`, async ({ request }) => {
        const body = (await request.json()) as { topic: string };
        sent.push({ topic: body.topic, whileAnotherRan: running > 0 });
        running += 1;
        const held = gate;
        gate = null;
        if (held) await held;
        running -= 1;
        const refused = answer(body.topic);
        if (refused) return refused;
        if (builtOnOlder({ topic }, body)) return refusal({ ...session([], 0), topic });
        topic = body.topic;
        // the session as stored, as the service answers a change of it
        return HttpResponse.json({ ...session([], 0), topic });
      }),
    );
    return {
      sent,
      hold() {
        let release!: () => void;
        gate = new Promise<void>((resolve) => (release = resolve));
        return () => release();
      },
      /** Another window renames the session. */
      elsewhere(next: string) {
        topic = next;
      },
    };
  }
  const title = () => screen.getByTestId('session-title');
  const rename = async (typed: string) => {
    await userEvent.click(title());
    await userEvent.type(screen.getByTestId('session-title-input'), `{End}${typed}{Enter}`);
  };

  it('a second rename during a slow first one starts from the title just entered, and is sent after it', async () => {
    const service = renameServer();
    renderApp('/sessions/s1');
    await screen.findByTestId('session-page');
    const release = service.hold();
    await rename(' renamed');
    await waitFor(() => expect(service.sent).toHaveLength(1));
    expect(title()).toHaveTextContent('Pricing renamed');

    await userEvent.click(title());
    expect(screen.getByTestId('session-title-input')).toHaveValue('Pricing renamed');
    await userEvent.type(screen.getByTestId('session-title-input'), '{End} and more{Enter}');
    expect(title()).toHaveTextContent('Pricing renamed and more');
    release();

    await waitFor(() => expect(service.sent).toHaveLength(2));
    expect(service.sent).toEqual([
      { topic: 'Pricing renamed', whileAnotherRan: false },
      { topic: 'Pricing renamed and more', whileAnotherRan: false },
    ]);
    // the page reads the session again: the breadcrumb holds the stored title, which the header keeps showing
    const breadcrumb = screen.getByRole('navigation', { name: 'Breadcrumb' });
    await waitFor(() => expect(within(breadcrumb).getByText('Pricing renamed and more')).toBeInTheDocument());
    expect(title()).toHaveTextContent('Pricing renamed and more');
  }, 20_000);

  describe('the title stored elsewhere', () => {
    const field = () => screen.getByTestId('session-title-input');
    const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));

    it('opened again, the page shows the stored title and a rename starts from it', async () => {
      const service = renameServer();
      server.use(
        http.get(`${API}/think-sessions/s2`, () => HttpResponse.json({ ...session([], 0), session_id: 's2', topic: 'Other' })),
        http.get(`${API}/think-sessions/s2/graph`, () => HttpResponse.json({ nodes: [], edges: [] })),
        http.post(`${API}/think-sessions/s2/cards`, () => HttpResponse.json({ cards: [], query_id: 'q' })),
        http.get(`${API}/think-sessions/s2/session-memories`, () => HttpResponse.json({ memories: [] })),
      );
      const { router } = renderApp('/sessions/s1');
      await screen.findByTestId('session-page');
      await act(() => router.navigate('/sessions/s2'));
      await waitFor(() => expect(title()).toHaveTextContent('Other'));
      service.elsewhere('Pricing from elsewhere');
      await act(() => router.navigate('/sessions/s1'));
      await waitFor(() => expect(title()).toHaveTextContent('Pricing from elsewhere'));
      await rename(' 2');
      await waitFor(() => expect(service.sent).toEqual([{ topic: 'Pricing from elsewhere 2', whileAnotherRan: false }]));
    }, 20_000);

    it('the field open with nothing typed shows the title stored elsewhere as the window comes back into focus', async () => {
      const service = renameServer();
      renderApp('/sessions/s1');
      await screen.findByTestId('session-page');
      await userEvent.click(title());
      service.elsewhere('Pricing from elsewhere');
      windowFocus();
      await waitFor(() => expect(field()).toHaveValue('Pricing from elsewhere'));
      await userEvent.type(field(), '{End}!{Enter}');
      await waitFor(() => expect(service.sent).toEqual([{ topic: 'Pricing from elsewhere!', whileAnotherRan: false }]));
      expect(screen.queryByTestId('stored-change')).toBeNull();
    });

    it('over words typed in the field, the words stay, leaving stores nothing, and "Save my version" stores them', async () => {
      const service = renameServer();
      renderApp('/sessions/s1');
      await screen.findByTestId('session-page');
      await userEvent.click(title());
      await userEvent.type(field(), '{End} plans');
      service.elsewhere('Pricing from elsewhere');
      windowFocus();
      const notice = await screen.findByTestId('stored-change');
      expect(field()).toHaveValue('Pricing plans');
      act(() => field().blur());
      expect(field()).toHaveValue('Pricing plans');
      expect(reloadAsks()).toBe(true);
      await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
      expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Pricing from elsewhere');
      expect(service.sent).toEqual([]);
      await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
      await waitFor(() => expect(service.sent).toEqual([{ topic: 'Pricing plans', whileAnotherRan: false }]));
      await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
      expect(field()).toHaveFocus();
    });
  });

  it('a title being typed makes a reload ask, and a move of the page saves it first', async () => {
    const service = renameServer();
    const { router } = renderApp('/sessions/s1');
    await screen.findByTestId('session-page');
    await userEvent.click(title());
    await userEvent.type(screen.getByTestId('session-title-input'), '{End} plans');
    expect(reloadAsks()).toBe(true);
    // the browser's back and forward buttons leave the focus in the field
    await act(async () => {
      await router.navigate('/sessions/s1?from=elsewhere');
    });
    await waitFor(() => expect(currentPath(router)).toBe('/sessions/s1?from=elsewhere'));
    expect(service.sent).toEqual([{ topic: 'Pricing plans', whileAnotherRan: false }]);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
  }, 20_000);

  it('a refused rename stays in its open field with the error; a move asks, and once renames work the same move stores it', async () => {
    let refusing = true;
    const service = renameServer(() => (refusing ? HttpResponse.json({ error: { code: 'INTERNAL', message: 'An internal error occurred' } }, { status: 500 }) : null));
    const { router } = renderApp('/sessions/s1');
    await screen.findByTestId('session-page');
    await rename(' renamed');
    const field = await screen.findByTestId('session-title-input');
    expect(field).toHaveValue('Pricing renamed');
    expect(field).toHaveAccessibleDescription('Save failed. Try again.');
    expect(field).toHaveFocus();

    const sessions = () => within(screen.getByRole('navigation', { name: 'Breadcrumb' })).getByRole('link', { name: 'Sessions' });
    await userEvent.click(sessions());
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(screen.getByTestId('session-title-input')).toHaveValue('Pricing renamed');
    expect(currentPath(router)).toBe('/sessions/s1');
    // the press on the link had taken the focus: "Stay" gives it back to the words
    await waitFor(() => expect(screen.getByTestId('session-title-input')).toHaveFocus());

    refusing = false;
    await userEvent.click(sessions());
    await waitFor(() => expect(router.state.location.pathname).toBe('/sessions'));
    expect(service.sent.at(-1)).toEqual({ topic: 'Pricing renamed', whileAnotherRan: false });
  }, 20_000);

  it('Enter and Escape in the title give the focus back to the title; Escape drops words a refused rename left', async () => {
    let refusing = true;
    const service = renameServer(() => (refusing ? HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'no' } }, { status: 400 }) : null));
    renderApp('/sessions/s1');
    await screen.findByTestId('session-page');
    await rename(' renamed');
    expect(await screen.findByTestId('session-title-input')).toHaveValue('Pricing renamed');
    await userEvent.keyboard('{Escape}');
    expect(title()).toHaveTextContent(/^Pricing$/);
    expect(title()).toHaveFocus();
    expect(reloadAsks()).toBe(false);

    refusing = false;
    await userEvent.keyboard('{Enter}');
    await userEvent.keyboard('{End} plans{Enter}');
    expect(title()).toHaveTextContent('Pricing plans');
    expect(title()).toHaveFocus();
    await waitFor(() => expect(service.sent.at(-1)?.topic).toBe('Pricing plans'));
  }, 20_000);
});

describe('reloading the session', () => {
  it('answers the session as stored after the call, also while an older fetch of it is under way', async () => {
    // Each answer holds the messages stored when its request arrived; `held` keeps one back.
    let stored: ReturnType<typeof message>[] = [];
    let held: Promise<void> | null = null;
    let asked = 0;
    serve(async () => {
      asked += 1;
      const snapshot = stored;
      if (held) await held;
      return HttpResponse.json(session(snapshot, snapshot.length));
    });
    const { result } = renderHook(() => useSessionPage('s1', '/sessions'), { wrapper });
    await waitFor(() => expect(result.current.view).toBeTruthy());
    const ops = () => result.current.view!.ops;

    // A fetch asked before the turn's message is stored (as the session's renaming asks one)
    // answers only after the turn has ended.
    let release!: () => void;
    held = new Promise((resolve) => (release = resolve));
    let older!: Promise<unknown>;
    act(() => {
      older = ops().reloadSession();
    });
    await waitFor(() => expect(asked).toBe(2));
    held = null;
    stored = [message(1)];
    await new Promise((resolve) => setTimeout(resolve, 5));

    let reloaded: Awaited<ReturnType<ReturnType<typeof ops>['reloadSession']>> = null;
    await act(async () => {
      const reloading = ops().reloadSession();
      release();
      await older;
      reloaded = await reloading;
    });
    expect(reloaded!.messages.map((entry) => entry.message_id)).toEqual(['m001']);
    expect(asked).toBe(3);
    await waitFor(() => expect(result.current.view!.messages.map((entry) => entry.message_id)).toEqual(['m001']));
  }, 20_000);
});

describe('the first message while its answer streams', () => {
  it('stands once, from the moment it is sent until the answer is in, when the session reloads with its stored copy meanwhile', async () => {
    // the service stores the message as the turn begins; the answer comes when `finish` lets it
    let stored: ReturnType<typeof message>[] = [];
    let detailAnswers = 0;
    serve(() => {
      detailAnswers += 1;
      return HttpResponse.json({ ...session(stored, stored.length), topic: '' });
    });
    let finish!: () => void;
    const encoder = new TextEncoder();
    server.use(
      http.patch(`${API}/think-sessions/s1`, async ({ request }) => HttpResponse.json({ ...session(stored, stored.length), ...((await request.json()) as object) })),
      http.post(`${API}/think-sessions/s1/generate`, async ({ request }) => {
        const { message: text } = (await request.json()) as { message: string };
        stored = [{ ...message(0), message_id: 'u-stored', content: text }];
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            controller.enqueue(encoder.encode('event: chunk\ndata: Roses like sun.\n\n'));
            finish = () => {
              controller.enqueue(encoder.encode(`event: done\ndata: ${JSON.stringify({ message_id: 'a-stored', user_message_id: 'u-stored', model: 'm' })}\n\n`));
              controller.close();
            };
          },
        });
        return new HttpResponse(body, { headers: { 'content-type': 'text/event-stream' } });
      }),
    );
    renderApp('/sessions/s1');
    const composer = await screen.findByTestId('composer');
    const shown = () => screen.queryAllByTestId('session-message').filter((row) => row.getAttribute('data-role') === 'user' && row.textContent?.includes('Where do roses go?'));

    fireEvent.change(composer, { target: { value: 'Where do roses go?' } });
    const before = detailAnswers;
    fireEvent.click(screen.getByTestId('send-message'));
    expect(shown()).toHaveLength(1);
    // the first message renames the session, which reads the session again: with the stored copy
    await screen.findByText('Roses like sun.');
    await waitFor(() => expect(detailAnswers).toBeGreaterThan(before));
    await waitFor(() => expect(shown().map((row) => row.getAttribute('data-message-id'))).toEqual(['u-stored']));
    act(() => finish());
    await waitFor(() => expect(screen.getAllByTestId('session-message').filter((row) => row.getAttribute('data-role') === 'assistant')).toHaveLength(1));
    expect(shown().map((row) => row.getAttribute('data-message-id'))).toEqual(['u-stored']);
  }, 20_000);
});

describe('a turn that ends', () => {
  // the session map is read again after every turn; a slow reading must not swallow the next press
  it.each([
    ['fails: "Try again" pressed while the map is still read sends the retry', 'error'],
    ['is answered: the next message sent while the map is still read goes out', 'done'],
  ] as const)('%s', async (_, ending) => {
    const stored = [{ ...message(0), message_id: 'u1', content: 'Is the plan sound?' }];
    serve(() => HttpResponse.json(session(stored, stored.length)));
    let graphReads = 0;
    let letGraphGo!: () => void;
    const graphHeld = new Promise<void>((resolve) => (letGraphGo = resolve));
    const bodies: { message?: string; retry_for_message_id?: string }[] = [];
    server.use(
      http.get(`${API}/think-sessions/s1/graph`, async () => {
        graphReads += 1;
        // the first reading is the page's own; the ones after a turn wait
        if (graphReads > 1) await graphHeld;
        return HttpResponse.json({ nodes: [], edges: [] });
      }),
      http.post(`${API}/think-sessions/s1/generate`, async ({ request }) => {
        bodies.push((await request.json()) as (typeof bodies)[number]);
        const first = bodies.length === 1;
        const events =
          first && ending === 'error'
            ? `event: error\ndata: ${JSON.stringify({ error: 'boom', user_message_id: 'u1' })}\n\n`
            : `event: chunk\ndata: Yes.\n\nevent: done\ndata: ${JSON.stringify({ message_id: `a${bodies.length}`, user_message_id: `u${bodies.length + 1}`, model: 'm' })}\n\n`;
        return new HttpResponse(events, { headers: { 'content-type': 'text/event-stream' } });
      }),
    );
    renderApp('/sessions/s1');
    const composer = await screen.findByTestId('composer');
    await waitFor(() => expect(graphReads).toBe(1));
    fireEvent.change(composer, { target: { value: 'Is the plan sound?' } });
    fireEvent.click(screen.getByTestId('send-message'));
    if (ending === 'error') {
      await userEvent.click(await screen.findByTestId('turn-retry'));
      await waitFor(() => expect(bodies).toHaveLength(2));
      expect(bodies[1]).toMatchObject({ retry_for_message_id: 'u1', message: 'Is the plan sound?' });
    } else {
      await screen.findByText('Yes.');
      await waitFor(() => expect(graphReads).toBe(2));
      fireEvent.change(composer, { target: { value: 'And the price?' } });
      fireEvent.click(screen.getByTestId('send-message'));
      await waitFor(() => expect(bodies).toHaveLength(2));
      expect(bodies[1]).toMatchObject({ message: 'And the price?' });
    }
    letGraphGo();
  });
});

describe('relations on the session page', () => {
  it('reads the cards\' relations in the interface language, related_to too', async () => {
    serve(() => HttpResponse.json(session([message(0), message(1)], 2)));
    const relation = (from: string, relation_type: string, to: string) => ({ from, relation_type, to, status: 'accepted' });
    server.use(
      http.post(`${API}/think-sessions/s1/cards`, () =>
        HttpResponse.json({
          query_id: 'q',
          cards: [
            {
              card_id: 'c1',
              result_type: 'chunk',
              doc_id: 'n1',
              doc_type: 'note',
              title: 'Watering',
              snippet: 'Drip lines save water.',
              score: 0.9,
              source: 'graph',
              is_pinned: false,
              evidence_tier: 'high',
              relationship: { shared_entities: [], direct_relations: [relation('Margaret Ellis', 'supports', 'Drip'), relation('Rose Garden', 'related_to', 'Compost')] },
            },
          ],
        }),
      ),
    );
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language: 'ja' }))));
    renderApp('/sessions/s1', { locale: 'ja', messages: ja });
    const card = await screen.findByTestId('context-card', {}, { timeout: 10_000 });
    await waitFor(() => expect(card.textContent).toContain('Margaret Ellis 裏付ける Drip'));
    expect(card.textContent).toContain('Rose Garden 関連する Compost');
    // "Why this card" names the same two connections
    fireEvent.click(within(card).getByRole('button', { name: contextJa.session_context.why }));
    expect(within(card).getByTestId('card-why').textContent).toContain('Margaret Ellis 裏付ける Drip | Rose Garden 関連する Compost');
  }, 20_000);
});
