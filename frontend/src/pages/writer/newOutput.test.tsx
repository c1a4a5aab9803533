import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../i18n/messages/en.json';
import writer from '../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { currentPath, reloadAsks, renderApp } from '../../test/render';
import { serveOutput } from '../../test/outputService';
import { API, server } from '../../test/server';

const t = writer.outputs;
type Events = ReturnType<typeof userEvent.setup>;

describe('new output page', () => {
  beforeAll(async () => {
    await Promise.all([import('./index'), WRITER_CATALOGUES.en()]);
  }, 30_000);

  const title = () => screen.getByLabelText(/^Title/) as HTMLInputElement;
  const create = () => screen.getByTestId('create-output');
  const goalField = () => screen.getByTestId('goal-field') as HTMLTextAreaElement;

  /** The form opened from the outputs list (so that Back leads to the list), with a title and a goal typed. */
  async function openForm(events: Events) {
    const { router } = renderApp('/writer');
    await events.click(await screen.findByRole('link', { name: t.new_output }));
    await events.type(await screen.findByLabelText(/^Title/), 'Garden plan');
    await events.click(screen.getByRole('button', { name: t.show_details }));
    await events.type(screen.getByLabelText(/^Goal/), 'Roses');
    return router;
  }

  const tagsField = () => document.getElementById('output-tags') as HTMLInputElement;
  const fields = () => ({ title: title(), goal: document.getElementById('output-goal') as HTMLTextAreaElement, tags: tagsField() });
  type Field = keyof ReturnType<typeof fields>;

  // what is typed in each field while the output is created, and once the page has moved
  const TYPED: Record<Field, [during: string, after: string]> = { title: [' for{Enter}', ' spring'], goal: [' in', ' shade'], tags: ['gard', 'en'] };
  const STORED: Record<Field, { title: string; goal: string; tags: string[] }> = {
    title: { title: 'Garden plan for spring', goal: 'Roses', tags: [] },
    goal: { title: 'Garden plan', goal: 'Roses in shade', tags: [] },
    tags: { title: 'Garden plan', goal: 'Roses', tags: ['garden'] },
  };
  const PRESSES = {
    'a mouse press on "Create"': (events: Events) => events.click(create()),
    'Enter in the title': (events: Events) => events.keyboard('{Enter}'),
  };

  // how "Create" is pressed, the field the person types on in, and whether the create answers at once
  it.each([
    ['a mouse press on "Create"', 'title', 'held'],
    ['a mouse press on "Create"', 'title', 'at once'],
    ['Enter in the title', 'title', 'held'],
    ['Enter in the title', 'title', 'at once'],
    ['a mouse press on "Create"', 'goal', 'held'],
    ['a mouse press on "Create"', 'tags', 'held'],
    ['a mouse press on "Create"', 'tags', 'at once'],
  ] as const)('after %s, keys typed on in the %s (the create %s) stay in that very field through the move to the workspace: one output, every word stored in its own field', async (how, field, answer) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openForm(events);
    const before = fields();
    await events.click(before[field]);
    const release = answer === 'held' ? service.holdCreates() : null;
    await PRESSES[how](events);
    if (release) {
      await waitFor(() => expect(service.creates).toHaveLength(1));
      // the field keeps the focus and takes keys; the button stays busy, and Enter creates nothing more
      expect(create()).toHaveTextContent(t.creating);
    }
    await events.keyboard(TYPED[field][0]);
    release?.();

    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    // the same elements: the form became the workspace's Goal step around them
    expect(fields()).toEqual(before);
    expect(before[field]).toHaveFocus();
    await events.keyboard(TYPED[field][1]);
    expect(before[field]).toHaveFocus();
    // leaving the field stores its words
    await events.click(screen.getByRole('heading', { level: 2, name: t.goal_heading }));
    await waitFor(() => expect(service.stored()).toEqual(STORED[field]));
    expect(service.creates).toEqual([{ title: 'Garden plan', output_type: 'standard', goal: 'Roses' }]);
    // what the person did not touch is not sent again
    expect(service.changes.filter((change) => field !== 'goal' && 'goal' in change)).toEqual([]);
    expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved);
    expect(reloadAsks()).toBe(false);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();

    // the workspace took the form's place in the history
    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/writer'));
  });

  it('a blank typed at the end of the title before "Create" stays in the field when the stored (trimmed) title arrives, so the words typed after it stay apart', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openForm(events);
    await events.click(title());
    await events.keyboard(' ');
    const release = service.holdCreates();
    await events.keyboard('{Enter}');
    await waitFor(() => expect(service.creates).toHaveLength(1));
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Garden plan'));
    expect(title()).toHaveValue('Garden plan ');
    await events.keyboard('for spring');
    expect(title()).toHaveValue('Garden plan for spring');
    await events.tab();
    await waitFor(() => expect(service.stored().title).toBe('Garden plan for spring'));
  });

  it('the caret typing in the goal stays where it was, mid-text, through the move; the goal is stored once it is left, and shows so on the Goal step again', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openForm(events);
    const release = service.holdCreates();
    await events.click(create());
    await waitFor(() => expect(service.creates).toHaveLength(1));
    const typed = goalField();
    typed.setSelectionRange(0, 0);
    await events.keyboard('Red ');
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    expect(goalField()).toBe(typed);
    expect(typed).toHaveFocus();
    await events.keyboard('and white ');
    expect(typed).toHaveValue('Red and white Roses');
    expect([typed.selectionStart, typed.selectionEnd]).toEqual([14, 14]);
    // leaving the field for the guide's button stores it
    await events.click(screen.getByTestId('guide-primary'));
    await waitFor(() => expect(service.stored().goal).toBe('Red and white Roses'));
    await events.click(screen.getByTestId('step-1'));
    expect(goalField()).toHaveValue('Red and white Roses');
    // built on the output as its create stored it
    expect(service.changes).toEqual([{ goal: 'Red and white Roses', base: { goal: 'Roses' } }]);
  });

  const library = () => within(document.getElementById('desktop-sidebar-nav')!).getByRole('link', { name: messages.nav.library });
  const failed = () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });

  /** The form, "Create" pressed with the create held, and " for spring" typed on in the title meanwhile. */
  async function createTypingOn(events: Events) {
    const service = serveOutput();
    const router = await openForm(events);
    const release = service.holdCreates();
    await events.click(create());
    await waitFor(() => expect(service.creates).toHaveLength(1));
    await events.type(title(), ' for spring');
    return { service, router, release };
  }

  // the move, where it lands, and the way back to the form's history entry
  it.each([
    ['Back', (router: ReturnType<typeof renderApp>['router']) => act(() => router.navigate(-1)), '/writer', 1],
    ['the sidebar\'s "Library"', () => userEvent.click(library()), '/library', -1],
  ])('a move by %s while the output is created waits for it, stores what was typed since, and asks nothing; coming back to the form\'s entry opens the output', async (_, leave, landed, back) => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    await leave(router);
    expect(currentPath(router)).toBe('/writer/new?returnTo=%2Fwriter');
    release();
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.creates).toHaveLength(1);
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
    // the page the person went to is on the screen
    await waitFor(() => expect(screen.queryByTestId('brief')).toBeNull());

    // the entry the form was on stands for the output it created: never an empty form for it
    await act(() => router.navigate(back));
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    expect(screen.queryByRole('heading', { level: 1, name: messages.outputs.new_title })).toBeNull();
    await waitFor(() => expect(title()).toHaveValue('Garden plan for spring'));
    expect(service.creates).toHaveLength(1);
    // and the history holds it once, where the form was
    await act(() => router.navigate(-back));
    await waitFor(() => expect(currentPath(router)).toBe(landed));
  });

  // The title is left (for the link, or for the goal) while the output is created: its save waits
  // for the create, then runs while the page reads the output just created, which holds the title
  // without the words typed since. Once the save has stored them, that older reading is never
  // taken for what is stored: not by the field, nor by the save queued behind it (the move's).
  it.each([
    ['by the sidebar\'s "Library", whose save follows it', true],
    ['for the goal, staying on the page', false],
  ])('a title left while the output is created, its save answered after the output was read (%s): the field keeps the words and the output stores them', async (_, leaves) => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    const releaseChanges = service.holdChanges();
    if (leaves) await events.click(library());
    else await events.click(goalField());
    release();
    // the title's save is on its way, and the output as created has been read meanwhile
    await waitFor(() => expect(service.changes).toHaveLength(1));
    await waitFor(() => expect(service.reads()).toBeGreaterThan(0));
    // a reading after the save does not come before what the page does with the save's answer
    const releaseLaterReads = service.holdReads();
    await act(async () => undefined);
    releaseChanges();
    await waitFor(() => expect(service.stored().title).toBe('Garden plan for spring'));
    if (leaves) {
      releaseLaterReads();
      await waitFor(() => expect(currentPath(router)).toBe('/library'));
      expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    } else {
      await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
      await waitFor(() => expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved));
      expect(title()).toHaveValue('Garden plan for spring');
      releaseLaterReads();
      await waitFor(() => expect(service.reads()).toBeGreaterThan(1));
      expect(title()).toHaveValue('Garden plan for spring');
    }
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
    expect(service.changes.map((change) => (change as { title?: string }).title)).toEqual(['Garden plan for spring']);
  });

  it('words typed back to the title as the output was created, after its save of the words typed since has answered and before the output is read again, are stored by the move that follows', async () => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    const releaseChanges = service.holdChanges();
    await events.click(goalField());
    release();
    await waitFor(() => expect(service.changes).toHaveLength(1));
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    // the output as created has been read; the reading after the title's save is still to come
    const releaseReads = service.holdReads();
    releaseChanges();
    await waitFor(() => expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved));
    expect(service.stored().title).toBe('Garden plan for spring');
    await events.click(title());
    await events.keyboard('{End}');
    for (const _ of ' for spring') await events.keyboard('{Backspace}');
    expect(title()).toHaveValue('Garden plan');
    expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/);
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    releaseReads();
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.stored().title).toBe('Garden plan');
  });

  // A move made while the page itself moves to the workspace, on a busy machine: the page renders
  // what the router takes later, here not before the move. The words typed on in the title since
  // the create are stored before the move goes, and nothing is asked.
  it.each([
    ['the sidebar\'s "Library", the moment the page reads the output it has created', '/library'],
    ['Back, the moment the router takes the move to the workspace', '/writer'],
  ])('a move by %s, before the page has rendered it, waits for the title typed meanwhile to be stored; the workspace never opens over it', async (how, landed) => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    if (landed === '/library') {
      server.use(
        http.get(
          `${API}/outputs/o1`,
          () => {
            void router.navigate('/library');
          },
          { once: true },
        ),
      );
    } else {
      const stop = router.subscribe((state) => {
        if (state.location.pathname !== '/writer/o1') return;
        stop();
        queueMicrotask(() => void router.navigate(-1));
      });
    }
    release();
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
    await waitFor(() => expect(screen.queryByTestId('brief')).toBeNull());
    expect(currentPath(router), how).toBe(landed);
  });

  it('a move made the moment the page reads the output it has created, whose save of the title fails, asks; after "Stay" the words are in the form, and "Create" opens the output created', async () => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    let failing = true;
    server.use(
      http.patch(`${API}/outputs/o1`, () => (failing ? failed() : undefined)),
      http.get(
        `${API}/outputs/o1`,
        () => {
          void router.navigate('/library');
        },
        { once: true },
      ),
    );
    release();
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    expect(currentPath(router)).toBe('/writer/new?returnTo=%2Fwriter');
    expect(title()).toHaveValue('Garden plan for spring');
    failing = false;
    await events.click(create());
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    expect(title()).toHaveValue('Garden plan for spring');
    await events.click(screen.getByRole('heading', { level: 2, name: t.goal_heading }));
    await waitFor(() => expect(service.stored().title).toBe('Garden plan for spring'));
    expect(service.creates).toHaveLength(1);
  });

  it('the form the tab opened on, left while its output is created, stands for the output on Back, with its session and return address; the form opened afresh is empty', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const { router } = renderApp('/writer/new?session_id=s1&returnTo=%2Fsessions&title=%E5%BA%AD%E3%81%AE%E8%A8%88%E7%94%BB');
    await screen.findByLabelText(/^Title/);
    const release = service.holdCreates();
    await events.click(create());
    await waitFor(() => expect(service.creates).toHaveLength(1));
    await events.type(title(), 'を書く');
    await events.click(library());
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    await waitFor(() => expect(screen.queryByTestId('brief')).toBeNull());
    expect(service.stored().title).toBe('庭の計画を書く');
    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?session_id=s1&returnTo=%2Fsessions'));
    await screen.findByTestId('guide-bar');
    await waitFor(() => expect(title()).toHaveValue('庭の計画を書く'));
    // a new-output form opened afresh is a form of its own
    await act(() => router.navigate('/writer/new'));
    await screen.findByRole('heading', { level: 1, name: messages.outputs.new_title });
    expect(title()).toHaveValue('');
    expect(currentPath(router)).toBe('/writer/new');
    expect(service.creates).toHaveLength(1);
  });

  it('a title typed while the output is created, whose save fails, stays in its field with the error through a change of step, and the page says it is not stored; the next save stores it', async () => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    let failing = true;
    server.use(http.patch(`${API}/outputs/o1`, () => (failing ? failed() : undefined)));
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    expect(title()).toHaveFocus();
    // leaving the field for the guide's button sends it, which fails
    await events.click(screen.getByRole('button', { name: t.continue_evidence }));
    await screen.findByText(messages.common.save_failed_retry);
    await waitFor(() => expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/));
    // the header and the breadcrumb show the stored title; the words are in the field
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Garden plan');
    await events.click(screen.getByTestId('step-1'));
    expect(title()).toHaveValue('Garden plan for spring');
    expect(title()).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/);
    await events.click(screen.getByTestId('step-2'));
    failing = false;
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
  });

  it('a failed create\'s alert stays while the person types on, until the output is sent again', async () => {
    serveOutput();
    let failing = true;
    server.use(http.post(`${API}/outputs`, () => (failing ? failed() : undefined)));
    const events = userEvent.setup();
    const router = await openForm(events);
    await events.click(title());
    await events.keyboard('{Enter}');
    await screen.findByText(t.create_failed);
    await events.keyboard(' for spring');
    expect(title()).toHaveValue('Garden plan for spring');
    expect(screen.getByText(t.create_failed)).toBeVisible();
    failing = false;
    await events.keyboard('{Enter}');
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    await screen.findByTestId('guide-bar');
    expect(screen.queryByText(t.create_failed)).toBeNull();
  });

  it('a move while a create that fails runs asks, with the words still in the form', async () => {
    serveOutput();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/outputs`, async () => {
        await held;
        return failed();
      }),
    );
    const events = userEvent.setup();
    const router = await openForm(events);
    await events.click(create());
    await events.click(library());
    release();
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    expect(currentPath(router)).toBe('/writer/new?returnTo=%2Fwriter');
    expect(title()).toHaveValue('Garden plan');
    await screen.findByText(t.create_failed);
  });

  // words the output does not store: typed before "Create", or typed on after a create that failed
  it.each([
    ['typed before "Create"', false],
    ['typed on after a create that failed', true],
  ])('a move with words %s asks; "Stay" gives the focus back to the field last written in, "Leave" goes', async (_, createFails) => {
    const service = serveOutput();
    if (createFails) {
      server.use(http.post(`${API}/outputs`, failed));
    }
    const events = userEvent.setup();
    const router = await openForm(events);
    if (createFails) {
      await events.click(create());
      await screen.findByText(t.create_failed);
      await events.type(screen.getByLabelText(/^Goal/), ' in shade');
    }
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    expect(currentPath(router)).toBe('/writer/new?returnTo=%2Fwriter');
    await waitFor(() => expect(screen.getByLabelText(/^Goal/)).toHaveFocus());
    expect(screen.getByLabelText(/^Goal/)).toHaveValue(createFails ? 'Roses in shade' : 'Roses');
    await events.click(library());
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: messages.common.leave }));
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(service.creates).toHaveLength(0);
  });

  // where the person's focus is while the output is created, and where it is once the workspace has opened
  const search = () => screen.getByRole('combobox', { name: 'Search across all content' });
  const goalHeading = () => screen.getByRole('heading', { level: 2, name: t.goal_heading });
  it.each([
    ['fallen to the page with the button that held it, rests on the Goal step\'s heading, where Space and Enter change nothing', null, goalHeading],
    ['put in the search while the output is created, stays there', search, search],
  ])('"Create" from the keyboard: a focus %s', async (_, moveFocus, focused) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const { router } = renderApp('/writer/new?title=Garden');
    await screen.findByLabelText(/^Title/);
    const release = service.holdCreates();
    create().focus();
    await events.keyboard('{Enter}');
    await waitFor(() => expect(service.creates).toHaveLength(1));
    moveFocus?.().focus();
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1'));
    await screen.findByTestId('guide-bar');
    await waitFor(() => expect(focused()).toHaveFocus());
    const step = screen.getByTestId('guide-description').textContent;
    // on the heading one more Space and Enter change nothing; the search takes what is typed
    await events.keyboard(moveFocus ? 'roses' : ' {Enter}');
    expect(focused()).toHaveFocus();
    expect(goalField()).toHaveValue('');
    expect(title()).toHaveValue('Garden');
    expect(screen.getByTestId('guide-description').textContent).toBe(step);
    expect(service.creates).toHaveLength(1);
  });
});
