import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { builtOnOlder, refusal, written } from '../../test/conditionalWrite';
import { currentPath, renderApp } from '../../test/render';
import { holdPages } from '../../test/heldPages';
import { API, server } from '../../test/server';
import { editStateFrom, saveRequest, templateEditReducer } from './editState';

// the pages a template opens can be held, as their chunks loading hold them in the app
vi.mock('../notes', async (importOriginal) =>
  (await import('../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../notes')>(), 'NotePages'),
);
vi.mock('../insights', async (importOriginal) =>
  (await import('../../test/heldPages')).withHeldPage(await importOriginal<typeof import('../insights')>(), 'InsightDetailPage'),
);

const template = (patch: Record<string, unknown> = {}) => ({
  template_id: 't1',
  name: 'Weekly <b>review</b>',
  description: 'Look back',
  sections: [
    { id: 's1', title: 'Wins <img src=x onerror=alert(1)>', prompt: 'What went well?' },
    { id: 's2', title: 'Next', prompt: '' },
  ],
  default_prompt: null,
  locale: 'en',
  is_system: false,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  ...patch,
});

const project = {
  project_id: 'p1',
  vault_id: 'v1',
  name: 'Garden',
  description: null,
  color: null,
  icon: null,
  sort_order: 0,
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  deleted_at: null,
  archived_at: null,
};

function setup(stored = template(), { list = 'ok' as 'ok' | 'empty' | 'error' } = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen: { notes: unknown[]; insights: unknown[]; created: unknown[] } = { notes: [], insights: [], created: [] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [project] })),
    http.get(`${API}/templates`, () =>
      list === 'error'
        ? HttpResponse.json({ error: 'down' }, { status: 500 })
        : HttpResponse.json({ items: list === 'empty' ? [] : [stored], total: list === 'empty' ? 0 : 1 }),
    ),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({ error: 'not here yet' }, { status: 404 })),
    http.get(`${API}/templates/:id`, ({ params }) =>
      params.id === stored.template_id ? HttpResponse.json(stored) : HttpResponse.json({ error: 'Template not found' }, { status: 404 }),
    ),
    http.post(`${API}/notes`, async ({ request }) => {
      seen.notes.push(await request.json());
      return HttpResponse.json({ note_id: 'n1', title: 'x', body: '', tags: [] }, { status: 201 });
    }),
    http.post(`${API}/insights`, async ({ request }) => {
      seen.insights.push(await request.json());
      return HttpResponse.json({ doc_id: 'i1', title: 'New decision' }, { status: 201 });
    }),
    http.post(`${API}/templates`, async ({ request }) => {
      seen.created.push(await request.json());
      return HttpResponse.json({ ...stored, template_id: 't2', is_system: false }, { status: 201 });
    }),
  );
  return seen;
}

afterEach(() => vi.useRealTimers());

describe('template pages', () => {
  it.each([
    { list: 'error' as const, title: "Couldn't load templates", level: 2 },
    { list: 'empty' as const, title: 'No templates available', level: 2 },
  ])('the gallery, $list: "$title" with "Create a note instead"', async ({ list, title, level }) => {
    setup(template(), { list });
    renderApp('/templates');
    expect(await screen.findByRole('heading', { level, name: title })).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Create a note instead' })).toHaveAttribute('href', '/notes/new?returnTo=%2Ftemplates');
  });

  it('a gallery card, named by all it shows, opens the template with the gallery as its way back', async () => {
    setup();
    renderApp('/templates');
    const card = await screen.findByRole('link', { name: /^Weekly <b>review<\/b>\s*Look back\s*Use template$/ });
    expect(card).toHaveAttribute('href', '/templates/t1?returnTo=%2Ftemplates');
  });

  it('a note made in a project scope belongs to that project', async () => {
    localStorage.setItem('lumeth-scope', JSON.stringify({ scopeMode: 'project', projectId: 'p1', projectIds: [] }));
    const seen = setup();
    const { router } = renderApp('/templates/t1');
    await userEvent.click(await screen.findByRole('button', { name: 'Use this template' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
    expect(seen.notes).toEqual([expect.objectContaining({ project_id: 'p1' })]);
  });

  it('"Use this template" makes a note whose headings keep markup literal, then opens it', async () => {
    const seen = setup();
    const { router } = renderApp('/templates/t1?returnTo=%2Ftemplates');
    await userEvent.click(await screen.findByRole('button', { name: 'Use this template' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n1'));
    expect(seen.notes).toEqual([
      {
        title: 'Weekly <b>review</b>',
        body: '<h2>Wins &lt;img src=x onerror=alert(1)&gt;</h2><p>What went well?</p><h2>Next</h2><p></p>',
        project_id: null,
      },
    ]);
    expect(router.state.location.search).toBe(`?returnTo=${encodeURIComponent('/templates/t1?returnTo=%2Ftemplates')}`);
  });

  it('the decision record makes a draft insight, not a note, whose body holds its sections', async () => {
    const sections = [
      { id: 'context', title: 'Context', prompt: 'What is the situation?' },
      { id: 'options', title: 'Options', prompt: '' },
    ];
    const seen = setup(template({ template_id: 'decision-record', name: 'Decision record', is_system: true, sections }));
    const { router } = renderApp('/templates/decision-record');
    await userEvent.click(await screen.findByRole('button', { name: 'Use this template' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/insights/i1'));
    expect(seen.notes).toEqual([]);
    expect(seen.insights).toEqual([
      { title: 'New decision', body: '## Context\n\nWhat is the situation?\n\n## Options', status: 'draft', origin: 'manual', project_id: null },
    ]);
  });

  // The button stays busy from the press until the page has moved: a second Enter or Space
  // while the new page loads makes nothing, and the new page opens on top of the template page.
  it.each([
    { made: 'a note', stored: template(), opens: '/notes/n1', sent: 'notes' as const },
    { made: 'a decision', stored: template({ template_id: 'decision-record', name: 'Decision record', is_system: true }), opens: '/insights/i1', sent: 'insights' as const },
  ])('"Use this template" pressed again while $made opens makes nothing more; Back then returns to the template page', async ({ stored, opens, sent }) => {
    const seen = setup(stored);
    // the page opened reads what was made
    server.use(
      http.get(`${API}/notes/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/insights/:id`, () => HttpResponse.json({ detail: 'not here' }, { status: 404 })),
    );
    const { router } = renderApp('/templates');
    await screen.findByRole('heading', { level: 1, name: 'Templates' });
    act(() => void router.navigate(`/templates/${stored.template_id}?returnTo=%2Ftemplates`));
    const use = await screen.findByRole('button', { name: 'Use this template' });
    const release = holdPages();
    try {
      use.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe(opens));
      // the template page is still on screen, its button pressed once more
      expect(use).toHaveFocus();
      await userEvent.keyboard('{Enter} ');
      await userEvent.keyboard('{Enter}');
      expect(seen[sent]).toHaveLength(1);
      expect(use).toHaveAttribute('aria-disabled', 'true');
      expect(router.state.historyAction).toBe('PUSH');
    } finally {
      release();
    }
    await waitFor(() => expect(screen.queryByRole('button', { name: /Use this template|Loading/ })).toBeNull());
    expect(seen[sent]).toHaveLength(1);
    act(() => void router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe(`/templates/${stored.template_id}?returnTo=%2Ftemplates`));
  });

  it('a system template offers a copy named "(Copy)" that opens with the same back target', async () => {
    const seen = setup(template({ is_system: true }));
    const { router } = renderApp('/templates/t1?returnTo=%2Flibrary');
    expect(await screen.findByText('System template')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Edit' })).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Make a copy to customize' }));
    await waitFor(() => expect(currentPath(router)).toBe('/templates/t2?returnTo=%2Flibrary'));
    expect(router.state.historyAction).toBe('PUSH');
    expect(seen.created).toEqual([
      expect.objectContaining({ name: 'Weekly <b>review</b> (Copy)', description: 'Look back', locale: 'en' }),
    ]);
  });

  it('an unknown template shows "Template not found" with the way back', async () => {
    setup();
    renderApp('/templates/nope/preview?returnTo=%2Flibrary');
    expect(await screen.findByRole('heading', { level: 1, name: 'Template not found' })).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Back to templates' })).toHaveAttribute('href', '/library');
  });

  it('the preview lists the sections with "No prompt defined" for an empty prompt', async () => {
    setup();
    renderApp('/templates/t1/preview');
    expect(await screen.findByRole('heading', { level: 1, name: 'Weekly <b>review</b> - Preview' })).toBeInTheDocument();
    const list = screen.getByTestId('template-preview');
    expect(within(list).getByRole('heading', { name: 'Wins <img src=x onerror=alert(1)>' })).toBeInTheDocument();
    expect(within(list).getByText('No prompt defined')).toBeInTheDocument();
  });

  it('edit mode: a deleted section comes back in place with "Undo", and the undo is gone after three seconds', async () => {
    setup();
    renderApp('/templates/t1');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    vi.useFakeTimers();
    const press = (button: HTMLElement) => {
      button.focus();
      fireEvent.click(button);
    };
    press(screen.getByRole('button', { name: 'Delete section "Wins <img src=x onerror=alert(1)>"' }));
    expect(screen.getAllByTestId('edit-section')).toHaveLength(1);
    // the focus of the deleted section's button goes to the section now at its place
    expect(screen.getAllByTestId('edit-section')[0]).toHaveFocus();
    press(within(screen.getByTestId('section-undo')).getByRole('button', { name: 'Undo' }));
    const titles = screen.getAllByLabelText('Section title').map((input) => (input as HTMLInputElement).value);
    expect(titles).toEqual(['Wins <img src=x onerror=alert(1)>', 'Next']);
    // and "Undo", gone with its bar, gives it to the section it brought back
    expect(screen.getAllByTestId('edit-section')[0]).toHaveFocus();

    fireEvent.click(screen.getByRole('button', { name: 'Delete section "Next"' }));
    expect(screen.getByText('Section "Next" deleted')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(3000));
    expect(within(screen.getByTestId('section-undo')).queryByRole('button')).toBeNull();
  });
});

describe('saving an edited template', () => {
  it.each([
    ['stores it: the page moves without a question', 200],
    ['fails: the move asks, and the form keeps the words', 500],
  ])('a move while the save runs waits for it; a save that %s', async (_, status) => {
    const stored = template();
    setup(stored);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const sent: unknown[] = [];
    server.use(
      http.put(`${API}/templates/t1`, async ({ request }) => {
        sent.push(await request.json());
        await held;
        return status === 200 ? HttpResponse.json(stored) : HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'x' } }, { status });
      }),
    );
    const { router } = renderApp('/templates/t1');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    await userEvent.type(screen.getByLabelText(/Template name/), ' 2{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    act(() => void router.navigate('/templates'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    release();
    if (status === 200) {
      await waitFor(() => expect(currentPath(router)).toBe('/templates'));
      expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    } else {
      await screen.findByTestId('unsaved-changes');
      expect(currentPath(router)).toBe('/templates/t1');
      expect(screen.getByLabelText(/Template name/)).toHaveValue(`${template().name} 2`);
    }
  });

  it.each([
    { typed: '', name: 'nothing typed while the save runs: it leaves edit mode showing what was sent and stored' },
    { typed: ' and more', name: 'words typed while the save runs stay in the open form, unsaved, and the next save stores them' },
  ])('the fields take keys while the save runs; $name', async ({ typed }) => {
    const stored = template();
    setup(stored);
    const sent: Record<string, unknown>[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.put(`${API}/templates/t1`, async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>;
        sent.push(body);
        if (sent.length === 1) await held;
        if (builtOnOlder(stored, body)) return refusal(stored);
        Object.assign(stored, written(body), { updated_at: `2026-01-0${sent.length + 1}T00:00:00Z` });
        return HttpResponse.json(stored);
      }),
    );
    renderApp('/templates/t1');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    const name = screen.getByLabelText(/Template name/);
    await userEvent.clear(name);
    await userEvent.type(name, 'Weekly review{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    for (const button of ['Add section', 'Cancel', 'Reset', 'Delete section "Next"']) {
      expect(screen.getByRole('button', { name: button })).toBeDisabled();
    }
    if (typed) {
      await userEvent.type(name, typed);
      await userEvent.type(screen.getAllByLabelText('Section instructions')[1]!, 'Plan');
      expect(name).toHaveValue(`Weekly review${typed}`);
      expect(screen.getAllByLabelText('Section instructions')[1]).toHaveValue('Plan');
    }
    release();
    expect(sent).toEqual([expect.objectContaining({ name: 'Weekly review', sections: template().sections })]);
    if (!typed) {
      expect(await screen.findByRole('heading', { level: 1, name: 'Weekly review' })).toBeInTheDocument();
      return;
    }
    // the answer changes none of the words typed meanwhile; they are still to be saved
    await waitFor(() => expect(screen.getByRole('button', { name: 'Save changes' })).toBeEnabled());
    expect(screen.getByLabelText(/Template name/)).toHaveValue(`Weekly review${typed}`);
    expect(screen.getAllByLabelText('Section instructions')[1]).toHaveValue('Plan');
    expect(screen.queryByTestId('template-banner')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect(await screen.findByRole('heading', { level: 1, name: `Weekly review${typed}` })).toBeInTheDocument();
    // built on what the first save stored: the save that ran is no change made elsewhere
    expect(sent[1]).toEqual(
      expect.objectContaining({ name: `Weekly review${typed}`, sections: [template().sections[0], { ...template().sections[1], prompt: 'Plan' }], base: expect.objectContaining({ name: 'Weekly review' }) }),
    );
    expect(screen.queryByTestId('stored-change')).toBeNull();
  });

  it('once saved, the page shows what was stored before the template is read again, and "Edit" starts from it', async () => {
    const stored = template();
    setup(stored);
    const sent: Record<string, unknown>[] = [];
    server.use(
      http.put(`${API}/templates/t1`, async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>;
        sent.push(body);
        return HttpResponse.json({ ...stored, ...written(body), updated_at: `2026-01-0${sent.length + 1}T00:00:00Z` });
      }),
    );
    renderApp('/templates/t1');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    // from now on the reads of the template answer nothing: only the save's answer says what is stored
    server.use(
      http.get(`${API}/templates/t1`, () => new Promise<never>(() => undefined)),
      http.get(`${API}/templates`, () => new Promise<never>(() => undefined)),
    );
    const name = screen.getByLabelText(/Template name/);
    await userEvent.clear(name);
    await userEvent.type(name, '庭の Weekly review{Enter}');
    expect(await screen.findByRole('heading', { level: 1, name: '庭の Weekly review' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Edit' }));
    expect(screen.getByLabelText(/Template name/)).toHaveValue('庭の Weekly review');
    await userEvent.type(screen.getByLabelText(/Template name/), ' 2{Enter}');
    await waitFor(() => expect(sent).toHaveLength(2));
    expect(sent[1]).toEqual(expect.objectContaining({ name: '庭の Weekly review 2', base: expect.objectContaining({ name: '庭の Weekly review' }) }));
  });

  describe('the template changed elsewhere', () => {
    const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));
    const elsewhere = (stored: ReturnType<typeof template>) => Object.assign(stored, { name: 'Renamed elsewhere', updated_at: '2026-02-01T00:00:00Z' });
    const puts = (stored: ReturnType<typeof template>) => {
      const sent: Record<string, unknown>[] = [];
      server.use(
        http.put(`${API}/templates/t1`, async ({ request }) => {
          const body = (await request.json()) as Record<string, unknown>;
          sent.push(body);
          if (builtOnOlder(stored, body)) return refusal(stored);
          return HttpResponse.json(Object.assign(stored, written(body), { updated_at: '2026-03-01T00:00:00Z' }));
        }),
      );
      return sent;
    };

    it('opened again, the page shows the stored template and its form starts from it', async () => {
      const stored = template();
      setup(stored);
      const sent = puts(stored);
      const { router } = renderApp('/templates/t1');
      await screen.findByRole('heading', { level: 1, name: stored.name });
      await act(() => router.navigate('/templates'));
      await screen.findByRole('heading', { level: 1, name: 'Templates' });
      elsewhere(stored);
      await act(() => router.navigate('/templates/t1'));
      expect(await screen.findByRole('heading', { level: 1, name: 'Renamed elsewhere' })).toBeInTheDocument();
      await userEvent.click(screen.getByRole('button', { name: 'Edit' }));
      await userEvent.type(screen.getByLabelText(/Template name/), ' 2{Enter}');
      await waitFor(() => expect(sent).toEqual([expect.objectContaining({ name: 'Renamed elsewhere 2' })]));
    });

    it('while the form is open with nothing typed, it takes the stored template as the window comes back into focus', async () => {
      const stored = template();
      setup(stored);
      renderApp('/templates/t1');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
      elsewhere(stored);
      windowFocus();
      await waitFor(() => expect(screen.getByLabelText(/Template name/)).toHaveValue('Renamed elsewhere'));
      expect(screen.queryByTestId('stored-change')).toBeNull();
    });

    it('over words typed in the form, the words stay and the form says so; "Save my version" stores them', async () => {
      const stored = template();
      setup(stored);
      const sent = puts(stored);
      renderApp('/templates/t1');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
      await userEvent.type(screen.getAllByLabelText('Section instructions')[1]!, 'Plan');
      elsewhere(stored);
      windowFocus();
      const notice = await screen.findByTestId('stored-change');
      expect(screen.getByLabelText(/Template name/)).toHaveValue(template().name);
      expect(screen.getAllByLabelText('Section instructions')[1]).toHaveValue('Plan');
      await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
      expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Renamed elsewhere');
      await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
      // built on the template stored elsewhere, which the person's words replace
      await waitFor(() =>
        expect(sent).toEqual([
          expect.objectContaining({ name: template().name, sections: [template().sections[0], { ...template().sections[1], prompt: 'Plan' }], base: expect.objectContaining({ name: 'Renamed elsewhere' }) }),
        ]),
      );
      expect(await screen.findByRole('heading', { level: 1, name: template().name })).toBeInTheDocument();
    });
  });

  it.each([
    { leaves: 'a save from the keyboard', leave: () => userEvent.type(screen.getByLabelText(/Template name/), ' 2{Enter}') },
    { leaves: 'Cancel', leave: () => userEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
  ])('$leaves gives the focus back to "Edit"', async ({ leave }) => {
    const stored = template();
    setup(stored);
    server.use(http.put(`${API}/templates/t1`, async ({ request }) => HttpResponse.json(Object.assign(stored, await request.json()))));
    renderApp('/templates/t1');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    await leave();
    await waitFor(() => expect(screen.queryByTestId('template-edit')).toBeNull());
    await waitFor(() => expect(screen.getByRole('button', { name: 'Edit' })).toHaveFocus());
  });
  // The save is refused, and the person moves away by a sidebar link or by Back (with the focus
  // on Save): "Stay" gives the focus back to the field last written in; with that one gone (its
  // section deleted), to the first field with words.
  const field = (label: string) => (label === 'Template name' ? screen.getByLabelText(/Template name/) : screen.getAllByLabelText(label)[0]!);
  it.each([
    { typed: ['Template name', 'Section instructions'], ask: 'link', focused: 'Section instructions' },
    { typed: ['Section title', 'Description'], ask: 'Back', focused: 'Description' },
    { typed: ['Description', 'Section title'], ask: 'link', deleted: true, focused: 'Template name' },
  ])('"Stay" after a refused save and a move by $ask focuses $focused', async ({ typed, ask, deleted, focused }) => {
    setup();
    server.use(http.put(`${API}/templates/t1`, () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'x' } }, { status: 500 })));
    const { router } = renderApp('/templates');
    act(() => void router.navigate('/templates/t1'));
    await userEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    for (const label of typed) await userEvent.type(field(label), ' more');
    if (deleted) await userEvent.click(screen.getByRole('button', { name: /^Delete section "Wins/ }));
    await userEvent.click(screen.getByTestId('save-template'));
    await within(screen.getByTestId('template-edit')).findByText('Failed to save template');
    if (ask === 'Back') {
      expect(screen.getByTestId('save-template')).toHaveFocus();
      await act(async () => {
        await router.navigate(-1);
      });
    } else await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/templates/t1');
    const shown = field(focused);
    await waitFor(() => expect(shown).toHaveFocus());
    const before = (shown as HTMLInputElement).value;
    await userEvent.keyboard('s');
    expect(shown).toHaveValue(`${before}s`);
  });
});

describe('template edit state', () => {
  const stored = template();
  const start = editStateFrom(stored as never);
  it.each([
    { name: 'a blank name gives no request', state: { ...start, name: '  ' }, request: null },
    {
      name: 'trimmed texts, blanks as null',
      state: { ...start, name: ' Plan ', description: '  ', defaultPrompt: ' Be brief ' },
      request: { name: 'Plan', description: null, sections: stored.sections, default_prompt: 'Be brief' },
    },
  ])('$name', ({ state, request }) => {
    expect(saveRequest(state)).toEqual(request);
  });

  it('moves keep the ends, a second delete replaces the first undo, and a reload clears the dirty mark', () => {
    let state = templateEditReducer(start, { type: 'move', index: 0, by: -1 });
    expect(state).toBe(start);
    state = templateEditReducer(state, { type: 'move', index: 0, by: 1 });
    expect(state.sections.map((s) => s.id)).toEqual(['s2', 's1']);
    state = templateEditReducer(state, { type: 'add', id: 's3', title: 'New section' });
    state = templateEditReducer(state, { type: 'delete', index: 0 });
    state = templateEditReducer(state, { type: 'delete', index: 1 });
    expect(state.lastDeleted?.section.id).toBe('s3');
    state = templateEditReducer(state, { type: 'undo' });
    expect(state.sections.map((s) => s.id)).toEqual(['s1', 's3']);
    expect(state.dirty).toBe(true);
    state = templateEditReducer(state, { type: 'load', template: stored as never });
    expect(state.dirty).toBe(false);
    expect(state.sections.map((s) => s.id)).toEqual(['s1', 's2']);
  });
});
