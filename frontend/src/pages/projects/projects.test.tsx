import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { builtOnOlder, refusal, written } from '../../test/conditionalWrite';
import { currentPath, reloadAsks, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const project = (id: string, name: string, extra: object = {}) => ({
  project_id: id,
  vault_id: 'v',
  name,
  description: null,
  color: null,
  icon: null,
  sort_order: 0,
  created_at: '2025-03-01T10:00:00Z',
  updated_at: '2025-03-01T10:00:00Z',
  deleted_at: null,
  archived_at: null,
  ...extra,
});

function setup(items: object[]) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen = { notes: [] as string[], created: [] as object[] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items })),
    http.get(`${API}/projects/:id`, ({ params }) => HttpResponse.json(items.find((p) => (p as { project_id: string }).project_id === params.id))),
    http.get(`${API}/projects/:id/overview`, () =>
      HttpResponse.json({ note_count: 2, source_count: 1, decision_count: 0, session_count: 0, output_count: 0 }),
    ),
    http.post(`${API}/projects`, async ({ request }) => {
      seen.created.push((await request.json()) as object);
      return HttpResponse.json(project('new', 'x'), { status: 201 });
    }),
    http.get(`${API}/notes`, ({ request }) => {
      seen.notes.push(new URL(request.url).search);
      return HttpResponse.json({ items: [], total: 0, limit: 50, offset: 0 });
    }),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
  );
  return seen;
}

describe('project pages', () => {
  it('sets the project scope before the library opens from "View" on Notes', async () => {
    const seen = setup([project('a', 'Alpha', { color: '#3b82f6', icon: 'A' }), project('b', 'Beta')]);
    const { router } = renderApp('/projects/a');
    await screen.findByRole('heading', { level: 1, name: /Alpha/ });
    expect(screen.getByTestId('project-mark')).toHaveStyle({ color: '#1a1a1a' });
    await userEvent.click(screen.getByRole('button', { name: 'View: Notes' }));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(JSON.parse(localStorage.getItem('lumeth-scope') ?? 'null')).toMatchObject({ scopeMode: 'project', projectId: 'a' });
    await waitFor(() => expect(seen.notes.at(-1)).toContain('scope_mode=project&project_id=a'));
  });

  it('refuses a blank name, then creates with the trimmed name and no empty members', async () => {
    const seen = setup([]);
    renderApp('/projects');
    const [open] = await screen.findAllByRole('button', { name: 'New project' });
    await userEvent.click(open!);
    const form = screen.getByTestId('project-form');
    await userEvent.click(within(form).getByRole('button', { name: 'New project' }));
    expect(await within(form).findByText('Enter a project name.')).toBeInTheDocument();
    expect(within(form).getByLabelText(/Project name/)).toHaveFocus();
    await userEvent.type(within(form).getByLabelText(/Project name/), '  Garden  ');
    await userEvent.click(within(form).getByRole('button', { name: 'New project' }));
    await waitFor(() => expect(seen.created).toEqual([{ name: 'Garden' }]));
  });

  it('ignores a server colour that is not "#rrggbb" and shows the icon as text', async () => {
    setup([project('a', 'Alpha', { color: 'red;background:url(x)', icon: '<b>A</b>' })]);
    renderApp('/projects/a');
    await screen.findByRole('heading', { level: 1, name: /Alpha/ });
    const mark = screen.getByTestId('project-mark');
    expect(mark.getAttribute('style')).toBeNull();
    expect(mark.textContent).toBe('<b>A</b>');
  });

  it.each([
    { form: 'edit', typed: false, name: 'nothing typed meanwhile: it closes on what was sent and stored' },
    { form: 'edit', typed: true, name: 'words typed meanwhile stay in the open form, unsaved, and its next press stores them' },
    { form: 'new', typed: false, name: 'nothing typed meanwhile: it closes, the project made' },
    { form: 'new', typed: true, name: 'words typed meanwhile stay in the open form, whose next press saves the project it made' },
  ])('a project form takes keys while it is sent ($form); $name', async ({ form: which, typed }) => {
    const stored = project('a', 'Alpha');
    const items = [stored];
    const seen = setup(items);
    const sent: { method: string; body: Record<string, unknown> }[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = async (method: string, request: Request, record: ReturnType<typeof project>) => {
      const body = (await request.json()) as Record<string, unknown>;
      sent.push({ method, body });
      if (sent.length === 1) await held;
      if (builtOnOlder(record, body)) return refusal(record);
      return HttpResponse.json(Object.assign(record, written(body), { updated_at: `2025-03-0${sent.length + 1}T10:00:00Z` }), { status: method === 'POST' ? 201 : 200 });
    };
    const made = project('new', '');
    server.use(
      http.put(`${API}/projects/:id`, ({ request, params }) => answer('PUT', request, params.id === 'new' ? made : stored)),
      http.post(`${API}/projects`, ({ request }) => (items.push(made), answer('POST', request, made))),
    );
    renderApp('/projects');
    if (which === 'edit') await userEvent.click(await screen.findByRole('button', { name: 'Edit: Alpha' }));
    else await userEvent.click((await screen.findAllByRole('button', { name: 'New project' }))[0]!);
    const form = screen.getByTestId('project-form');
    const nameField = within(form).getByLabelText(/Project name/);
    await userEvent.type(nameField, which === 'edit' ? ' garden{Enter}' : 'Alpha garden{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    // Escape does not close a form that is being sent
    await userEvent.keyboard('{Escape}');
    expect(screen.getByTestId('project-form')).toBe(form);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    if (typed) {
      await userEvent.type(nameField, ' and more');
      await userEvent.type(within(form).getByLabelText('Description'), 'Roses');
      expect(nameField).toHaveValue('Alpha garden and more');
      expect(within(form).getByLabelText('Description')).toHaveValue('Roses');
    }
    release();
    // an edit builds on the project as read
    const read = { name: 'Alpha', description: null, color: null, icon: null };
    expect(sent[0]).toEqual({ method: which === 'edit' ? 'PUT' : 'POST', body: which === 'edit' ? { name: 'Alpha garden', description: '', color: '', icon: '', base: read } : { name: 'Alpha garden' } });
    if (!typed) {
      expect(await screen.findByRole('link', { name: 'Alpha garden' })).toBeInTheDocument();
      expect(screen.queryByTestId('project-form')).toBeNull();
      return;
    }
    // the answer changes none of the words typed meanwhile
    await waitFor(() => expect(within(form).getByRole('button', { name: 'Save' })).toBeEnabled());
    expect(screen.getByTestId('project-form')).toBe(form);
    expect(nameField).toHaveValue('Alpha garden and more');
    expect(within(form).getByLabelText('Description')).toHaveValue('Roses');
    expect(reloadAsks()).toBe(true);
    await userEvent.click(within(form).getByRole('button', { name: 'Save' }));
    expect(await screen.findByRole('link', { name: 'Alpha garden and more' })).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByTestId('project-form')).toBeNull());
    // the next press builds on what the first stored: the save that ran is no change made elsewhere
    const first = which === 'edit' ? { name: 'Alpha garden', description: '', color: '', icon: '' } : { name: 'Alpha garden', description: null, color: null, icon: null };
    expect(sent[1]).toEqual({ method: 'PUT', body: { name: 'Alpha garden and more', description: 'Roses', color: '', icon: '', base: first } });
    expect(screen.queryByTestId('stored-change')).toBeNull();
    expect(seen.created).toEqual([]);
  });

  describe('a project changed elsewhere', () => {
    const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));
    const service = () => {
      const stored = project('a', 'Alpha');
      setup([stored]);
      const sent: Record<string, unknown>[] = [];
      server.use(
        http.put(`${API}/projects/a`, async ({ request }) => {
          const body = (await request.json()) as Record<string, unknown>;
          sent.push(body);
          if (builtOnOlder(stored, body)) return refusal(stored);
          return HttpResponse.json(Object.assign(stored, written(body), { updated_at: '2025-03-09T10:00:00Z' }));
        }),
      );
      return { sent, elsewhere: () => Object.assign(stored, { name: 'Renamed elsewhere', updated_at: '2025-03-02T10:00:00Z' }) };
    };

    it('opened again, the list shows the stored project and its edit form starts from it', async () => {
      const { sent, elsewhere } = service();
      const { router } = renderApp('/projects');
      await screen.findByRole('button', { name: 'Edit: Alpha' });
      await act(() => router.navigate('/projects/a'));
      await screen.findByRole('heading', { level: 1, name: /Alpha/ });
      elsewhere();
      await act(() => router.navigate('/projects'));
      await userEvent.click(await screen.findByRole('button', { name: 'Edit: Renamed elsewhere' }));
      await userEvent.type(within(screen.getByTestId('project-form')).getByLabelText(/Project name/), ' 2{Enter}');
      await waitFor(() => expect(sent).toEqual([expect.objectContaining({ name: 'Renamed elsewhere 2' })]));
    });

    it('once saved, the list shows what was stored before it is read again, and "Edit" starts from it', async () => {
      const { sent } = service();
      renderApp('/projects');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit: Alpha' }));
      // from now on the reads of the projects answer nothing: only the save's answer says what is stored
      server.use(
        http.get(`${API}/projects`, () => new Promise<never>(() => undefined)),
        http.get(`${API}/projects/:id`, () => new Promise<never>(() => undefined)),
      );
      const name = within(screen.getByTestId('project-form')).getByLabelText(/Project name/);
      await userEvent.clear(name);
      await userEvent.type(name, '庭の Alpha{Enter}');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit: 庭の Alpha' }));
      expect(within(screen.getByTestId('project-form')).getByLabelText(/Project name/)).toHaveValue('庭の Alpha');
      await userEvent.type(within(screen.getByTestId('project-form')).getByLabelText(/Project name/), ' 2{Enter}');
      await waitFor(() => expect(sent).toHaveLength(2));
      expect(sent[1]).toEqual(expect.objectContaining({ name: '庭の Alpha 2' }));
    });

    it('the edit form open with nothing typed takes the stored project as the window comes back into focus', async () => {
      const { elsewhere } = service();
      renderApp('/projects');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit: Alpha' }));
      elsewhere();
      windowFocus();
      await waitFor(() => expect(within(screen.getByTestId('project-form')).getByLabelText(/Project name/)).toHaveValue('Renamed elsewhere'));
      expect(screen.queryByTestId('stored-change')).toBeNull();
      expect(reloadAsks()).toBe(false);
    });

    it('over words typed in the edit form, the words stay and the form says so; "Save my version" stores them', async () => {
      const { sent, elsewhere } = service();
      renderApp('/projects');
      await userEvent.click(await screen.findByRole('button', { name: 'Edit: Alpha' }));
      const form = screen.getByTestId('project-form');
      await userEvent.type(within(form).getByLabelText('Description'), 'Roses');
      elsewhere();
      windowFocus();
      const notice = await within(form).findByTestId('stored-change');
      expect(within(form).getByLabelText(/Project name/)).toHaveValue('Alpha');
      expect(within(form).getByLabelText('Description')).toHaveValue('Roses');
      await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
      expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Renamed elsewhere');
      await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
      // built on the project stored elsewhere, which the person's words replace
      await waitFor(() => expect(sent).toEqual([{ name: 'Alpha', description: 'Roses', color: '', icon: '', base: { name: 'Renamed elsewhere', description: null, color: null, icon: null } }]));
      expect(await screen.findByRole('link', { name: 'Alpha' })).toBeInTheDocument();
    });
  });

  it('a move while the new project is created waits for it and goes without a question', async () => {
    const seen = setup([project('a', 'Alpha')]);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/projects`, async ({ request }) => {
        seen.created.push((await request.json()) as object);
        await held;
        return HttpResponse.json(project('new', 'Garden'), { status: 201 });
      }),
    );
    const { router } = renderApp('/projects');
    await userEvent.click(await screen.findByRole('button', { name: 'New project' }));
    await userEvent.type(within(screen.getByTestId('project-form')).getByLabelText(/Project name/), 'Garden{Enter}');
    await waitFor(() => expect(seen.created).toHaveLength(1));
    act(() => void router.navigate('/library'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  // The form's words leave the guard in the update that closes it: the move held while the form
  // is sent goes on once the project is stored, with no question at any moment.
  it.each([
    { form: 'the new-project form', opener: 'New project', stored: true },
    { form: 'an edit form', opener: 'Edit: Alpha', stored: true },
    { form: 'the new-project form', opener: 'New project', stored: false },
    { form: 'an edit form', opener: 'Edit: Alpha', stored: false },
  ])('a sidebar link pressed while $form is sent (stored: $stored) asks only when the save fails', async ({ opener, stored }) => {
    setup([project('a', 'Alpha')]);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const sent: unknown[] = [];
    const answer = async ({ request }: { request: Request }) => {
      sent.push(await request.json());
      await held;
      return stored ? HttpResponse.json(project('a', 'Garden'), { status: 201 }) : HttpResponse.json({ detail: 'down' }, { status: 500 });
    };
    server.use(http.post(`${API}/projects`, answer), http.put(`${API}/projects/a`, answer));
    const { router } = renderApp('/projects');
    await userEvent.click((await screen.findAllByRole('button', { name: opener }))[0]!);
    const form = screen.getByTestId('project-form');
    await userEvent.clear(within(form).getByLabelText(/Project name/));
    await userEvent.type(within(form).getByLabelText(/Project name/), 'Garden{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    let asked = false;
    const watch = new MutationObserver(() => (asked ||= screen.queryByRole('alertdialog', { name: 'Unsaved changes' }) !== null));
    watch.observe(document.body, { childList: true, subtree: true });
    await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    release();
    if (stored) {
      await waitFor(() => expect(currentPath(router)).toBe('/library'));
      expect(asked).toBe(false);
    } else {
      await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
      expect(currentPath(router)).toBe('/projects');
      expect(within(screen.getByTestId('project-form')).getByLabelText(/Project name/)).toHaveValue('Garden');
    }
    watch.disconnect();
    expect(sent).toHaveLength(1);
  });

  it.each([
    ['the new-project form', 'New project'],
    ['an edit form', 'Edit: Alpha'],
  ])('leaving the page with edits in %s asks first; once closed it does not', async (_name, opener) => {
    setup([project('a', 'Alpha')]);
    const { router } = renderApp('/projects');
    const [open] = await screen.findAllByRole('button', { name: opener });
    await userEvent.click(open!);
    await userEvent.type(within(screen.getByTestId('project-form')).getByLabelText('Description'), 'Roses');
    await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    const question = await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/projects');
    expect(within(screen.getByTestId('project-form')).getByLabelText('Description')).toHaveValue('Roses');

    await userEvent.click(within(screen.getByTestId('project-form')).getByRole('button', { name: 'Cancel' }));
    await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
  });

  it.each([
    { form: 'an edit form', opener: 'Edit: Alpha', replacer: 'Edit: Beta', after: 'Beta' },
    { form: 'the new-project form', opener: 'New project', replacer: 'New project', after: null },
  ])('a press that would replace or close $form holding typed words asks first', async ({ opener, replacer, after }) => {
    setup([project('a', 'Alpha'), project('b', 'Beta')]);
    renderApp('/projects');
    const [open] = await screen.findAllByRole('button', { name: opener });
    await userEvent.click(open!);
    await userEvent.type(within(screen.getByTestId('project-form')).getByLabelText('Description'), 'Roses');
    const [replace] = screen.getAllByRole('button', { name: replacer });
    await userEvent.click(replace!);

    const question = await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    expect(within(screen.getByTestId('project-form')).getByLabelText('Description')).toHaveValue('Roses');

    await userEvent.click(screen.getAllByRole('button', { name: replacer })[0]!);
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    if (after) expect(within(screen.getByTestId('project-form')).getByLabelText(/Project name/)).toHaveValue(after);
    else expect(screen.queryByTestId('project-form')).toBeNull();
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });

  it.each([
    { form: 'an edit form', opener: 'Edit: Alpha' },
    { form: 'the new-project form', opener: 'New project' },
  ])('Escape in $form holding typed words asks first: "Stay" keeps the form and its words, "Leave" closes it', async ({ opener }) => {
    setup([project('a', 'Alpha')]);
    renderApp('/projects');
    await userEvent.click((await screen.findAllByRole('button', { name: opener }))[0]!);
    const description = within(screen.getByTestId('project-form')).getByLabelText('Description');
    await userEvent.type(description, 'Roses');
    await userEvent.keyboard('{Escape}');
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(within(screen.getByTestId('project-form')).getByLabelText('Description')).toHaveValue('Roses');

    await waitFor(() => expect(description).toHaveFocus());
    await userEvent.keyboard('{Escape}');
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(screen.queryByTestId('project-form')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getAllByRole('button', { name: new RegExp(`^${opener}`) })[0]));
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });

  // The card leaves the list it was in once the list has loaded again; the focus its button
  // held goes to the card now at its place, else the one before, else the list, and with the
  // list gone to the empty state's heading or the page's. The list loads again before the
  // dialog that asked first has closed, or (`late`) after it gave the focus back to its opener.
  it.each([
    { action: 'archiving the first of three', items: ['Alpha', 'Beta', 'Gamma'], press: 'Archive: Alpha', confirm: 'Archive', kind: 'card', to: 'Beta' },
    { action: 'archiving the last of three', items: ['Alpha', 'Beta', 'Gamma'], press: 'Archive: Gamma', confirm: 'Archive', kind: 'card', to: 'Beta' },
    { action: 'archiving the only one', items: ['Alpha'], press: 'Archive: Alpha', confirm: 'Archive', kind: 'heading', to: 'No projects yet' },
    { action: 'archiving the last of three, the list loading after the dialog closed', items: ['Alpha', 'Beta', 'Gamma'], press: 'Archive: Gamma', confirm: 'Archive', kind: 'card', to: 'Beta', late: true },
    { action: 'deleting the middle one of three', items: ['Alpha', 'Beta', 'Gamma'], press: 'Delete project: Beta', confirm: 'Delete project', kind: 'card', to: 'Gamma' },
    { action: 'unarchiving the first of two archived', items: ['Alpha', '~Beta', '~Gamma'], press: 'Unarchive: Beta', confirm: null, kind: 'card', to: 'Gamma' },
    { action: 'unarchiving the only archived one', items: ['Alpha', '~Beta'], press: 'Unarchive: Beta', confirm: null, kind: 'heading', to: 'Projects' },
  ])('$action moves the focus to the $kind $to', async ({ items, press, confirm, kind, to, late }) => {
    const stored = items.map((name) =>
      project(name.replace('~', '').toLowerCase(), name.replace('~', ''), name.startsWith('~') ? { archived_at: '2025-03-02T10:00:00Z' } : {}),
    );
    setup(stored);
    const find = (id: unknown) => stored.find((p) => p.project_id === id)!;
    let release = () => undefined as void;
    const held = late ? new Promise<void>((resolve) => (release = resolve)) : null;
    let changed = false;
    server.use(
      http.get(`${API}/projects`, async () => {
        if (changed && held) await held;
        return HttpResponse.json({ items: stored.filter((p) => !p.deleted_at) });
      }),
      http.post(`${API}/projects/:id/archive`, ({ params }) => {
        changed = true;
        Object.assign(find(params.id), { archived_at: '2025-03-02T10:00:00Z' });
        return HttpResponse.json({ success: true });
      }),
      http.post(`${API}/projects/:id/unarchive`, ({ params }) => {
        Object.assign(find(params.id), { archived_at: null });
        return HttpResponse.json({ success: true });
      }),
      http.delete(`${API}/projects/:id`, ({ params }) => {
        Object.assign(find(params.id), { deleted_at: '2025-03-02T10:00:00Z' });
        return HttpResponse.json({ success: true });
      }),
    );
    renderApp('/projects');
    if (items.some((name) => name.startsWith('~'))) await userEvent.click(await screen.findByRole('button', { name: /^Archived/ }));
    (await screen.findByRole('button', { name: press })).focus();
    await userEvent.keyboard('{Enter}');
    if (confirm) {
      const dialog = await screen.findByRole('alertdialog');
      within(dialog).getByRole('button', { name: confirm }).focus();
      await userEvent.keyboard('{Enter}');
    }
    if (late) {
      await waitFor(() => expect(screen.getByRole('button', { name: press })).toHaveFocus());
      release();
    }
    await waitFor(() => expect(screen.queryByRole('button', { name: press })).toBeNull());
    const target = () =>
      kind === 'card' ? screen.getByRole('link', { name: to }).closest('[data-testid="project-card"]') : screen.getByRole('heading', { name: to });
    await waitFor(() => expect(target()).toHaveFocus());
  });

  it('a clean edit form gives way to another project\'s Edit without a question', async () => {
    setup([project('a', 'Alpha'), project('b', 'Beta')]);
    renderApp('/projects');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Alpha' }));
    await userEvent.click(screen.getByRole('button', { name: 'Edit: Beta' }));
    expect(within(screen.getByTestId('project-form')).getByLabelText(/Project name/)).toHaveValue('Beta');
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    { closes: 'Cancel on an edit', opener: 'Edit: Alpha', close: () => userEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
    { closes: 'a saved edit', opener: 'Edit: Alpha', close: () => userEvent.type(screen.getByLabelText(/Project name/), ' garden{Enter}') },
    { closes: 'Cancel on a new project', opener: 'New project', close: () => userEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
    { closes: 'a created project', opener: 'New project', close: () => userEvent.type(screen.getByLabelText(/Project name/), 'Garden{Enter}') },
    { closes: 'Escape on an untouched edit', opener: 'Edit: Alpha', close: () => userEvent.keyboard('{Escape}') },
    { closes: 'Escape on an untouched new project', opener: 'New project', close: () => userEvent.keyboard('{Escape}') },
  ])('$closes gives the focus back to the button that opened the form', async ({ opener, close }) => {
    const alpha = project('a', 'Alpha');
    setup([alpha]);
    server.use(http.put(`${API}/projects/a`, async ({ request }) => HttpResponse.json(Object.assign(alpha, await request.json()))));
    renderApp('/projects');
    await userEvent.click((await screen.findAllByRole('button', { name: opener }))[0]!);
    expect(screen.getByLabelText(/Project name/)).toHaveFocus();
    await close();
    await waitFor(() => expect(screen.queryByTestId('project-form')).toBeNull());
    const name = new RegExp(`^${opener}`);
    await waitFor(() => expect(document.activeElement).toBe(screen.getAllByRole('button', { name })[0]));
  });

  // The save is refused, and the person moves away by a sidebar link or by Back (with the focus
  // on Save, where a press from the keyboard leaves it): "Stay" gives the focus back to the
  // field last written in, where one more key types on.
  it.each([
    { form: 'the new-project form', opener: 'New project', method: 'post', url: '/projects', typed: ['Name', 'Description'], ask: 'link' },
    { form: 'the new-project form', opener: 'New project', method: 'post', url: '/projects', typed: ['Description', 'Name'], ask: 'Back' },
    { form: 'an edit form', opener: 'Edit: Alpha', method: 'put', url: '/projects/a', typed: ['Description', 'Name'], ask: 'link' },
    { form: 'an edit form', opener: 'Edit: Alpha', method: 'put', url: '/projects/a', typed: ['Name', 'Description'], ask: 'Back' },
  ] as const)('"Stay" after a refused save of $form and a move by $ask focuses the field last written in ($typed.1)', async ({ opener, method, url, typed, ask }) => {
    setup([project('a', 'Alpha')]);
    server.use(http[method](`${API}${url}`, () => HttpResponse.json({ detail: 'down' }, { status: 500 })));
    const { router } = renderApp('/library');
    act(() => void router.navigate('/projects'));
    await userEvent.click((await screen.findAllByRole('button', { name: opener }))[0]!);
    const form = screen.getByTestId('project-form');
    const field = (label: string) => within(form).getByLabelText(label === 'Name' ? /Project name/ : label);
    for (const label of typed) await userEvent.type(field(label), ` ${label.toLowerCase()}`);
    await userEvent.click(within(form).getByTestId('project-submit'));
    await screen.findByText(method === 'post' ? /Couldn't create the project/ : /Couldn't save project changes/);
    if (ask === 'Back') {
      expect(within(form).getByTestId('project-submit')).toHaveFocus();
      await act(async () => {
        await router.navigate(-1);
      });
    } else await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/projects');
    const last = field(typed[1]);
    await waitFor(() => expect(last).toHaveFocus());
    const before = (last as HTMLInputElement).value;
    await userEvent.keyboard('s');
    expect(last).toHaveValue(`${before}s`);
  });
});
