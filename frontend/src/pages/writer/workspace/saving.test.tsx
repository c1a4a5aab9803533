import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { renderApp } from '../../../test/render';
import { watchToasts } from '../../../test/requests';
import { addToDraft, NEW_OUTLINE, OUTLINE, openFirstDraft, serveOutput, type OutputService } from '../../../test/outputService';

// Saving versions of the draft, against the requests the page makes: every word the editor
// takes is kept, and a save of what the newest version holds sends nothing.

const t = writer.outputs;
type Events = ReturnType<typeof userEvent.setup>;

beforeAll(async () => {
  await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
}, 30_000);

const saveState = () => screen.getByTestId('save-state');
const editor = () => screen.getByTestId('draft-editor');
const onStep = (step: number) => expect(screen.getByTestId(`step-${step}`)).toHaveAttribute('aria-current', 'step');
const pressSave = (events: Events) => events.keyboard('{Control>}s{/Control}');

describe('typing while a version is saved', () => {
  // what is held, and the save state shown while it is
  it.each([
    ['the save runs', (service: OutputService) => service.holdSaves(), t.saving],
    ['the output is read after it', (service: OutputService) => service.holdReads(), t.saved],
  ])('words typed while %s stay on the page, unsaved, on the Draft step, and go into the next save', async (_, hold, shownWhileHeld) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addToDraft(events, ' Mine.');
    const release = hold(service);
    await pressSave(events);
    await waitFor(() => expect(saveState()).toHaveTextContent(shownWhileHeld));
    await addToDraft(events, ' Late.');

    service.rename('Garden, read again');
    release();
    await screen.findByRole('heading', { level: 1, name: 'Garden, read again' });
    expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine.');
    expect(editor()).toHaveValue('The first draft [1]. Mine. Late.');
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(screen.getByTestId('guide-description')).toHaveTextContent(t.guide_draft_unsaved);
    onStep(4);

    // the next save holds every word and, with nothing typed since, opens the Finalize step
    await pressSave(events);
    await waitFor(() => onStep(5));
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft [1]. Mine. Late.');
    expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine. Late.');
    expect(saveState()).toHaveTextContent(t.saved);
  });

  it('from "Save and regenerate" until the new draft is in, the editor takes no input: the version saved first holds every word it took', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addToDraft(events, ' Mine.');
    const release = service.holdSaves();
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    await events.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: t.regenerate_draft_confirm }));
    await waitFor(() => expect(service.saveRequests()).toBe(1));

    await addToDraft(events, ' Late.');
    expect(editor()).toHaveAttribute('readonly');
    const taken = (editor() as HTMLTextAreaElement).value;
    release();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(taken).toBe('The first draft [1]. Mine.');
    expect(service.bodies()).toEqual([null, 'The first draft [1].', taken, 'The second draft [1].']);
    // the new draft can be edited again
    await addToDraft(events, ' Again.');
    expect(editor()).toHaveValue('The second draft [1]. Again.');
  });
});

describe('a save of what the newest version holds', () => {
  const reviewAndComplete = async (events: Events) => {
    await events.click(screen.getByTestId('guide-secondary'));
    await events.click(await screen.findByTestId('mark-complete'));
  };
  it.each([
    ['Ctrl+S', pressSave, 'draft'],
    ['"Save draft"', (events: Events) => events.click(screen.getByTestId('save-draft')), 'draft'],
    ['"Mark as complete"', reviewAndComplete, 'complete'],
  ])('after a generation, %s sends no version: "Saved", on the Finalize step', async (_, save, status) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    expect(saveState()).toHaveTextContent(/Unsaved/);
    const toasts = watchToasts();
    await save(events);
    await waitFor(() => expect(service.status()).toBe(status));
    await waitFor(() => onStep(5));
    expect(saveState()).toHaveTextContent(t.saved);
    expect(toasts.seen).toContainEqual({ message: t.saved, type: 'success' });
    toasts.stop();
    expect(service.saveRequests()).toBe(0);
    expect(service.bodies()).toEqual([null, 'The first draft [1].']);
  });
});

describe('the Draft step without draft text', () => {
  it('names the version that keeps the last draft and opens it, asking first over unsaved edits', async () => {
    // a draft, then a new outline (stored without a body), then a reload
    const service = serveOutput([
      [OUTLINE, 'My kept draft [1].'],
      [NEW_OUTLINE, null],
    ]);
    const events = userEvent.setup();
    renderApp('/writer/o1');
    const kept = await screen.findByTestId('kept-draft');
    onStep(4);
    expect(kept).toHaveTextContent('Your last draft is kept in version 1 (Dec 1, 2026).');
    // the empty state itself is as it was
    expect(screen.getByText(t.draft_empty_title)).toBeVisible();
    expect(screen.getByText(t.draft_empty)).toBeVisible();

    // an edit of the outline is asked about before the version takes its place
    await events.click(screen.getByTestId('step-3'));
    await events.type(screen.getAllByTestId('outline-title')[0]!, ' and more');
    await events.click(screen.getByTestId('step-4'));
    await events.click(await screen.findByRole('button', { name: t.open_kept_draft }));
    let question = await screen.findByRole('alertdialog');
    await events.click(within(question).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(screen.queryByTestId('draft-view')).toBeNull();

    await events.click(screen.getByRole('button', { name: t.open_kept_draft }));
    question = await screen.findByRole('alertdialog');
    await events.click(within(question).getByRole('button', { name: messages.common.leave }));
    // the version's body, citations and outline
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('My kept draft'));
    expect(within(screen.getByTestId('citation-list')).getByText('Roses need sun')).toBeVisible();
    expect(screen.queryByTestId('kept-draft')).toBeNull();
    expect(saveState()).toHaveTextContent(t.saved);
    onStep(4);
    await events.click(screen.getByTestId('step-3'));
    expect(screen.getAllByTestId('outline-title').map((field) => (field as HTMLInputElement).value)).toEqual(['Roses', 'Tulips']);
    expect(service.saveRequests()).toBe(0);
  });
});
