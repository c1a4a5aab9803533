import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { builtOnOlder, refusal, written } from '../../test/conditionalWrite';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const insight = {
  doc_id: 'i1',
  title: 'Soil',
  body: 'Keep it **moist**.',
  tags: [],
  status: 'draft',
  origin: 'manual',
  source_session_ids: [],
  source_doc_ids: ['d1'],
  evidence_snippets: [],
  created_at: '2025-03-01T10:00:00Z',
  updated_at: '2025-03-01T10:00:00Z',
};

function setup() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen = { patches: [] as object[] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/insights/:id`, () => HttpResponse.json(insight)),
    http.patch(`${API}/insights/:id`, async ({ request }) => {
      seen.patches.push((await request.json()) as object);
      return HttpResponse.json(insight);
    }),
  );
  return seen;
}

describe('insight page', () => {
  it.each([
    ['nothing typed since: it moves without a question once the insight is stored', '', false],
    ['words typed since: it asks about those, and they stay', ' More.', true],
  ])('a move while a save runs waits for it; %s', async (_, more, asks) => {
    setup();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.patch(`${API}/insights/:id`, async ({ request }) => {
        const body = (await request.json()) as typeof insight;
        await held;
        return HttpResponse.json({ ...insight, ...body });
      }),
    );
    const { router } = renderApp('/insights/i1');
    const body = await screen.findByRole('textbox', { name: 'Insight body' });
    await userEvent.type(body, ' Water daily.');
    await userEvent.click(screen.getByRole('button', { name: 'Save insight' }));
    if (more) await userEvent.type(body, more);
    act(() => void router.navigate('/library'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    release();
    if (!asks) {
      await waitFor(() => expect(currentPath(router)).toBe('/library'));
      expect(screen.queryByTestId('unsaved-changes')).toBeNull();
      return;
    }
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/insights/i1');
    expect(screen.getByRole('textbox', { name: 'Insight body' })).toHaveValue('Keep it **moist**. Water daily. More.');
  });

  // The save is refused, and the person moves away by a sidebar link or by Back (with the focus
  // on "Save insight"): "Stay" gives the focus back to the field last written in.
  it.each([
    { typed: ['Insight title', 'Insight body'], ask: 'link' },
    { typed: ['Insight body', 'Insight title'], ask: 'Back' },
  ])('"Stay" after a refused save and a move by $ask focuses the field last written in ($typed.1)', async ({ typed, ask }) => {
    setup();
    let refused = 0;
    server.use(http.patch(`${API}/insights/:id`, () => (refused++, HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'x' } }, { status: 500 }))));
    const { router } = renderApp('/library');
    act(() => void router.navigate('/insights/i1'));
    for (const name of typed) await userEvent.type(await screen.findByRole('textbox', { name }), ' more');
    const save = screen.getByRole('button', { name: 'Save insight' });
    await userEvent.click(save);
    await waitFor(() => expect(refused).toBe(1));
    await waitFor(() => expect(save).toBeEnabled());
    if (ask === 'Back') {
      expect(save).toHaveFocus();
      await act(async () => {
        await router.navigate(-1);
      });
    } else await userEvent.click(screen.getByRole('link', { name: 'Sessions' }));
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/insights/i1');
    const last = screen.getByRole('textbox', { name: typed[1] });
    await waitFor(() => expect(last).toHaveFocus());
    const before = (last as HTMLInputElement).value;
    await userEvent.keyboard('s');
    expect(last).toHaveValue(`${before}s`);
  });

  it('an insight that comes shows as soon as its form takes it, never as a failure for a moment', async () => {
    setup();
    const shown: string[] = [];
    const watch = new MutationObserver(() => {
      for (const heading of document.querySelectorAll('h1')) shown.push(heading.textContent ?? '');
    });
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    try {
      renderApp('/insights/i1');
      await screen.findByRole('textbox', { name: 'Insight body' });
    } finally {
      watch.disconnect();
    }
    expect(shown).not.toContain("Couldn't load insight");
    expect(shown).toContain('Soil');
  });

  it('saves a blank title as the stored one, and lists no sessions as "None"', async () => {
    const seen = setup();
    renderApp('/insights/i1');
    const save = await screen.findByRole('button', { name: 'Save insight' });
    expect(save).toBeDisabled();
    expect(screen.getByText('None')).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Document 1' })).toHaveAttribute('href', '/sources/d1?returnTo=%2Finsights%2Fi1');
    expect(screen.getByRole('button', { name: 'Export' })).toBeDisabled();
    const title = screen.getByRole('textbox', { name: 'Insight title' });
    await userEvent.clear(title);
    await waitFor(() => expect(save).toBeEnabled());
    expect(screen.getByRole('navigation', { name: 'Breadcrumb' })).toHaveTextContent('Soil');
    await userEvent.click(save);
    await waitFor(() => expect(seen.patches).toEqual([{ title: 'Soil', body: 'Keep it **moist**.', status: 'draft', base: { title: 'Soil', body: 'Keep it **moist**.', status: 'draft' } }]));
  });

  it('shows the body as markdown as it is typed, without raw HTML', async () => {
    setup();
    renderApp('/insights/i1');
    const body = await screen.findByRole('textbox', { name: 'Insight body' });
    expect(screen.getByTestId('insight-preview').querySelector('strong')?.textContent).toBe('moist');
    await userEvent.clear(body);
    await userEvent.type(body, '<img src=x onerror=alert(1)>');
    await waitFor(() => expect(screen.getByTestId('insight-preview').textContent).not.toContain('moist'));
    expect(screen.getByTestId('insight-preview').querySelector('img')).toBeNull();
  });

  it.each([
    { name: 'nothing typed while the save runs: the form shows what was stored', typedWhileSaving: '', title: 'Soil care', body: 'Keep it **moist**. Water daily.', saveEnabled: false },
    { name: 'text typed while the save runs is kept', typedWhileSaving: ' Mulch too.', title: 'Soil care  ', body: 'Keep it **moist**. Water daily. Mulch too.', saveEnabled: true },
  ])('after a save, $name', async ({ typedWhileSaving, title, body, saveEnabled }) => {
    setup();
    let stored: Record<string, unknown> = insight;
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/insights/:id`, () => HttpResponse.json(stored)),
      http.patch(`${API}/insights/:id`, async ({ request }) => {
        const patch = (await request.json()) as Record<string, unknown>;
        await held;
        // the server trims the title; the tag tells the test the page has read the insight again
        stored = { ...stored, ...written(patch), title: String(patch.title).trim(), tags: ['saved'] };
        return HttpResponse.json(stored);
      }),
    );
    renderApp('/insights/i1');
    const titleField = await screen.findByRole('textbox', { name: 'Insight title' });
    const bodyField = screen.getByRole('textbox', { name: 'Insight body' });
    await userEvent.type(titleField, ' care  ');
    await userEvent.type(bodyField, ' Water daily.');
    await userEvent.click(screen.getByRole('button', { name: 'Save insight' }));
    await screen.findByRole('button', { name: 'Saving…' });
    if (typedWhileSaving) await userEvent.type(bodyField, typedWhileSaving);
    release();
    expect(await screen.findByText('#saved')).toBeInTheDocument();
    // with nothing left to save, the pressed button that kept the focus is disabled in place (aria-disabled)
    const save = screen.getByRole<HTMLButtonElement>('button', { name: 'Save insight' });
    await waitFor(() => expect(save.disabled || save.getAttribute('aria-disabled') === 'true').toBe(!saveEnabled));
    if (!typedWhileSaving) expect(save).toHaveFocus();
    expect(titleField).toHaveValue(title);
    expect(bodyField).toHaveValue(body);
  });
});

describe('insight page, the insight changed elsewhere', () => {
  /** The service of insight "i1", whose stored state the test changes as another writer would. */
  function service() {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    let stored: typeof insight = insight;
    const patches: Record<string, unknown>[] = [];
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/insights/:id`, ({ params }) => HttpResponse.json(params.id === 'i1' ? stored : { ...insight, doc_id: String(params.id), title: 'Other' })),
      http.patch(`${API}/insights/:id`, async ({ request }) => {
        const patch = (await request.json()) as Record<string, unknown>;
        patches.push(patch);
        if (builtOnOlder(stored, patch)) return refusal(stored);
        stored = { ...stored, ...written(patch), updated_at: `2025-03-0${patches.length + 2}T10:00:00Z` };
        return HttpResponse.json(stored);
      }),
    );
    return {
      patches,
      elsewhere: (body: string) => (stored = { ...stored, body, updated_at: '2025-03-02T10:00:00Z' }),
    };
  }
  const bodyField = () => screen.getByRole('textbox', { name: 'Insight body' });
  const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));

  it('opened again, the page shows the stored insight, not the copy of the last visit, and a save builds on it', async () => {
    const insightService = service();
    const { router } = renderApp('/insights/i1');
    expect(await screen.findByRole('textbox', { name: 'Insight body' })).toHaveValue('Keep it **moist**.');
    await act(() => router.navigate('/insights/i2'));
    await waitFor(() => expect(screen.getByRole('textbox', { name: 'Insight title' })).toHaveValue('Other'));
    insightService.elsewhere('Newer words.');
    await act(() => router.navigate('/insights/i1'));
    await waitFor(() => expect(bodyField()).toHaveValue('Newer words.'));
    await userEvent.type(bodyField(), ' Mine.');
    await userEvent.click(screen.getByRole('button', { name: 'Save insight' }));
    await waitFor(() => expect(insightService.patches).toEqual([{ title: 'Soil', body: 'Newer words. Mine.', status: 'draft', base: { title: 'Soil', body: 'Newer words.', status: 'draft' } }]));
  });

  it('with nothing unsaved, the page takes the stored insight as the window comes back into focus', async () => {
    const insightService = service();
    renderApp('/insights/i1');
    await screen.findByRole('textbox', { name: 'Insight body' });
    insightService.elsewhere('Newer words.');
    windowFocus();
    await waitFor(() => expect(bodyField()).toHaveValue('Newer words.'));
    expect(screen.queryByTestId('stored-change')).toBeNull();
    expect(screen.getByRole('button', { name: 'Save insight' })).toBeDisabled();
  });

  it('over unsaved words, the words stay and the page says so; "Save my version" stores them', async () => {
    const insightService = service();
    renderApp('/insights/i1');
    await userEvent.type(await screen.findByRole('textbox', { name: 'Insight body' }), ' Mine.');
    insightService.elsewhere('Newer words.');
    windowFocus();
    const notice = await screen.findByTestId('stored-change');
    expect(bodyField()).toHaveValue('Keep it **moist**. Mine.');
    await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Newer words.');
    await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
    // built on the insight stored elsewhere, which the person's words replace
    await waitFor(() => expect(insightService.patches).toEqual([{ title: 'Soil', body: 'Keep it **moist**. Mine.', status: 'draft', base: { title: 'Soil', body: 'Newer words.', status: 'draft' } }]));
    await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    expect(bodyField()).toHaveFocus();
    expect(bodyField()).toHaveValue('Keep it **moist**. Mine.');
  });
});
