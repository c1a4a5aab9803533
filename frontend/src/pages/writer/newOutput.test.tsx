import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../i18n/messages/en.json';
import writer from '../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { currentPath, renderApp } from '../../test/render';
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

  // how "Create" is pressed, and the field typed in while the output is created
  it.each([
    ['a mouse press on "Create"', 'the title', (events: Events) => events.click(create())],
    ['Enter in the title', 'the title', async (events: Events) => {
      await events.click(title());
      await events.keyboard('{Enter}');
    }],
    ['a mouse press on "Create"', 'the goal', (events: Events) => events.click(create())],
  ])('after %s, keys typed in %s while the output is created go along: one output, stored with every word, whose workspace takes the page\'s place with the caret in the goal', async (_, field, press) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openForm(events);
    if (field === 'the title') await events.click(title());
    const release = service.holdCreates();
    await press(events);
    await waitFor(() => expect(service.creates).toHaveLength(1));
    // the field keeps the focus and takes keys; the button stays busy, and Enter creates nothing more
    expect(create()).toHaveTextContent(t.creating);
    await events.keyboard(field === 'the title' ? ' for spring{Enter}' : ' in shade');
    await events.keyboard('{Enter}');
    release();

    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter'));
    const goal = await screen.findByTestId('goal-field');
    await waitFor(() => expect(goal).toHaveFocus());
    await events.keyboard(' now');
    await waitFor(() => expect(service.changes.length).toBeGreaterThan(0));
    expect(service.creates).toEqual([{ title: 'Garden plan', output_type: 'standard', goal: 'Roses' }]);
    expect(service.stored()).toEqual(
      field === 'the title' ? { title: 'Garden plan for spring', goal: 'Roses', tags: [] } : { title: 'Garden plan', goal: 'Roses in shade', tags: [] },
    );
    // the caret where the person was typing: the goal's end in either case here
    expect(goal).toHaveValue(field === 'the title' ? 'Roses now' : 'Roses in shade now');

    // the workspace took the form's place in the history
    await act(() => router.navigate(-1));
    await waitFor(() => expect(currentPath(router)).toBe('/writer'));
  });

  it('the caret typing in the goal stays where it was, mid-text, as the workspace opens', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openForm(events);
    const release = service.holdCreates();
    await events.click(create());
    await waitFor(() => expect(service.creates).toHaveLength(1));
    const typed = screen.getByLabelText(/^Goal/) as HTMLTextAreaElement;
    typed.setSelectionRange(0, 0);
    await events.keyboard('Red ');
    release();
    await waitFor(() => expect(goalField()).toHaveFocus());
    await events.keyboard('and white ');
    expect(goalField()).toHaveValue('Red and white Roses');
    await waitFor(() => expect(service.stored().goal).toBe('Red Roses'));
    // taken once: the goal step opened again shows the goal as the person left it
    await events.click(screen.getByTestId('guide-primary'));
    await waitFor(() => expect(service.stored().goal).toBe('Red and white Roses'));
    await events.click(screen.getByTestId('step-1'));
    expect(goalField()).toHaveValue('Red and white Roses');
    expect(service.changes).toHaveLength(2);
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

  it.each([
    ['Back', (router: ReturnType<typeof renderApp>['router']) => act(() => router.navigate(-1)), '/writer'],
    ['the sidebar\'s "Library"', () => userEvent.click(library()), '/library'],
  ])('a move by %s while the output is created waits for it, stores what was typed since, and asks nothing', async (_, leave, landed) => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    await leave(router);
    expect(currentPath(router)).toBe('/writer/new?returnTo=%2Fwriter');
    release();
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.creates).toHaveLength(1);
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
  });

  it('a title typed while the output is created, whose first save fails, stays through a change of step and goes with the next save', async () => {
    const events = userEvent.setup();
    const { service, router, release } = await createTypingOn(events);
    let failing = true;
    server.use(http.patch(`${API}/outputs/o1`, () => (failing ? failed() : undefined)));
    release();
    await waitFor(() => expect(goalField()).toHaveFocus());
    await screen.findByText(messages.common.save_failed_retry);
    await events.click(screen.getByRole('button', { name: t.continue_evidence }));
    failing = false;
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.stored()).toEqual({ title: 'Garden plan for spring', goal: 'Roses', tags: [] });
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
  it.each([
    ['fallen to the page with the form that held it, goes to the goal of the output created', null, () => goalField()],
    ['put in the search while the output is created, stays there', search, search],
  ])('"Create": a focus %s', async (_, moveFocus, focused) => {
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
    const goal = await screen.findByTestId('goal-field');
    await waitFor(() => expect(focused()).toHaveFocus());
    await events.keyboard(' in shade');
    expect(goal).toHaveValue(moveFocus ? '' : ' in shade');
  });
});
