import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import en from '../../i18n/messages/en.json';
import graph from '../../i18n/messages/graph/en.json';
import { mergeMessages } from '../../i18n/PageMessages';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderGuarded } from '../../test/render';
import { API, server } from '../../test/server';
import { EntityPanel } from './EntityPanel';

describe('entity panel', () => {
  // The name takes keys while the rename is stored: the words typed meanwhile stay in the field,
  // unsaved. A move meanwhile waits for the save, then asks about them; "Stay" gives the caret
  // back, and Enter stores them.
  it('renaming takes keys while the save runs; a move meanwhile waits for the save, then asks about the words typed since', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const stored = { entity_id: 'e1', canonical_name: 'Roses', entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '' };
    const sent: unknown[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/entities/e1`, () => HttpResponse.json(stored)),
      http.get(`${API}/entities/e1/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.put(`${API}/entities/e1`, async ({ request }) => {
        const body = (await request.json()) as { canonical_name: string };
        sent.push(body);
        if (sent.length === 1) await held;
        stored.canonical_name = body.canonical_name;
        return HttpResponse.json({ success: true });
      }),
    );
    const { router } = renderGuarded(
      <EntityPanel entityId="e1" hidden={false} here="/graph" onSelectEntity={() => undefined} onSelectRelation={() => undefined} onClose={() => undefined} onGone={() => undefined} />,
      { messages: mergeMessages(en, { graph }) },
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, ' in shade{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    await userEvent.type(name, ' and sun');
    expect(name).toHaveValue('Roses in shade and sun');
    expect(name).not.toHaveAttribute('readonly');
    act(() => void router.navigate('/elsewhere'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    release();

    const question = await screen.findByTestId('unsaved-changes');
    expect(currentPath(router)).not.toBe('/elsewhere');
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(name).toHaveFocus());
    expect(name).toHaveValue('Roses in shade and sun');
    await userEvent.keyboard('{Enter}');
    expect(await screen.findByRole('heading', { name: 'Roses in shade and sun' })).toBeInTheDocument();
    expect(sent).toEqual([{ canonical_name: 'Roses in shade' }, { canonical_name: 'Roses in shade and sun' }]);
  });

  // The rename is refused, and the person moves away (the focus on Save, where they pressed it):
  // "Stay" gives the focus back to the name's field, where one more key types on.
  it.each(['a move to another page', 'Back'])('"Stay" after a refused rename and %s focuses the name', async (ask) => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const stored = { entity_id: 'e1', canonical_name: 'Roses', entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '' };
    let refused = 0;
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/entities/e1`, () => HttpResponse.json(stored)),
      http.get(`${API}/entities/e1/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.put(`${API}/entities/e1`, () => (refused++, HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'x' } }, { status: 500 }))),
    );
    const { router } = renderGuarded(
      <EntityPanel entityId="e1" hidden={false} here="/graph" onSelectEntity={() => undefined} onSelectRelation={() => undefined} onClose={() => undefined} onGone={() => undefined} />,
      { messages: mergeMessages(en, { graph }), path: '/graph' },
    );
    act(() => void router.navigate('/graph?concept=e1'));
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, ' in shade');
    const save = screen.getByRole('button', { name: 'Save' });
    await userEvent.click(save);
    await waitFor(() => expect(refused).toBe(1));
    await waitFor(() => expect(save).toBeEnabled());
    expect(save).toHaveFocus();
    await act(async () => {
      await (ask === 'Back' ? router.navigate(-1) : router.navigate('/elsewhere'));
    });
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/graph?concept=e1');
    await waitFor(() => expect(name).toHaveFocus());
    await userEvent.keyboard('s');
    expect(name).toHaveValue('Roses in shades');
  });

  // After the name's editor closes, the focus is on the concept's name: one more Enter or Space
  // there opens nothing and sends nothing, where the focus on the page would reach nothing at all.
  it.each([
    ['Enter', ' in shade', 'Roses in shade', 1],
    ['Enter', 'の庭', 'Rosesの庭', 1],
    ['Save', ' in shade', 'Roses in shade', 1],
    ['Escape', ' in shade', 'Roses', 0],
    ['Cancel', 'の庭', 'Roses', 0],
  ])('the editor closed by %s after %j typed leaves the focus on the name (%s), where more keys change nothing', async (how, typed, shown, saves) => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const stored = { entity_id: 'e1', canonical_name: 'Roses', entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '' };
    const sent: unknown[] = [];
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/entities/e1`, () => HttpResponse.json(stored)),
      http.get(`${API}/entities/e1/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.put(`${API}/entities/e1`, async ({ request }) => {
        const body = (await request.json()) as { canonical_name: string };
        sent.push(body);
        stored.canonical_name = body.canonical_name;
        return HttpResponse.json({ success: true });
      }),
    );
    renderGuarded(
      <EntityPanel entityId="e1" hidden={false} here="/graph" onSelectEntity={() => undefined} onSelectRelation={() => undefined} onClose={() => undefined} onGone={() => undefined} />,
      { messages: mergeMessages(en, { graph }) },
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, typed);
    if (how === 'Enter' || how === 'Escape') await userEvent.keyboard(`{${how}}`);
    else await userEvent.click(screen.getByRole('button', { name: how }));
    const heading = await screen.findByRole('heading', { name: shown });
    await waitFor(() => expect(heading).toHaveFocus());
    await userEvent.keyboard('{Enter}{ }');
    expect(screen.queryByRole('textbox', { name: 'Name' })).toBeNull();
    expect(sent).toHaveLength(saves);
    expect(heading).toHaveFocus();
  });

  /**
   * The entity service as the panel meets it: a GET answers the entity with its revision; a
   * rename that names another revision than the stored one is refused with 409 and the entity
   * as stored now (`current`), and nothing is stored. `hold()` keeps the next reads unanswered.
   */
  function entityService(name: string) {
    const stored = { entity_id: 'e1', canonical_name: name, entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '', revision: 1 };
    const sent: unknown[] = [];
    let reads = 0;
    let held: Promise<void> | null = null;
    let release = () => undefined as void;
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/entities/e1`, async () => {
        reads += 1;
        if (held) await held;
        return HttpResponse.json({ ...stored });
      }),
      http.get(`${API}/entities/e1/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.put(`${API}/entities/e1`, async ({ request }) => {
        const body = (await request.json()) as { canonical_name?: string; expected_revision?: number };
        sent.push(body);
        if (body.expected_revision !== undefined && body.expected_revision !== stored.revision) {
          return HttpResponse.json(
            { error: { code: 'CONFLICT', message: `Conflict: Entity revision mismatch: expected ${body.expected_revision}, actual ${stored.revision}` }, current: { ...stored } },
            { status: 409 },
          );
        }
        stored.revision += 1;
        if (body.canonical_name !== undefined) stored.canonical_name = body.canonical_name;
        return HttpResponse.json({ success: true, revision: stored.revision });
      }),
    );
    return {
      stored,
      sent,
      reads: () => reads,
      /** Another window renames the concept; nothing on the panel reads it. */
      elsewhere: (other: string) => {
        stored.canonical_name = other;
        stored.revision += 1;
      },
      hold: () => {
        held = new Promise<void>((resolve) => (release = resolve));
      },
      release: () => {
        held = null;
        release();
      },
    };
  }

  const renderPanel = () =>
    renderGuarded(
      <EntityPanel entityId="e1" hidden={false} here="/graph" onSelectEntity={() => undefined} onSelectRelation={() => undefined} onClose={() => undefined} onGone={() => undefined} />,
      { messages: mergeMessages(en, { graph }) },
    );

  // The panel's first rename of the visit names the revision the panel read; renamed elsewhere
  // since, it is refused: the words stay, the notice shows the name the refusal answered (no read
  // is needed for it: the reads are held), and "Save my version" sends them on that revision.
  it.each([
    ['English', ' in shade', 'Tea roses'],
    ['Japanese', ' 日陰', '日陰のバラ'],
  ])('%s: the first rename builds on the revision read; renamed elsewhere it is refused, the words stay, and "Save my version" stores them', async (_, typed, other) => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const service = entityService('Roses');
    renderPanel();
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    service.elsewhere(other);
    service.hold();
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, `${typed}{Enter}`);
    const notice = await screen.findByTestId('stored-change');
    expect(service.stored.canonical_name).toBe(other);
    expect(name).toHaveValue(`Roses${typed}`);
    await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent(other);
    // Enter again while the panel says so stores nothing over the other name
    await userEvent.click(name);
    await userEvent.keyboard('{Enter}');
    expect(service.sent).toHaveLength(1);
    await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
    expect(await screen.findByRole('heading', { name: `Roses${typed}` })).toBeInTheDocument();
    expect(service.stored.canonical_name).toBe(`Roses${typed}`);
    expect(service.sent).toEqual([
      { canonical_name: `Roses${typed}`, expected_revision: 1 },
      { canonical_name: `Roses${typed}`, expected_revision: 2 },
    ]);
    service.release();
  });

  // A rename built on the entity as the panel's own last rename stored it names that revision;
  // the service refuses it when the entity was renamed elsewhere since.
  it('a rename after one renamed elsewhere is refused: the words stay, the panel shows the stored name, and "Save my version" stores them', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const service = entityService('Roses');
    renderPanel();
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Name' }), ' in shade{Enter}');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses in shade' }));
    // renamed elsewhere, the panel open: nothing reads it
    service.elsewhere('Tea roses');
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, ' 日陰{Enter}');
    const notice = await screen.findByTestId('stored-change');
    expect(service.stored.canonical_name).toBe('Tea roses');
    expect(name).toHaveValue('Roses in shade 日陰');
    await userEvent.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Tea roses');
    await userEvent.click(within(notice).getByRole('button', { name: 'Save my version' }));
    expect(await screen.findByRole('heading', { name: 'Roses in shade 日陰' })).toBeInTheDocument();
    expect(service.sent).toEqual([
      { canonical_name: 'Roses in shade', expected_revision: 1 },
      { canonical_name: 'Roses in shade 日陰', expected_revision: 2 },
      { canonical_name: 'Roses in shade 日陰', expected_revision: 3 },
    ]);
  });

  // The heading names the concept as the rename stored it as soon as the rename answers, with
  // the read that follows it still on its way.
  it.each([' in shade', 'の庭'])('after an Enter rename (%j) the heading shows the new name before the entity is read again', async (typed) => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const service = entityService('Roses');
    renderPanel();
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    service.hold();
    const reads = service.reads();
    await userEvent.type(screen.getByRole('textbox', { name: 'Name' }), `${typed}{Enter}`);
    const heading = await screen.findByRole('heading', { name: `Roses${typed}` });
    await waitFor(() => expect(heading).toHaveFocus());
    expect(service.reads()).toBeGreaterThan(reads);
    expect(screen.queryByRole('heading', { name: 'Roses' })).toBeNull();
    service.release();
    // the read that answers later changes nothing: the name is the one stored
    await waitFor(() => expect(screen.getByRole('button', { name: `Edit: Roses${typed}` })).toBeInTheDocument());
    expect(screen.queryByTestId('stored-change')).toBeNull();
  });
});
