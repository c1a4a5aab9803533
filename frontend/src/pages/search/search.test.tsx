import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { delay, http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, user } from '../../test/fixtures';
import { holdPages } from '../../test/heldPages';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

// the pages a kept answer opens can be held, as their chunks loading hold them in the app
vi.mock('../notes', async (importOriginal) =>
  (await import('../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../notes')>(), 'NotePages'),
);
vi.mock('../insights', async (importOriginal) =>
  (await import('../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../insights')>(), 'InsightDetailPage'),
);

interface Reply {
  cards?: object[];
  answer?: string;
  searchStatus?: number;
  answerStatus?: number;
  delayMs?: number;
  /** Both replies wait for this. */
  held?: Promise<void>;
}

const card = (id: string, doc_type: string, extra: object = {}) => ({
  card_id: id,
  result_type: 'document',
  doc_id: id,
  doc_type,
  title: `Title ${id}`,
  snippet: `Snippet of ${id}`,
  score: 0.42,
  source: 'keyword',
  is_pinned: false,
  why: { fts: { matched_terms: ['soil'] } },
  ...extra,
});

/** Signs in and answers search and answer by query; answers what the page sent. */
function setup(replies: Record<string, Reply>, capabilities = { vector_search_available: false, embeddings_available: false }) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const sent = { notes: [] as Record<string, unknown>[], searches: [] as Record<string, unknown>[] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/system/capabilities`, () =>
      HttpResponse.json({ languages: [], providers: [], indexes: capabilities, features: {} }),
    ),
    http.get(`${API}/providers/readiness`, () => HttpResponse.json({ embeddings_ready: false })),
    http.get(`${API}/analytics/storage`, () => HttpResponse.json({ error: { message: 'Not found' } }, { status: 404 })),
    http.post(`${API}/retrieval/search`, async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>;
      sent.searches.push(body);
      const reply = replies[String(body.query)] ?? {};
      if (reply.delayMs) await delay(reply.delayMs);
      await reply.held;
      if (reply.searchStatus) return HttpResponse.json({ error: { message: 'boom' } }, { status: reply.searchStatus });
      return HttpResponse.json({ cards: reply.cards ?? [], query_id: 'q' });
    }),
    http.post(`${API}/retrieval/answer`, async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>;
      const reply = replies[String(body.query)] ?? {};
      if (reply.delayMs) await delay(reply.delayMs);
      await reply.held;
      if (reply.answerStatus || reply.answer === undefined) return HttpResponse.json({ error: { message: 'boom' } }, { status: reply.answerStatus ?? 503 });
      return HttpResponse.json({
        answer: reply.answer,
        citations: [{ doc_id: 'n1', doc_type: 'note', title: 'Soil notes', score: 1 }],
        query_id: 'q',
        confidence: 'medium',
        used_fallback: false,
      });
    }),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({ event_id: null, recorded: false })),
    http.post(`${API}/notes`, async ({ request }) => {
      sent.notes.push((await request.json()) as Record<string, unknown>);
      return HttpResponse.json({ note_id: 'saved-1', title: 'x', body: '', tags: [], note_type: 'standard' }, { status: 201 });
    }),
  );
  return sent;
}

/**
 * Every text the page shows from now on, including states that last only between two
 * renders: the texts of nodes as they are added and removed, and of text as it changes.
 */
function recordShownTexts() {
  const texts: string[] = [];
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData' && record.oldValue !== null) texts.push(record.oldValue);
      for (const node of [...record.addedNodes, ...record.removedNodes]) texts.push(node.textContent ?? '');
    }
    texts.push(document.body.textContent ?? '');
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
  return {
    shown: (text: string) => texts.some((seen) => seen.includes(text)),
    stop: () => observer.disconnect(),
  };
}

const cardTitles = () => screen.queryAllByTestId('search-card').map((el) => within(el).getAllByText(/^Title /)[0]?.textContent);

describe('search page', () => {
  it('applies only the answers of the newest query', async () => {
    setup({
      old: { cards: [card('old-1', 'note')], answer: 'Old answer', delayMs: 400 },
      new: { cards: [card('new-1', 'note')], answer: 'New answer' },
    });
    const { router } = renderApp('/search?q=old');
    await waitFor(() => expect(screen.getByText('Generating answer from your content...')).toBeInTheDocument());
    await act(async () => {
      await router.navigate('/search?q=new');
    });
    expect(await screen.findByText('New answer')).toBeInTheDocument();
    await act(async () => {
      await delay(600);
    });
    expect(cardTitles()).toEqual(['Title new-1']);
    expect(screen.queryByText('Old answer')).toBeNull();
  });

  it('sends both requests with the scope, limit 50 and 8, and writes the trimmed query into the address', async () => {
    const sent = setup({ soil: { cards: [card('n1', 'note')], answer: 'A' } });
    const { router } = renderApp('/search');
    const field = await screen.findByRole('searchbox', { name: 'Search across all content' });
    await userEvent.type(field, '  soil {Enter}');
    await waitFor(() => expect(currentPath(router)).toBe('/search?q=soil'));
    await screen.findByText('A');
    expect(sent.searches[0]).toMatchObject({ query: 'soil', limit: 50, include_memory: true, mode: 'default', filters: { scope_mode: 'all' } });
  });

  it('shows the answer and "No direct matches" when only the search failed', async () => {
    setup({ soil: { searchStatus: 400, answer: 'Only the answer' } });
    renderApp('/search?q=soil');
    expect(await screen.findByText('Only the answer')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'No direct matches' })).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'Request failed. Try again.' })).toBeNull();
  });

  it('shows the error panel when both failed, and its retry repeats both requests', async () => {
    const sent = setup({ soil: { searchStatus: 503, answerStatus: 503 } });
    renderApp('/search?q=soil');
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByRole('heading', { name: 'Request failed. Try again.' })).toBeInTheDocument();
    await userEvent.click(within(alert).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(sent.searches.length).toBe(2));
  });

  it('folds three kinds into two groups with "Expand +1"', async () => {
    setup({ soil: { cards: [card('n1', 'note'), card('w1', 'web'), card('i1', 'insight')], answer: 'A' } });
    renderApp('/search?q=soil');
    await screen.findByText('Title n1');
    expect(screen.getAllByTestId('search-group').map((el) => el.dataset.kind)).toEqual(['note', 'source']);
    await userEvent.click(screen.getByRole('button', { name: 'Expand +1' }));
    expect(screen.getAllByTestId('search-group').map((el) => el.dataset.kind)).toEqual(['note', 'source', 'insight']);
    expect(screen.getByRole('link', { name: /Title n1/ })).toHaveAttribute('href', '/notes/n1?returnTo=%2Fsearch%3Fq%3Dsoil');
  });

  it.each([
    { name: 'no result has a vector signal', cards: [card('n1', 'note')], banner: true },
    { name: 'a result has a vector signal', cards: [card('n1', 'note', { why: { vector: { similarity_score: 0 } } })], banner: false },
  ])('the vector banner when $name and vector search is unavailable', async ({ cards, banner }) => {
    setup({ soil: { cards, answer: 'A' } });
    renderApp('/search?q=soil');
    await screen.findByText('Title n1');
    await waitFor(() => expect(Boolean(screen.queryByText('Results are currently ranked by keyword matching.'))).toBe(banner));
  });

  it('keeps an answer as a note whose body is HTML and whose title is cut to 120 characters', async () => {
    const query = 'q'.repeat(200);
    const sent = setup({ [query]: { cards: [card('n1', 'note')], answer: 'Soil is **alive**.' } });
    const { router } = renderApp(`/search?q=${query}`);
    await screen.findByText('Soil is **alive**.');
    await userEvent.click(screen.getByRole('button', { name: 'Save as note' }));
    await waitFor(() => expect(currentPath(router)).toMatch(/^\/notes\/saved-1\?returnTo=/));
    const saved = sent.notes[0] as { title: string; body: string; tags: string[]; note_type: string };
    expect(Array.from(saved.title)).toHaveLength(120);
    expect(saved.body).toContain('<h1>Saved answer</h1>');
    expect(saved.body).toContain('<strong>alive</strong>');
    expect(saved.body).toContain('<a href="/notes/n1">Soil notes</a> · Notes');
    expect(saved.body).toContain('<h2>Confidence</h2>\n<p>Medium confidence</p>');
    expect(saved.tags).toEqual(['ai-answer', 'search']);
    expect(saved.note_type).toBe('standard');
  });

  it('keeps an answer as an insight whose title is the query cut to the 500 characters an insight title may have', async () => {
    // as long as a search may be: 1,100 characters, 2,000 bytes
    const query = `${'😀'.repeat(300)}${'a'.repeat(800)}`;
    setup({ [query]: { cards: [card('n1', 'note')], answer: 'Roots hold it.' } });
    const insights: Record<string, unknown>[] = [];
    server.use(
      http.post(`${API}/insights`, async ({ request }) => {
        insights.push((await request.json()) as Record<string, unknown>);
        return HttpResponse.json({ doc_id: 'ins-1', title: 'x' }, { status: 201 });
      }),
      http.get(`${API}/insights/:id`, () => HttpResponse.json({ error: { message: 'Not found' } }, { status: 404 })),
    );
    const { router } = renderApp(`/search?q=${encodeURIComponent(query)}`);
    await screen.findByText('Roots hold it.');
    await userEvent.click(screen.getByRole('button', { name: 'Save insight' }));
    await waitFor(() => expect(currentPath(router)).toMatch(/^\/insights\/ins-1\?returnTo=/));
    expect(insights[0]?.title).toBe(`${'😀'.repeat(300)}${'a'.repeat(200)}`);
  });

  // The pressed button stays busy from the press until the page has moved: a second Enter or
  // Space while the new page loads keeps nothing more, and that page opens on top of the search.
  it.each([
    { press: 'Save as note', opens: '/notes/saved-1' },
    { press: 'Save insight', opens: '/insights/ins-1' },
  ])('"$press" pressed again while what it kept opens keeps nothing more; Back then returns to the search', async ({ press, opens }) => {
    const sent = setup({ soil: { cards: [card('n1', 'note')], answer: 'Roots hold it.' } });
    const insights: unknown[] = [];
    server.use(
      http.post(`${API}/insights`, async ({ request }) => {
        insights.push(await request.json());
        return HttpResponse.json({ doc_id: 'ins-1', title: 'x' }, { status: 201 });
      }),
      http.get(`${API}/insights/:id`, () => HttpResponse.json({ error: { message: 'Not found' } }, { status: 404 })),
      http.get(`${API}/notes/:id`, () => HttpResponse.json({ error: { message: 'Not found' } }, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    );
    const { router } = renderApp('/inbox');
    act(() => void router.navigate('/search?q=soil'));
    await screen.findByText('Roots hold it.');
    const button = screen.getByRole('button', { name: press });
    const release = holdPages();
    try {
      button.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe(opens));
      await userEvent.keyboard('{Enter} ');
      await userEvent.keyboard('{Enter}');
      expect(sent.notes.length + insights.length).toBe(1);
      expect(router.state.historyAction).toBe('PUSH');
    } finally {
      release();
    }
    await waitFor(() => expect(screen.queryByRole('button', { name: press })).toBeNull());
    act(() => void router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/search?q=soil'));
  });

  it('arriving with a query shows "Searching..." until its results come, never "No results found"', async () => {
    setup({ soil: { cards: [card('n1', 'note')], answer: 'A' } });
    const record = recordShownTexts();
    renderApp('/search?q=soil');
    await screen.findByText('Title n1');
    record.stop();
    expect(record.shown('Searching...')).toBe(true);
    expect(record.shown('No results found')).toBe(false);
    expect(screen.getByTestId('search-status')).toHaveTextContent('1 results');
  });

  it("while a new query is answered, the previous query's results never show as its own", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    setup({ old: { cards: [card('old-1', 'note')], answer: 'Old answer' }, new: { cards: [card('new-1', 'note')], answer: 'New answer', held } });
    const { router } = renderApp('/search?q=old');
    await screen.findByText('Title old-1');
    const record = recordShownTexts();
    await act(async () => {
      await router.navigate('/search?q=new');
    });
    await waitFor(() => expect(screen.getByTestId('search-status')).toHaveTextContent('Searching...'));
    record.stop();
    expect(record.shown('Results for "new"')).toBe(false);
    release();
    expect(await screen.findByText('Title new-1')).toBeInTheDocument();
  });
});

describe('a search longer than the service runs', () => {
  const refusal = (message: string) => HttpResponse.json({ error: { code: 'BAD_REQUEST', message } }, { status: 400 });

  // typed or pasted: English at the character limit, Japanese at the byte limit (three bytes a character)
  it.each([
    { name: 'English, 2,001 characters', query: 'a'.repeat(2001), over: 1, shown: 'Too long to search: shorten it by 1 character.' },
    { name: 'Japanese, 667 characters', query: '日'.repeat(667), over: 1, shown: 'Too long to search: shorten it by 1 character.' },
    { name: 'English with accents, 1,010 characters', query: 'é'.repeat(1010), over: 10, shown: 'Too long to search: shorten it by 10 characters.' },
  ])('$name: the field says the limit before anything is sent, and Enter sends nothing', async ({ query, shown }) => {
    const sent = setup({});
    const { router } = renderApp('/search');
    const field = await screen.findByRole('searchbox', { name: 'Search across all content' });
    await userEvent.click(field);
    await userEvent.paste(query);
    const said = await screen.findByText(new RegExp(`^${shown.replace(/[.()]/g, '\\$&')}`));
    expect(said).toHaveTextContent('A search holds up to 2,000 characters');
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveAccessibleDescription(said.textContent ?? '');
    await userEvent.keyboard('{Enter}');
    expect(currentPath(router)).toBe('/search');
    expect(field).toHaveFocus();
    expect(sent.searches).toEqual([]);
    // one character less fits, and is searched
    await userEvent.keyboard('{Backspace}'.repeat(Array.from(query).length === 1010 ? 10 : 1));
    await waitFor(() => expect(field).not.toHaveAttribute('aria-invalid'));
    await userEvent.keyboard('{Enter}');
    await waitFor(() => expect(sent.searches).toHaveLength(1));
  });

  it('an address with a search too long sends nothing and says why at the field, in Japanese', async () => {
    const sent = setup({});
    renderApp(`/search?q=${encodeURIComponent('日'.repeat(700))}`, { locale: 'ja', messages: ja });
    expect(await screen.findByText(/^検索語が長すぎます。34文字短くしてください。/)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: ja.common.try_again })).toBeNull();
    expect(sent.searches).toEqual([]);
  });

  it.each([
    ['the character limit', 'Bad request: query exceeds maximum length of 2000 characters', 'Too long to search: shorten it.'],
    ['the byte limit', 'Bad request: Query text too long (max 2000 bytes)', 'Too long to search: shorten it.'],
    ['another reason', 'Bad request: Invalid retrieval mode: x', 'Invalid retrieval mode: x'],
  ])('a search the service refuses for %s says the reason, with no "Try again" that would fail again', async (_name, message, title) => {
    setup({});
    server.use(
      http.post(`${API}/retrieval/search`, () => refusal(message)),
      http.post(`${API}/retrieval/answer`, () => refusal(message)),
    );
    renderApp('/search?q=soil');
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByRole('heading', { name: title })).toBeInTheDocument();
    expect(within(alert).queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(screen.getByTestId('search-status')).toHaveTextContent(title);
  });
});
