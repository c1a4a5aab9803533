import { act, cleanup, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { currentPath, reloadAsks, renderApp } from '../../../test/render';
import { watchToasts } from '../../../test/requests';
import { API, server } from '../../../test/server';
import {
  addToDraft,
  editFirstDraftMidText,
  NEW_OUTLINE,
  OUTLINE,
  openDraftStep,
  openFirstDraft,
  openFromList,
  openOutlineStep,
  serveOutput,
  type OutputService,
  type Seed,
} from '../../../test/outputService';

// Saving versions of the draft, against the requests the page makes: every word the editor
// takes is kept, a save leaves the person where they are, and a save of what the newest
// version holds sends nothing.

// the version choice is a select list that jsdom lacks these for
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => undefined;
Element.prototype.scrollIntoView ??= () => undefined;

const t = writer.outputs;
type Events = ReturnType<typeof userEvent.setup>;

beforeAll(async () => {
  await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
}, 30_000);

const saveState = () => screen.getByTestId('save-state');
const guide = () => screen.getByTestId('guide-description');
const editor = () => screen.getByTestId('draft-editor') as HTMLTextAreaElement;
const onStep = (step: number) => expect(screen.getByTestId(`step-${step}`)).toHaveAttribute('aria-current', 'step');
const pressSave = (events: Events) => events.keyboard('{Control>}s{/Control}');

let reads = 0;
/** Saves with `save` and waits until the output has been read again after it. */
async function saveAndReadAgain(service: OutputService, save: () => Promise<void>) {
  const title = `Garden, read ${++reads}`;
  service.rename(title);
  await save();
  await screen.findByRole('heading', { level: 1, name: title });
}

/** Opens the output again, as a reload does. */
async function reload() {
  cleanup();
  renderApp('/writer/o1');
  await screen.findByTestId('guide-bar');
}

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
    expect(guide()).toHaveTextContent(t.guide_draft_unsaved);
    onStep(4);

    // the next save holds every word; the editor stays open on the Draft step
    await pressSave(events);
    await waitFor(() => expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine. Late.'));
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
    expect(editor()).toHaveValue('The first draft [1]. Mine. Late.');
    onStep(4);
  });

  it('from "Save and regenerate" until the new draft is in, the Draft step shows the draft being generated in the editor\'s place, and the guide names what runs: the version saved first holds every word the editor took', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addToDraft(events, ' Mine.');
    const taken = editor().value;
    const release = service.holdSaves();
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    await events.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: t.regenerate_draft_confirm }));
    await waitFor(() => expect(service.saveRequests()).toBe(1));

    // no editor that would refuse keys: the step says what takes the draft's place
    expect(screen.queryByTestId('draft-editor')).toBeNull();
    expect(within(screen.getByRole('region', { name: t.step_draft })).getByRole('status')).toHaveTextContent(t.generating_draft);
    // the guide says what runs, with its one busy action, instead of asking to save
    expect(guide()).toHaveTextContent(t.guide_busy_saving);
    expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.saving);
    // busy: it takes no press (it may take the focus, where what runs is named)
    expect(screen.getByTestId('guide-primary')).toHaveAttribute('aria-disabled', 'true');
    await events.click(screen.getByTestId('guide-primary'));
    expect(service.saveRequests()).toBe(1);
    expect(screen.queryByTestId('guide-secondary')).toBeNull();
    release();
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_busy_draft));
    expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.generating_draft);
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(taken).toBe('The first draft [1]. Mine.');
    expect(service.bodies()).toEqual([null, 'The first draft [1].', taken, 'The second draft [1].']);
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    // the new draft can be edited again
    await addToDraft(events, ' Again.');
    expect(editor()).toHaveValue('The second draft [1]. Again.');
  });

  const regenerate = async (service: OutputService, events: Events) => {
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    return () => service.finish();
  };
  const polishDraft = async (service: OutputService, events: Events) => {
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.polish_draft }));
    return () => service.finish();
  };
  // what runs while the person goes to the Outline step and types in a section's title, what it
  // writes, and whether Ctrl+S saves meanwhile: the version it stores holds the outline as it
  // was when it started, so the words typed since stay unsaved either way
  it.each([
    ['a draft generation', 'no save', regenerate, 'The second draft [1].', false],
    ['a draft generation', 'Ctrl+S', regenerate, 'The second draft [1].', true],
    ['a polish', 'no save', polishDraft, 'Polished: The first draft [1].', false],
    ['a polish', 'Ctrl+S', polishDraft, 'Polished: The first draft [1].', true],
  ])('while %s writes the draft, the outline takes keys: the words stay beside the new draft, unsaved (%s meanwhile), and the next save stores both', async (_, __, start, written, saveMeanwhile) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    const end = await start(service, events);
    await waitFor(() => expect(screen.getByTestId('guide-primary')).toHaveAttribute('aria-disabled', 'true'));
    await events.click(screen.getByTestId('step-3'));
    const section = screen.getAllByTestId('outline-title')[0] as HTMLInputElement;
    expect(section).not.toHaveAttribute('readonly');
    await events.click(section);
    await events.keyboard('{End} in sun');
    expect(section).toHaveValue('Roses in sun');
    if (saveMeanwhile) {
      await pressSave(events);
      await waitFor(() => expect(service.versions.at(-1)!.outline.map((item) => item.title)).toEqual(['Roses in sun', 'Tulips']));
    }
    await end();
    await waitFor(() => expect(service.bodies().at(-1)).toBe(written));
    await waitFor(() => expect(screen.getByTestId('guide-primary')).not.toHaveAttribute('aria-disabled'));
    expect(screen.getAllByTestId('outline-title')[0]).toBe(section);
    expect(section).toHaveValue('Roses in sun');
    expect(section).toHaveFocus();
    // what the newest version lacks of the page is unsaved
    expect(service.versions.at(-1)!.outline.map((item) => item.title)).toEqual(['Roses', 'Tulips']);
    await waitFor(() => expect(saveState()).toHaveTextContent(/Unsaved/));
    expect(reloadAsks()).toBe(true);
    await events.keyboard(',');
    await pressSave(events);
    await waitFor(() => expect(service.versions.at(-1)!.outline.map((item) => item.title)).toEqual(['Roses in sun,', 'Tulips']));
    expect(service.bodies().at(-1)).toBe(written);
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
  });

  it('while a new outline is generated, the draft editor takes keys: the words stay in the draft, which an earlier version keeps, and the next save stores them with the new outline', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await events.click(screen.getByTestId('step-3'));
    const release = service.holdOutlines();
    await events.click(screen.getByRole('button', { name: t.regenerate_outline }));
    // the outline gives way to its generation: no field of it is on the page
    await waitFor(() => expect(screen.queryAllByTestId('outline-title')).toHaveLength(0));
    expect(within(screen.getByRole('region', { name: t.outline_heading })).getByText(t.generating)).toHaveAttribute('role', 'status');
    await events.click(screen.getByTestId('step-4'));
    await addToDraft(events, ' 日なたで。');
    expect(editor()).toHaveValue('The first draft [1]. 日なたで。');
    release();
    await waitFor(() => expect(service.versions.at(-1)!.outline).toEqual(NEW_OUTLINE));
    await waitFor(() => expect(screen.getByTestId('guide-primary')).not.toHaveAttribute('aria-disabled'));
    expect(editor()).toHaveValue('The first draft [1]. 日なたで。');
    expect(editor()).toHaveFocus();
    await pressSave(events);
    await waitFor(() => expect(service.bodies().at(-1)).toBe('The first draft [1]. 日なたで。'));
    expect(service.versions.at(-1)!.outline).toEqual(NEW_OUTLINE);
  });
});

describe('a save made with the draft editor open', () => {
  it('keeps the editor open on the Draft step with the focus and the caret: what is typed once the output is read again goes into the editor and the next save', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const area = await editFirstDraftMidText(service, events);
    await saveAndReadAgain(service, () => pressSave(events));
    expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine.');
    expect(saveState()).toHaveTextContent(t.saved);
    expect(guide()).toHaveTextContent(t.guide_draft_saved);
    onStep(4);
    expect(editor()).toBe(area);
    expect(area).toHaveFocus();
    expect([area.selectionStart, area.selectionEnd]).toEqual([9, 9]);

    await events.keyboard(' and only');
    expect(area).toHaveValue('The first and only draft [1]. Mine.');
    expect(saveState()).toHaveTextContent(/Unsaved/);
    await saveAndReadAgain(service, () => events.click(screen.getByTestId('save-draft')));
    expect(service.bodies().at(-1)).toBe('The first and only draft [1]. Mine.');
    expect(editor()).toBe(area);
    onStep(4);
  });

  // what is typed while "Mark as complete" runs (held at its status change), and where the page is once it has ended
  it.each([
    ['nothing', '', 5],
    ['words at the end of the draft', ' Late.', 4],
    ['Japanese words at the end of the draft', ' 遅れて。', 4],
  ])('"Mark as complete" takes keys while it runs; with %s typed meanwhile, the output is complete and every word stays', async (_, typed, step) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addToDraft(events, ' Mine.');
    await pressSave(events);
    await waitFor(() => expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.mark_complete));
    expect(editor()).toHaveFocus();

    const release = service.holdChanges();
    // the guide's primary action, from the editor
    await events.keyboard('{Control>}{Enter}{/Control}');
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_busy_complete));
    expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.completing);
    expect(editor()).not.toHaveAttribute('readonly');
    if (typed) await events.keyboard(typed);
    expect(editor()).toHaveValue(`The first draft [1]. Mine.${typed}`);
    onStep(4);
    release();
    await waitFor(() => expect(service.status()).toBe('complete'));
    await waitFor(() => onStep(step));
    expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine.');
    if (!typed) {
      // nothing was typed since the version was taken: the editor closes on nothing unsaved
      expect(screen.queryByTestId('draft-editor')).toBeNull();
      expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft [1]. Mine.');
      return;
    }
    // the words typed meanwhile stay in the open editor, with the focus, unsaved
    await waitFor(() => expect(guide()).not.toHaveTextContent(t.guide_busy_complete));
    expect(editor()).toHaveValue(`The first draft [1]. Mine.${typed}`);
    expect(editor()).toHaveFocus();
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(reloadAsks()).toBe(true);
    await pressSave(events);
    await waitFor(() => expect(service.bodies().at(-1)).toBe(`The first draft [1]. Mine.${typed}`));
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
  });
});

describe('a draft the service stored as it generated it', () => {
  it('is saved, and the page says so: "Saved", words that say it is a new version, "Mark as complete", and leaving asks nothing', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    expect(saveState()).toHaveTextContent(t.saved);
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(guide()).toHaveTextContent(/saved as a new version/);
    expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.mark_complete);
    expect(screen.getByTestId('guide-secondary')).toHaveTextContent(t.review_and_complete);
    expect(reloadAsks()).toBe(false);
    // an edit is the person's own, unsaved until a save
    await addToDraft(events, ' Mine.');
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(guide()).toHaveTextContent(t.guide_draft_unsaved);
    expect(reloadAsks()).toBe(true);
  });
});

describe('the save state of the whole page', () => {
  const failed = () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
  const library = () => within(document.getElementById('desktop-sidebar-nav')!).getByRole('link', { name: messages.nav.library });

  it('an outline the service stored as it generated it is saved: "Saved", and a move stores nothing and asks nothing', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openOutlineStep(events);
    await events.click(screen.getByRole('button', { name: t.generate_outline }));
    await screen.findByText(t.guide_outline_ready);
    expect(saveState()).toHaveTextContent(t.saved);
    expect(reloadAsks()).toBe(false);
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    expect(service.saveRequests()).toBe(0);
  });

  // a field of the brief holding words the service does not store, and how it came to
  it.each([
    ['the goal, whose save answered 500 as the person went on to Evidence', 'goal-field', ' in shade', { goal: 'roses garden in shade', base: { goal: 'roses garden' } }],
    ['the title, whose save answered 500 as the person went on to Evidence', 'title-field', ' plan', { title: 'Garden plan', base: { title: 'Garden' } }],
  ])('%s: the badge says "Unsaved", not "Saved"; Ctrl+S stores it', async (_, testId, typed, stored) => {
    const service = serveOutput();
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.type(await screen.findByTestId(testId), typed);
    let failing = true;
    server.use(http.patch(`${API}/outputs/o1`, () => (failing ? failed() : undefined)));
    const toasts = watchToasts();
    await events.click(screen.getByRole('button', { name: t.continue_evidence }));
    onStep(2);
    await waitFor(() => expect(toasts.seen).toContainEqual({ message: messages.common.save_failed_retry, type: 'error' }));
    toasts.stop();
    expect(saveState()).toHaveTextContent(t.unsaved.replace('{shortcut}', 'Ctrl+S'));
    failing = false;
    await pressSave(events);
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
    expect(service.changes.at(-1)).toEqual(stored);
    expect(service.saveRequests()).toBe(0);
  });

  it('a save of the goal that runs: "Saving...", then "Saved"; a tag typed and not added: "Unsaved" until Ctrl+S adds and stores it', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.type(await screen.findByTestId('goal-field'), ' in shade');
    const release = service.holdChanges();
    await events.click(document.getElementById('output-tags')!);
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saving));
    release();
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
    await events.keyboard('roses');
    expect(saveState()).toHaveTextContent(/Unsaved/);
    await pressSave(events);
    await waitFor(() => expect(service.stored().tags).toEqual(['roses']));
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
    expect(service.stored().goal).toBe('roses garden in shade');
  });
});

describe('a save of what the newest version holds', () => {
  const reviewAndComplete = async (events: Events) => {
    await events.click(screen.getByTestId('guide-secondary'));
    await events.click(await screen.findByTestId('mark-complete'));
  };
  // Ctrl+S saves only what is unsaved: with nothing, it does nothing at all
  it.each([
    ['Ctrl+S', 4, pressSave, 'draft', false],
    ['"Save draft"', 4, (events: Events) => events.click(screen.getByTestId('save-draft')), 'draft', true],
    ['"Mark as complete"', 5, reviewAndComplete, 'complete', true],
  ])('after a generation, %s sends no version: "Saved", on step %i', async (_, step, save, status, toastSaved) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    expect(saveState()).toHaveTextContent(t.saved);
    const toasts = watchToasts();
    await save(events);
    await waitFor(() => expect(service.status()).toBe(status));
    await waitFor(() => expect(saveState()).toHaveTextContent(t.saved));
    onStep(step);
    if (toastSaved) expect(toasts.seen).toContainEqual({ message: t.saved, type: 'success' });
    else expect(toasts.seen).toEqual([]);
    toasts.stop();
    expect(service.saveRequests()).toBe(0);
    expect(service.bodies()).toEqual([null, 'The first draft [1].']);
  });
});

describe('the Draft step without draft text', () => {
  it('names the version that keeps the last draft and opens it as unsaved work on top of the newest version, asking first over unsaved edits in words that say what is replaced', async () => {
    // a draft, then a new outline (stored without a body), then a reload
    const service = serveOutput([
      [OUTLINE, 'My kept draft [1].'],
      [NEW_OUTLINE, null],
    ]);
    const events = userEvent.setup();
    renderApp('/writer/o1');
    const kept = await screen.findByTestId('kept-draft');
    onStep(4);
    expect(screen.getByTestId('step-5')).toBeDisabled();
    expect(kept).toHaveTextContent('Your last draft is kept in version 1 (Dec 1, 2026).');
    // the empty state itself is as it was
    expect(screen.getByText(t.draft_empty_title)).toBeVisible();
    expect(screen.getByText(t.draft_empty)).toBeVisible();

    // an edit of the outline is asked about before the kept draft takes its place
    await events.click(screen.getByTestId('step-3'));
    await events.type(screen.getAllByTestId('outline-title')[0]!, ' and more');
    await events.click(screen.getByTestId('step-4'));
    await events.click(await screen.findByRole('button', { name: t.open_kept_draft }));
    let question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.open_kept_title);
    expect(question).toHaveTextContent(t.open_kept_description);
    expect(question).not.toHaveTextContent(messages.common.leave);
    await events.click(within(question).getByRole('button', { name: messages.common.cancel }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(screen.queryByTestId('draft-view')).toBeNull();

    await events.click(screen.getByRole('button', { name: t.open_kept_draft }));
    question = await screen.findByRole('alertdialog');
    await events.click(within(question).getByRole('button', { name: t.open_kept_confirm }));
    // the version's body, citations and outline, not yet the newest version: unsaved, and the
    // steps and the guide follow what is shown
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('My kept draft'));
    expect(within(screen.getByTestId('citation-list')).getByText('Roses need sun')).toBeVisible();
    expect(screen.queryByTestId('kept-draft')).toBeNull();
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(guide()).toHaveTextContent(t.guide_draft_kept);
    expect(screen.getByTestId('guide-primary')).toHaveTextContent(t.save_draft);
    expect(screen.getByTestId('step-5')).toBeEnabled();
    onStep(4);
    await events.click(screen.getByTestId('step-3'));
    expect(screen.getAllByTestId('outline-title').map((field) => (field as HTMLInputElement).value)).toEqual(['Roses', 'Tulips']);
    expect(service.saveRequests()).toBe(0);

    // Ctrl+S stores it as the newest version, which the page opens on after a reload
    await events.click(screen.getByTestId('step-4'));
    await saveAndReadAgain(service, () => pressSave(events));
    expect(service.storedLater()).toEqual([[['Roses', 'Tulips'], 'My kept draft [1].']]);
    expect(saveState()).toHaveTextContent(t.saved);
    expect(guide()).toHaveTextContent(t.guide_draft_saved);
    onStep(4);
    await reload();
    await waitFor(() => onStep(5));
    expect(screen.getByTestId('draft-view')).toHaveTextContent('My kept draft');
  });
});

describe('a draft without an outline', () => {
  it('saved with an empty outline, it keeps the Draft and Finalize steps open, and the page opens on it after a reload', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await events.click(screen.getByTestId('step-3'));
    for (const title of ['Roses', 'Tulips']) await events.click(screen.getByRole('button', { name: t.delete_item.replace('{name}', title) }));
    await events.click(screen.getByTestId('step-4'));
    await saveAndReadAgain(service, () => events.click(screen.getByTestId('save-draft')));
    expect(service.storedLater()).toEqual([[[], 'The first draft [1].']]);
    onStep(4);
    expect(screen.getByTestId('step-5')).toBeEnabled();
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft');

    await reload();
    await waitFor(() => onStep(4));
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft');
    expect(screen.getByTestId('step-5')).toBeEnabled();
  });
});

describe('leaving the page', () => {
  const failed = () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
  type Router = Awaited<ReturnType<typeof openFromList>>;
  const library = () => within(document.getElementById('desktop-sidebar-nav')!).getByRole('link', { name: messages.nav.library });
  const question = () => screen.queryByTestId('unsaved-changes');
  /** Notes whether the leave guard's question shows at any moment from now on. */
  const watchQuestion = () => {
    let asked = question() !== null;
    const observer = new MutationObserver(() => {
      asked ||= question() !== null;
    });
    observer.observe(document.body, { childList: true, subtree: true });
    return () => {
      observer.disconnect();
      return asked;
    };
  };
  /** The stored draft opened from the outputs list, the person's words added in its editor on the Draft step. */
  const editStoredDraft = async (events: Events) => {
    const service = serveOutput([[OUTLINE, 'My draft [1].']]);
    const router = await openFromList(events);
    await events.click(await screen.findByTestId('step-4'));
    await addToDraft(events, ' Mine.');
    return { service, router };
  };
  // how the person leaves, and the address that follows
  const moves: [string, (router: Router, events: Events) => Promise<unknown>, string][] = [
    ['Back', (router) => act(() => router.navigate(-1)), '/writer'],
    ['the sidebar\'s "Library"', (_, events) => events.click(library()), '/library'],
  ];

  it.each(moves)('by %s while Ctrl+S saves the words: waits for the save, then moves without a question', async (_, leave, landed) => {
    const events = userEvent.setup();
    const { service, router } = await editStoredDraft(events);
    const release = service.holdSaves();
    await pressSave(events);
    await waitFor(() => expect(service.saveRequests()).toBe(1));
    const asked = watchQuestion();
    await leave(router, events);
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    release();
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(asked()).toBe(false);
    expect(service.saveRequests()).toBe(1);
    expect(service.bodies().at(-1)).toBe('My draft [1]. Mine.');
  });

  it.each(moves)('by %s with words not saved: saves them first, then moves without a question', async (_, leave, landed) => {
    const events = userEvent.setup();
    const { service, router } = await editStoredDraft(events);
    const asked = watchQuestion();
    await leave(router, events);
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(asked()).toBe(false);
    expect(service.bodies().at(-1)).toBe('My draft [1]. Mine.');
  });

  // the save that fails: the one Ctrl+S started, or the one the move starts
  it.each([
    ['Ctrl+S started', true],
    ['the move starts', false],
  ])('when the save %s fails, asks, and "Stay" keeps the words on the Draft step', async (_, savedFirst) => {
    const events = userEvent.setup();
    const { service, router } = await editStoredDraft(events);
    server.use(http.post(`${API}/outputs/o1/versions`, failed));
    if (savedFirst) {
      await pressSave(events);
      await waitFor(() => expect(saveState()).toHaveTextContent(/Unsaved/));
    }
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(question()).toBeNull());
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    expect(editor()).toHaveValue('My draft [1]. Mine.');
    expect(saveState()).toHaveTextContent(/Unsaved/);
    expect(reloadAsks()).toBe(true);
    onStep(4);
    expect(service.bodies()).toEqual(['My draft [1].']);
  });

  // the field that holds the words, how it is filled, and the save a move starts first, which fails
  it.each([
    [
      'the draft editor',
      async (events: Events) => {
        await editStoredDraft(events);
        return editor();
      },
      http.post(`${API}/outputs/o1/versions`, failed),
    ],
    [
      "an outline section's title",
      async (events: Events) => {
        serveOutput([[OUTLINE, 'My draft [1].']]);
        renderApp('/writer/o1');
        await events.click(await screen.findByTestId('step-3'));
        const title = screen.getAllByTestId('outline-title')[0]!;
        await events.type(title, ' and more');
        return title;
      },
      http.post(`${API}/outputs/o1/versions`, failed),
    ],
    [
      'the goal',
      async (events: Events) => {
        serveOutput();
        renderApp('/writer/o1');
        const goal = await screen.findByTestId('goal-field');
        await events.type(goal, ' in shade');
        return goal;
      },
      http.patch(`${API}/outputs/o1`, failed),
    ],
  ])('%s: when the save a move by the sidebar starts fails, "Stay" gives the focus back to the field', async (_, fill, failing) => {
    const events = userEvent.setup();
    const field = await fill(events);
    server.use(failing);
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(question()).toBeNull());
    await waitFor(() => expect(field).toHaveFocus());
  });

  it('a goal whose save fails as the person goes on to Evidence stays: the Goal step shows it again, a move asks, and the next save stores it', async () => {
    const events = userEvent.setup();
    const service = serveOutput();
    const { router } = renderApp('/writer/o1');
    const goal = await screen.findByTestId('goal-field');
    await events.type(goal, ' in shade');
    let failing = true;
    server.use(http.patch(`${API}/outputs/o1`, () => (failing ? failed() : undefined)));
    // leaving the field for the guide's button starts the save, which fails
    await events.click(screen.getByRole('button', { name: t.continue_evidence }));
    onStep(2);
    await waitFor(() => expect(reloadAsks()).toBe(true));
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(question()).toBeNull());
    expect(currentPath(router)).toBe('/writer/o1');
    await events.click(screen.getByTestId('step-1'));
    expect(await screen.findByTestId('goal-field')).toHaveValue('roses garden in shade');
    failing = false;
    await events.click(library());
    await waitFor(() => expect(currentPath(router)).toBe('/library'));
    expect(question()).toBeNull();
    expect(service.changes.at(-1)).toEqual({ goal: 'roses garden in shade', base: { goal: 'roses garden' } });
  });

  // an action that runs on content nothing unsaved is in: the stored content, how the page is
  // opened and the action started, and what the guide says once it is in
  const actions: Record<string, [Seed, (service: OutputService, events: Events) => Promise<Router>, (service: OutputService, events: Events) => Promise<unknown>, string]> = {
    '"Generate outline"': [
      [],
      (_, events) => openOutlineStep(events, true),
      async (service, events) => {
        const release = service.holdOutlines();
        await events.click(screen.getByRole('button', { name: t.generate_outline }));
        await waitFor(() => expect(service.outlineRequests()).toBe(1));
        return release;
      },
      t.guide_outline_ready,
    ],
    '"Generate draft"': [
      // a stored outline: the page opens on the Draft step, and the evidence is chosen again
      [[OUTLINE, null]],
      async (_, events) => {
        const router = await openFromList(events);
        await events.click(screen.getByTestId('step-2'));
        await screen.findByText(t.guide_evidence_chosen);
        await events.click(screen.getByTestId('step-4'));
        await screen.findByText(t.guide_draft_none);
        return router;
      },
      (_, events) => events.click(screen.getByRole('button', { name: t.generate_draft })),
      t.guide_draft_generated,
    ],
    '"Polish draft"': [
      [],
      (service, events) => openFirstDraft(service, events, true),
      async (_, events) => {
        await events.click(screen.getByRole('button', { name: t.more_options }));
        await events.click(await screen.findByRole('menuitem', { name: t.polish_draft }));
      },
      t.guide_draft_saved,
    ],
  };
  /** Lets the action that runs end: the held outline generation, or the draft generation or polish. */
  const letEnd = async (service: OutputService, held: unknown) => {
    if (typeof held === 'function') held();
    else await service.finish();
  };

  const BACK = moves[0]![0];
  const LIBRARY = moves[1]![0];
  it.each([
    ['"Generate outline"', LIBRARY, 'Stay'],
    ['"Generate outline"', BACK, 'Leave'],
    ['"Generate draft"', BACK, 'Stay'],
    ['"Generate draft"', LIBRARY, 'Leave'],
    ['"Polish draft"', LIBRARY, 'Stay'],
    ['"Polish draft"', BACK, 'Leave'],
  ] as const)('while %s runs on clean content, a move by %s asks; "%s"', async (action, how, answer) => {
    const [seed, open, start, landed] = actions[action]!;
    const [, leave, target] = moves.find(([name]) => name === how)!;
    const service = serveOutput(seed);
    const events = userEvent.setup();
    const router = await open(service, events);
    expect(saveState()).toHaveTextContent(t.saved);
    const versions = service.versions.length;
    const held = await start(service, events);
    await leave(router, events);
    const asking = await screen.findByTestId('unsaved-changes');
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    if (answer === 'Stay') {
      // the generation goes on, and what it made is shown and stored
      await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
      await waitFor(() => expect(question()).toBeNull());
      await letEnd(service, held);
      await waitFor(() => expect(guide()).toHaveTextContent(landed));
      expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
      expect(service.versions.length).toBe(versions + 1);
    } else {
      // it stops: the page tells the service and moves once the service has said so, and
      // nothing of the generation is stored, though its answer comes whole after the move
      const stop = service.holdStops();
      await events.click(within(asking).getByRole('button', { name: messages.common.leave }));
      await waitFor(() => expect(service.stopRequests()).toBe(1));
      await waitFor(() => expect(question()).toBeNull());
      expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
      stop();
      await waitFor(() => expect(currentPath(router)).toBe(target));
      await waitFor(() => expect(screen.queryByTestId('guide-bar')).toBeNull());
      await letEnd(service, held);
      await waitFor(() => expect(service.abandoned()).toBe(1));
      expect(service.versions.length).toBe(versions);
    }
    expect(service.saveRequests()).toBe(0);
  });

  it.each(moves)('by %s while "Mark as complete" runs: waits for it, then moves without a question', async (_, leave, landed) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openFirstDraft(service, events, true);
    const release = service.holdChanges();
    await events.click(screen.getByTestId('guide-primary'));
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_busy_complete));
    const asked = watchQuestion();
    await leave(router, events);
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    release();
    await waitFor(() => expect(currentPath(router)).toBe(landed));
    expect(asked()).toBe(false);
    expect(service.status()).toBe('complete');
  });

  it.each(moves)('by %s while "Mark as complete" runs and its save of the words fails: asks, with the words on the page', async (_, leave) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openFirstDraft(service, events, true);
    await addToDraft(events, ' Mine.');
    await events.click(screen.getByTestId('guide-secondary'));
    await waitFor(() => expect(screen.getByTestId('step-5')).toHaveAttribute('aria-current', 'step'));
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/outputs/o1/versions`, async () => {
        await held;
        return HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
      }),
    );
    await events.click(screen.getByTestId('guide-primary'));
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_busy_complete));
    await leave(router, events);
    // the move waits for completing, which has not stored the words yet
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    release();
    await screen.findByTestId('unsaved-changes');
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    expect(service.status()).not.toBe('complete');
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft [1]. Mine.');
  });

  /** The outline's titles and the body of the newest version stored. */
  const newestStored = (service: OutputService) => {
    const version = service.versions.at(-1)!;
    return [version.outline.map((item) => item.title), version.body];
  };
  const renameFirstSection = async (events: Events) => {
    await events.click(screen.getByTestId('step-3'));
    await events.type(screen.getAllByTestId('outline-title')[0]!, ' and more');
  };

  // a part that differs from the newest version and holds more than the person's own edits of
  // stored content, beside a part the person edited: a move stores nothing and asks; Ctrl+S,
  // the person's own save, stores the outline and the draft the page shows
  it.each([
    [
      'the outline generated again and renamed, beside the draft only an earlier version keeps',
      [[OUTLINE, 'My draft [1].']] as Seed,
      async (events: Events) => {
        renderApp('/writer/o1');
        await events.click(await screen.findByTestId('step-2'));
        await screen.findByText(t.guide_evidence_chosen);
        await events.click(screen.getByTestId('step-3'));
        await events.click(screen.getByRole('button', { name: t.regenerate_outline }));
        await waitFor(() => expect(screen.getByRole('button', { name: t.regenerate_outline })).toBeEnabled());
        await renameFirstSection(events);
      },
      'My draft [1].',
    ],
    [
      'an older version shown on the Finalize step, its outline renamed',
      [
        [OUTLINE, 'Old draft [1].'],
        [NEW_OUTLINE, 'New draft [1].'],
      ] as Seed,
      async (events: Events) => {
        renderApp('/writer/o1');
        await events.click(await screen.findByTestId('details-toggle'));
        await events.click(screen.getByRole('combobox', { name: t.select_version }));
        await events.click(await screen.findByRole('option', { name: /^Version 1/ }));
        await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('Old draft'));
        await renameFirstSection(events);
      },
      'Old draft [1].',
    ],
    [
      'a draft generated that the service did not store, with the person\'s words added',
      [] as Seed,
      async (events: Events) => {
        server.use(
          http.post(`${API}/outputs/o1/generate-draft`, () =>
            HttpResponse.text(`event: done\ndata: ${JSON.stringify({ body: 'Unstored draft [1].', citations: [] })}\n\n`, { headers: { 'content-type': 'text/event-stream' } }),
          ),
        );
        await openDraftStep(events);
        await events.click(screen.getByRole('button', { name: t.generate_draft }));
        await waitFor(() => expect(guide()).toHaveTextContent(t.guide_draft_not_stored));
        await addToDraft(events, ' Mine.');
        await events.click(screen.getByTestId('step-3'));
      },
      'Unstored draft [1]. Mine.',
    ],
  ])('%s: a move asks and stores nothing; Ctrl+S stores what the page shows', async (_, seed, open, draft) => {
    const service = serveOutput(seed);
    const events = userEvent.setup();
    await open(events);
    const versions = service.versions.length;
    const outline = screen.getAllByTestId('outline-title').map((field) => (field as HTMLInputElement).value);
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    expect(service.versions.length).toBe(versions);
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(question()).toBeNull());
    await pressSave(events);
    await waitFor(() => expect(service.versions.length).toBe(versions + 1));
    expect(newestStored(service)).toEqual([outline, draft]);
  });

  it('the outline the service stored as it generated it, renamed by the person: a move stores it without a question', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openOutlineStep(events);
    await events.click(screen.getByRole('button', { name: t.generate_outline }));
    await screen.findByText(t.guide_outline_ready);
    await events.type(screen.getAllByTestId('outline-title')[0]!, ' and more');
    const asked = watchQuestion();
    await events.click(library());
    await screen.findByRole('heading', { level: 1, name: messages.nav.library });
    expect(asked()).toBe(false);
    expect(newestStored(service)).toEqual([['Roses and more', 'Tulips'], null]);
  });

  // what is unsaved without the person's own edits, or while a generation runs: a move stores nothing and asks
  it.each([
    [
      'a draft kept by an earlier version, opened on top of the newest one',
      [
        [OUTLINE, 'My kept draft [1].'],
        [NEW_OUTLINE, null],
      ] as Seed,
      async (events: Events) => {
        renderApp('/writer/o1');
        await events.click(await screen.findByRole('button', { name: t.open_kept_draft }));
        await waitFor(() => expect(guide()).toHaveTextContent(t.guide_draft_kept));
      },
    ],
    [
      'an edited draft being saved before a new draft is generated',
      [] as Seed,
      async (events: Events, service: OutputService) => {
        await openFirstDraft(service, events);
        await addToDraft(events, ' Mine.');
        service.holdSaves();
        await events.click(screen.getByRole('button', { name: t.more_options }));
        await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
        await events.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: t.regenerate_draft_confirm }));
        await waitFor(() => expect(guide()).toHaveTextContent(t.guide_busy_saving));
      },
    ],
  ])('%s: a move stores nothing and asks', async (_, seed, open) => {
    const service = serveOutput(seed);
    const events = userEvent.setup();
    await open(events, service);
    const versions = service.versions.length;
    await events.click(library());
    const asking = await screen.findByTestId('unsaved-changes');
    expect(service.versions.length).toBe(versions);
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(question()).toBeNull());
    expect(saveState()).toHaveTextContent(/Unsaved|Saving/);
    expect(service.versions.length).toBe(versions);
  });
});
