import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { describe, expect, it } from 'vitest';
import type { Output } from '../../../features/outputs';
import en from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { mergeMessages } from '../../../i18n/PageMessages';
import { fakeToken, user } from '../../../test/fixtures';
import { UnsavedChangesProvider } from '../../../layout/unsaved/UnsavedChangesProvider';
import { AppProviders, reloadAsks, renderGuarded } from '../../../test/render';
import { builtOnOlder, refusal, written } from '../../../test/conditionalWrite';
import { API, server } from '../../../test/server';
import { ProjectProvider, useRegisterUnsavedChanges } from '../../../layout';
import { BriefCard, useBrief } from '../brief';
import { FinalizeStep } from './DraftSteps';
import type { SkillSelection } from './SkillsPopover';
import type { Workspace } from './useWorkspace';

// The Goal step's brief and the Finalize step's "Save to knowledge" panel, each on its own with
// the members it reads.

const output = (goal: string, title = 'Garden'): Output => ({
  output_id: 'o1',
  doc_id: 'o1',
  vault_id: 'v',
  output_type: 'standard',
  title,
  goal,
  tags: [],
  status: 'draft',
  latest_version: null,
  created_at: '2026-12-01T10:00:00Z',
  updated_at: '2026-12-01T10:00:00Z',
});

/** The Goal step's brief over a stored goal that `read` replaces, as a new read of the output does, registered with the guard as the page registers it. */
function renderGoal(goal: string, title = 'Garden') {
  let read!: (goal: string) => void;
  function Stored() {
    const [stored, setStored] = useState(goal);
    read = setStored;
    const shown = output(stored, title);
    const brief = useBrief({ output: shown, initial: { title: '', goal: '', tags: [] }, target: () => Promise.resolve('o1') });
    useRegisterUnsavedChanges(brief.unsaved, brief.wordsField, brief.saveAll);
    return <BriefCard brief={brief} storedTitle={shown.title} newForm={false} details onSubmit={(event) => event.preventDefault()} />;
  }
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  renderGuarded(<Stored />, { messages: mergeMessages(en, writer), path: '/writer/o1' });
  return { read: (next: string) => act(() => read(next)) };
}

describe('the Goal step', () => {
  it('keeps words typed while its save runs when the output is read again, saves them on leaving, and holds them against a reload until then', async () => {
    const sent: string[] = [];
    let answered = 0;
    let release!: () => void;
    let gate: Promise<void> | null = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.patch(`${API}/outputs/o1`, async ({ request }) => {
        const body = (await request.json()) as { goal: string };
        sent.push(body.goal);
        const held = gate;
        gate = null;
        if (held) await held;
        answered += 1;
        return HttpResponse.json({ output: output(body.goal) });
      }),
    );
    const stored = renderGoal('Roses');
    const field = screen.getByTestId('goal-field');
    await userEvent.type(field, ' for beginners ');
    await userEvent.tab();
    await waitFor(() => expect(sent).toEqual(['Roses for beginners']));
    await userEvent.type(field, 'in shade');
    release();
    await waitFor(() => expect(answered).toBe(1));
    stored.read('Roses for beginners');
    expect(field).toHaveValue('Roses for beginners in shade');
    expect(reloadAsks()).toBe(true);
    await userEvent.tab();
    await waitFor(() => expect(sent).toEqual(['Roses for beginners', 'Roses for beginners in shade']));
    await waitFor(() => expect(answered).toBe(2));
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });
});

describe('the brief\'s title and goal', () => {
  /** The output's service: it stores what each change sends, trimmed, as the real one does. */
  function serveBrief(title: string, goal: string) {
    const stored = { title, goal };
    const sent: Record<string, unknown>[] = [];
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.patch(`${API}/outputs/o1`, async ({ request }) => {
        const body = (await request.json()) as Record<string, string>;
        sent.push(body);
        if (builtOnOlder(stored, body)) return refusal({ output: output(stored.goal, stored.title) });
        Object.assign(stored, written(body));
        return HttpResponse.json({ output: { ...output(stored.goal, stored.title), updated_at: `2026-12-01T10:0${sent.length}:00Z` } });
      }),
    );
    return { stored, sent };
  }

  // the field, what it holds, the keys (with the caret put at the end or at the start first), what they make of it
  it.each([
    ['goal', 'Roses and soil', '{End} {Backspace}s', 'Roses and soils'],
    ['goal', 'Roses and soil', '{End} XYZ{Backspace}{Backspace}{Backspace}{Backspace}s', 'Roses and soils'],
    ['goal', 'Roses and soil', '{Home} {Backspace}A', 'ARoses and soil'],
    ['goal', 'Roses and soil', '{End}\u3000{Backspace}s', 'Roses and soils'],
    ['goal', 'バラと土', '{End}\u3000{Backspace}です', 'バラと土です'],
    ['goal', 'バラと土', '{Home} {Backspace}赤い', '赤いバラと土'],
    ['title', 'Garden', '{End} {Backspace}s', 'Gardens'],
    ['title', 'Garden', '{Home} {Backspace}A', 'AGarden'],
    ['title', '庭の計画', '{End}\u3000{Backspace}書', '庭の計画書'],
    ['title', '庭の計画', '{Home}\u3000{Backspace}春', '春庭の計画'],
  ] as const)('the %s holding "%s": %s makes "%s", in the field and in what is stored', async (part, words, keys, made) => {
    const service = serveBrief(part === 'title' ? words : 'Roses', part === 'goal' ? words : 'Roses');
    renderGoal(service.stored.goal, service.stored.title);
    const field = screen.getByTestId(`${part}-field`) as HTMLInputElement | HTMLTextAreaElement;
    await userEvent.click(field);
    await userEvent.keyboard(keys);
    expect(field).toHaveValue(made);
    // the caret is right after the last key
    const end = keys.includes('{Home}') ? made.length - words.length : made.length;
    expect([field.selectionStart, field.selectionEnd]).toEqual([end, end]);
    await userEvent.tab();
    // built on the field's words as read
    await waitFor(() => expect(service.sent).toEqual([{ [part]: made, base: { [part]: words } }]));
    expect(field).toHaveValue(made);
    expect(reloadAsks()).toBe(false);
  });

  it('a blank typed at the end and taken back stores nothing and leaves the field as it was', async () => {
    const service = serveBrief('Garden', 'Roses and soil');
    renderGoal(service.stored.goal, service.stored.title);
    const field = screen.getByTestId('goal-field');
    await userEvent.click(field);
    await userEvent.keyboard('{End} ');
    expect(field).toHaveValue('Roses and soil ');
    expect(reloadAsks()).toBe(false);
    await userEvent.keyboard('{Backspace}');
    expect(field).toHaveValue('Roses and soil');
    await userEvent.tab();
    expect(field).toHaveValue('Roses and soil');
    expect(service.sent).toEqual([]);
  });

  const takeBack = (count: number) => () => userEvent.keyboard('{Backspace}'.repeat(count));
  // the field, the words typed at its end whose save fails, how they are taken back, what the field holds then
  it.each([
    ['goal', ' new', 'typed back to the stored ones', takeBack(4), 'Roses'],
    ['goal', 'を育てる', 'typed back to the stored ones', takeBack(4), 'Roses'],
    ['title', ' new', 'typed back to the stored ones', takeBack(4), 'Garden'],
    ['title', 'の計画', 'emptied', () => userEvent.clear(screen.getByTestId('title-field')), ''],
  ] as const)('a %s with "%s" whose save failed, %s, no longer says the save failed: nothing is unsaved', async (part, typed, _, undo, left) => {
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.patch(`${API}/outputs/o1`, () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 })),
    );
    renderGoal('Roses');
    const field = screen.getByTestId(`${part}-field`);
    await userEvent.click(field);
    await userEvent.keyboard(`{End}${typed}`);
    await userEvent.tab();
    await waitFor(() => expect(field).toHaveAttribute('aria-invalid', 'true'));
    expect(screen.getAllByText(en.common.save_failed_retry).length).toBeGreaterThan(0);
    expect(reloadAsks()).toBe(true);
    await userEvent.click(field);
    await userEvent.keyboard('{End}');
    await undo();
    expect(field).toHaveValue(left);
    // at once, before the field is left: the field says what the page says, nothing unsaved
    expect(reloadAsks()).toBe(false);
    expect(field.closest('[data-testid="brief"]')!.textContent).not.toContain(en.common.save_failed_retry);
    await userEvent.tab();
    expect(field.closest('[data-testid="brief"]')!.textContent).not.toContain(en.common.save_failed_retry);
    // an emptied title says that the output keeps its title
    expect(field.getAttribute('aria-invalid') === 'true').toBe(part === 'title' && left === '');
  });
});

describe('the brief\'s tags', () => {
  it.each([['shade'], ['日陰']])('a tag "%s" whose save failed, removed again, no longer says the save failed: nothing is unsaved', async (tag) => {
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.patch(`${API}/outputs/o1`, () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 })),
    );
    renderGoal('Roses');
    const field = document.getElementById('output-tags') as HTMLInputElement;
    const card = () => screen.getByTestId('brief').textContent;
    await userEvent.click(field);
    await userEvent.keyboard(`${tag}{Enter}`);
    await waitFor(() => expect(card()).toContain(en.common.save_failed_retry));
    expect(reloadAsks()).toBe(true);
    await userEvent.keyboard('{Backspace}');
    await waitFor(() => expect(card()).not.toContain(tag));
    await waitFor(() => expect(card()).not.toContain(en.common.save_failed_retry));
    expect(reloadAsks()).toBe(false);
  });
});

describe('the brief\'s title', () => {
  it('left blank, is not sent: the field says the output keeps its title, and holds nothing unsaved; a title typed then is sent when the field is left', async () => {
    const sent: Record<string, unknown>[] = [];
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.patch(`${API}/outputs/o1`, async ({ request }) => {
        sent.push((await request.json()) as Record<string, unknown>);
        return HttpResponse.json({ output: output('Roses') });
      }),
    );
    renderGoal('Roses');
    const field = screen.getByTestId('title-field');
    await userEvent.clear(field);
    await userEvent.tab();
    const kept = writer.outputs.title_kept.replace('{title}', 'Garden');
    expect(screen.getByText(kept)).toBeVisible();
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveValue('');
    expect(reloadAsks()).toBe(false);
    await userEvent.type(field, ' Roses ');
    expect(screen.queryByText(kept)).toBeNull();
    await userEvent.tab();
    await waitFor(() => expect(sent).toEqual([{ title: 'Roses', base: { title: 'Garden' } }]));
  });
});

describe('the Finalize step', () => {
  // what is typed in the title while the draft is filed
  it.each([
    ['nothing', ''],
    ['more words', ' and shade'],
    ['Japanese words', 'と日陰'],
  ])('"Save to knowledge" takes keys while the draft is filed; with %s typed meanwhile, the title sent is the one shown at the press, and the panel closes only on it', async (_, typed) => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const filed: Record<string, unknown>[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/outputs/o1/versions`, () => HttpResponse.json({ versions: [] })),
      http.post(`${API}/insights`, async ({ request }) => {
        filed.push((await request.json()) as Record<string, unknown>);
        await held;
        return HttpResponse.json({ insight: { doc_id: 'i1' } }, { status: 201 });
      }),
    );
    const body = 'Roses want sun.';
    const stored = { ...output('Roses'), latest_version: { version_id: 'v1', version_number: 1, outline: [], body, citations: [], created_at: '' } } as Output;
    const ws = { output: stored, draftText: body, cited: [], completing: false, shownVersion: null } as unknown as Workspace;
    const skills = { fromSelection: () => undefined } as unknown as SkillSelection;
    const element = (
      <ProjectProvider>
        <UnsavedChangesProvider>
          <FinalizeStep ws={ws} skills={skills} filedId={null} onFiled={() => undefined} />
        </UnsavedChangesProvider>
      </ProjectProvider>
    );
    render(
      <AppProviders messages={mergeMessages(en, writer)}>
        <RouterProvider router={createMemoryRouter([{ path: '*', element }], { initialEntries: ['/writer/o1'] })} />
      </AppProviders>,
    );
    await userEvent.click(await screen.findByTestId('file-toggle'));
    const panel = screen.getByTestId('file-panel');
    const title = within(panel).getByLabelText('Custom title (optional)');
    await userEvent.clear(title);
    await userEvent.type(title, 'Sunny roses');
    await userEvent.click(within(panel).getByTestId('file-submit'));
    await waitFor(() => expect(filed).toHaveLength(1));
    if (typed) {
      await userEvent.click(title);
      await userEvent.keyboard(`{End}${typed}`);
    }
    expect(title).toHaveValue(`Sunny roses${typed}`);
    release();
    expect(filed).toEqual([expect.objectContaining({ title: 'Sunny roses', body })]);
    if (!typed) {
      await waitFor(() => expect(screen.queryByTestId('file-panel')).toBeNull());
      return;
    }
    // the words typed since stay in the open panel, with the caret
    await waitFor(() => expect(within(panel).getByTestId('file-submit')).toBeEnabled());
    expect(screen.getByTestId('file-panel')).toBe(panel);
    expect(title).toHaveValue(`Sunny roses${typed}`);
    expect(title).toHaveFocus();
    expect(filed).toHaveLength(1);
  });
});
