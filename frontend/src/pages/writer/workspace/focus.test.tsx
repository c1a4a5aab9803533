import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { currentPath, renderApp } from '../../../test/render';
import { API, server } from '../../../test/server';
import { addToDraft, editFirstDraftMidText, NEW_OUTLINE, OUTLINE, openDraftStep, openFirstDraft, openOutlineStep, serveOutput, type OutputService } from '../../../test/outputService';

// Where the focus is when the workspace changes under it: a guide button never turns into
// another action while it holds the focus, and a control that goes away (a form that closes,
// an action that ends, an item that leaves its list) leaves the focus where one more Space or
// Enter changes nothing: the editor, the step's heading, an item of the list. Never on the
// page itself, never on a button that acts, and never taken from where the person put it.

const t = writer.outputs;
type Events = ReturnType<typeof userEvent.setup>;

beforeAll(async () => {
  await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
}, 30_000);

const primary = () => screen.getByTestId('guide-primary');
const onStep = (step: number) => expect(screen.getByTestId(`step-${step}`)).toHaveAttribute('aria-current', 'step');
const stepHeading = (name: string) => screen.getByRole('heading', { level: 2, name });

/** What a press can change: what the service stored or was asked for, and what the page shows, opens or asks. */
const pageState = (service: OutputService) => ({
  versions: service.versions.length,
  saves: service.saveRequests(),
  outlines: service.outlineRequests(),
  status: service.status(),
  reviews: service.reviewTriggers(),
  sections: screen.queryAllByTestId('outline-item').length,
  saveState: screen.getByTestId('save-state').textContent,
  guide: screen.getByTestId('guide-description').textContent,
  step: screen.getAllByRole('button').find((button) => button.getAttribute('aria-current') === 'step')?.textContent,
  opened: document.querySelectorAll('[aria-expanded="true"], [aria-pressed="true"], [role="alertdialog"], [role="menu"]').length,
  editor: screen.queryByTestId('draft-editor') !== null,
});

/** The output is complete, and the one automatic review of its complete version was asked for. */
const completed = (service: OutputService) =>
  waitFor(() => {
    expect(service.status()).toBe('complete');
    expect(service.reviewTriggers()).toBe(1);
  });

/** One more Space, then Enter, on `focused` (which keeps the focus) changes nothing. */
const pressedChangeNothing = async (service: OutputService, events: Events, focused: HTMLElement) => {
  const before = pageState(service);
  await events.keyboard(' ');
  await events.keyboard('{Enter}');
  expect(focused).toHaveFocus();
  expect(pageState(service)).toEqual(before);
};
/** Presses the guide's primary button from the keyboard, as a person who tabbed to it does. */
const pressPrimary = async (events: Events) => {
  primary().focus();
  await events.keyboard('{Enter}');
};

describe('a guide button that holds the focus', () => {
  it('"Save draft" pressed with the mouse while the draft editor is open gives the focus back to the editor at its caret: once the save is in and the button reads "Mark as complete", Space and the words typed go into the draft, and nothing completes the output', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const area = await editFirstDraftMidText(service, events);
    const release = service.holdSaves();
    expect(primary()).toHaveTextContent(t.save_draft);
    await events.click(primary());
    await waitFor(() => expect(service.saveRequests()).toBe(1));
    expect(area).toHaveFocus();
    release();
    await waitFor(() => expect(primary()).toHaveTextContent(t.mark_complete));
    await events.keyboard(' and only');

    expect(area).toHaveFocus();
    expect(area).toHaveValue('The first and only draft [1]. Mine.');
    expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine.');
    expect(service.status()).toBe('draft');
    expect(service.reviewTriggers()).toBe(0);
    onStep(4);
  });

  // what is pressed from the keyboard, how to get there, what ends it, and the heading of the
  // step that has the focus then: never the guide button, whose action has changed, nor a
  // button of the step ("Add section", "Save draft", "Show version and citation details")
  it.each([
    ['"Generate outline", once the outline is in', (_: OutputService, events: Events) => openOutlineStep(events), t.generate_outline, async () => undefined, t.outline_heading],
    ['"Generate draft", once the draft is in', (_: OutputService, events: Events) => openDraftStep(events), t.generate_draft, (service: OutputService) => service.finish(), t.step_draft],
    [
      '"Save draft" with the editor closed, once the version is saved',
      async (service: OutputService, events: Events) => {
        await openFirstDraft(service, events);
        await addToDraft(events, ' Mine.');
        await events.click(screen.getByTestId('edit-source'));
      },
      t.save_draft,
      (service: OutputService) => waitFor(() => expect(service.bodies().at(-1)).toBe('The first draft [1]. Mine.')),
      t.step_draft,
    ],
    [
      '"Mark as complete" on the Finalize step, once the output is complete',
      async (service: OutputService, events: Events) => {
        await openFirstDraft(service, events);
        await events.click(screen.getByTestId('guide-secondary'));
        await waitFor(() => onStep(5));
      },
      t.mark_complete,
      completed,
      t.step_finalize,
    ],
  ])('%s: the focus goes to the step\'s heading, where Space and Enter change nothing', async (_, open, label, end, heading) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await open(service, events);
    expect(primary()).toHaveTextContent(label);
    const before = primary().textContent;
    await pressPrimary(events);
    await end(service);
    await waitFor(() => expect(primary().textContent).not.toBe(before));
    await waitFor(() => expect(stepHeading(heading)).toHaveFocus());
    await pressedChangeNothing(service, events, stepHeading(heading));
  });
});

describe('a guide action that changes the step', () => {
  const content = () => screen.getByTestId('step-content');
  const openGoal = async () => {
    renderApp('/writer/o1');
    await screen.findByTestId('guide-bar');
  };
  const pressSecondary = async (events: Events) => {
    screen.getByTestId('guide-secondary').focus();
    await events.keyboard('{Enter}');
  };
  // what is pressed from the keyboard, how to get there, what ends it, and the step it opens:
  // the step's content takes the focus, as on every change of step
  it.each([
    ['"Continue to evidence"', openGoal, pressPrimary, async () => undefined, 2],
    ['"Continue to draft"', async (_: OutputService, events: Events) => {
      await openOutlineStep(events);
      await events.click(primary());
      await screen.findByText(t.guide_outline_ready);
    }, pressPrimary, async () => undefined, 4],
    ['the quick "Generate draft"', openGoal, pressSecondary, (service: OutputService) => service.finish(), 4],
    ['"Mark as complete" on the Draft step', (service: OutputService, events: Events) => openFirstDraft(service, events), pressPrimary, completed, 5],
    ['"Review and complete"', (service: OutputService, events: Events) => openFirstDraft(service, events), pressSecondary, async () => undefined, 5],
    ['"Open draft" on a complete output', async (service: OutputService, events: Events) => {
      await openFirstDraft(service, events);
      await events.click(primary());
      await waitFor(() => expect(screen.getByTestId('guide-secondary')).toHaveTextContent(t.open_draft));
      await completed(service);
    }, pressSecondary, async () => undefined, 4],
  ])('%s: the focus rests on the content of the step it opens, where Space and Enter change nothing', async (_, open, press, end, step) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await open(service, events);
    await press(events);
    await end(service);
    await waitFor(() => onStep(step));
    await waitFor(() => {
      expect(screen.getByTestId('guide-primary')).not.toBeDisabled();
      expect(screen.getByTestId('guide-primary')).not.toHaveAttribute('aria-disabled');
    });
    await waitFor(() => expect(content()).toHaveFocus());
    await pressedChangeNothing(service, events, content());
  });
});

describe('a control that goes away', () => {
  it.each([
    [t.polish_draft, 'Polished: The first draft [1].'],
    [t.regenerate, 'The second draft [1].'],
  ])('"%s" from the draft menu: once it ends, the focus is on the Draft step\'s heading', async (item, shown) => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: item }));
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent(shown));
    await waitFor(() => expect(stepHeading(t.step_draft)).toHaveFocus());
    await pressedChangeNothing(service, events, stepHeading(t.step_draft));
  });

  it('a generation that ends leaves the focus where the person put it meanwhile', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    const search = screen.getByRole('combobox', { name: 'Search across all content' });
    search.focus();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(search).toHaveFocus();
  });

  it('"Open it" on the kept draft: the focus is on the Draft step\'s heading', async () => {
    const service = serveOutput([
      [OUTLINE, 'My kept draft [1].'],
      [NEW_OUTLINE, null],
    ]);
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.click(await screen.findByRole('button', { name: t.open_kept_draft }));
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('My kept draft'));
    await waitFor(() => expect(stepHeading(t.step_draft)).toHaveFocus());
    await pressedChangeNothing(service, events, stepHeading(t.step_draft));
  });

  it.each([
    ['"Save to knowledge"', 'file-submit'],
    ['"Cancel"', null],
  ])('the Finalize step\'s "Save to knowledge" panel closed by %s gives the focus back to the button that opened it', async (_, submit) => {
    // a stored draft: the page opens on the Finalize step
    serveOutput([[OUTLINE, 'My draft [1].']]);
    server.use(http.post(`${API}/insights`, () => HttpResponse.json({ insight: { doc_id: 'i1' } }, { status: 201 })));
    const events = userEvent.setup();
    renderApp('/writer/o1');
    const toggle = await screen.findByTestId('file-toggle');
    await events.click(toggle);
    const panel = screen.getByTestId('file-panel');
    await events.click(submit ? within(panel).getByTestId(submit) : within(panel).getByRole('button', { name: /cancel/i }));
    await waitFor(() => expect(screen.queryByTestId('file-panel')).toBeNull());
    expect(toggle).toHaveFocus();
  });
});

describe('an item that leaves its list', () => {
  const EVIDENCE = [
    ['n1', 'Roses need sun'],
    ['n2', 'Tulips in spring'],
    ['n3', 'Lilies in shade'],
  ].map(([doc_id, title]) => ({ doc_id, doc_type: 'note', title, snippet: 'garden', score: 0.8, source: 'fts', anchor_id: null }));
  const evidence = () => within(screen.getByRole('region', { name: t.evidence_heading }));
  const checkbox = (title: string) => evidence().getByRole('checkbox', { name: title });
  const checked = () => evidence().getAllByRole('checkbox').map((box) => [box.getAttribute('id'), (box as HTMLInputElement).checked]);

  // the items unchosen first, the one whose checkbox is pressed, and where the focus goes: the
  // item now at its place in the list it left, else the one before it, else (that list gone) the other list
  it.each([
    ['the first chosen item', [], 'Roses need sun', { item: 'Tulips in spring' }],
    ['a middle chosen item', [], 'Tulips in spring', { item: 'Lilies in shade' }],
    ['the last chosen item', [], 'Lilies in shade', { item: 'Tulips in spring' }],
    ['the one chosen item, whose list then goes', ['Tulips in spring', 'Lilies in shade'], 'Roses need sun', { listOf: 'Roses need sun' }],
    ['the one item left to choose, whose list then goes', ['Roses need sun'], 'Roses need sun', { listOf: 'Roses need sun' }],
  ])('evidence: %s moved to the other list leaves the focus on an item or a list, where Space and Enter change nothing', async (_, unchosen, pressed, target) => {
    const service = serveOutput();
    server.use(http.post(`${API}/outputs/o1/retrieve-evidence`, () => HttpResponse.json({ evidence: EVIDENCE, has_sufficient_evidence: true, warning: null })));
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.click(await screen.findByTestId('guide-primary'));
    await waitFor(() => expect(evidence().getAllByRole('checkbox').filter((box) => (box as HTMLInputElement).checked)).toHaveLength(3));
    for (const title of unchosen) await events.click(checkbox(title));

    const wasChecked = (checkbox(pressed) as HTMLInputElement).checked;
    await events.click(checkbox(pressed));
    expect(checkbox(pressed)).toHaveProperty('checked', !wasChecked);
    const focused = () => ('item' in target ? checkbox(target.item!).closest('li') : checkbox(target.listOf!).closest('ul'))!;
    await waitFor(() => expect(focused()).toHaveFocus());
    const before = checked();
    await pressedChangeNothing(service, events, focused());
    expect(checked()).toEqual(before);
  });

  const THREE = [...OUTLINE, ...NEW_OUTLINE];
  // the outline, the section deleted, and where the focus goes: the section now at its place,
  // else the one before it, else (the outline empty) the step's heading
  it.each([
    ['the first section', THREE, 'Roses', 'Tulips'],
    ['a middle section', THREE, 'Tulips', 'Lilies'],
    ['the last section', THREE, 'Lilies', 'Tulips'],
    ['the one section, whose list then goes', NEW_OUTLINE, 'Lilies', null],
  ])('outline: "Delete" on %s leaves the focus on a section or the heading, where Space and Enter change nothing', async (_, outline, deleted, next) => {
    const service = serveOutput([[outline, null]]);
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.click(await screen.findByTestId('step-3'));
    await events.click(await screen.findByRole('button', { name: t.delete_item.replace('{name}', deleted) }));
    expect(screen.queryByDisplayValue(deleted)).toBeNull();
    const focused = () => (next ? screen.getByDisplayValue(next).closest('li')! : stepHeading(t.outline_heading));
    await waitFor(() => expect(focused()).toHaveFocus());
    await pressedChangeNothing(service, events, focused());
    // "Undo" goes away with its bar: the focus goes to the section it brought back
    await events.click(screen.getByRole('button', { name: new RegExp(`^${t.undo}`) }));
    await waitFor(() => expect(screen.getByDisplayValue(deleted).closest('li')).toHaveFocus());
  });
});

describe('"Stay" on the leave question', () => {
  const library = () => within(document.getElementById('desktop-sidebar-nav')!).getByRole('link', { name: messages.nav.library });
  type Router = Awaited<ReturnType<typeof openOutlineStep>>;
  const back = (router: Router) => act(() => router.navigate(-1));
  const viaLibrary = (_: Router, events: Events) => events.click(library());
  const stay = async (events: Events) => {
    const asking = await screen.findByTestId('unsaved-changes');
    await events.click(within(asking).getByRole('button', { name: messages.common.stay }));
    await waitFor(() => expect(screen.queryByTestId('unsaved-changes')).toBeNull());
  };

  // what runs, how it is started (from the guide's button or the draft menu, with the mouse) and
  // held, how the person leaves, and the heading the focus rests on once it has ended
  it.each([
    [
      '"Generate outline"',
      async (service: OutputService, events: Events) => {
        const router = await openOutlineStep(events, true);
        const release = service.holdOutlines();
        await events.click(primary());
        return { router, end: async () => release() };
      },
      viaLibrary,
      t.outline_heading,
    ],
    [
      '"Generate draft"',
      async (service: OutputService, events: Events) => {
        const router = await openDraftStep(events, true);
        await events.click(primary());
        return { router, end: () => service.finish() };
      },
      back,
      t.step_draft,
    ],
    [
      '"Polish draft"',
      async (service: OutputService, events: Events) => {
        const router = await openFirstDraft(service, events, true);
        await events.click(screen.getByRole('button', { name: t.more_options }));
        await events.click(await screen.findByRole('menuitem', { name: t.polish_draft }));
        return { router, end: () => service.finish() };
      },
      back,
      t.step_draft,
    ],
  ])('while %s runs: the focus goes to the busy guide button, which takes no press, and once it has ended to the step\'s heading', async (_, start, leave, heading) => {
    const service = serveOutput();
    const events = userEvent.setup();
    const { router, end } = await start(service, events);
    await waitFor(() => expect(primary()).toHaveAttribute('aria-disabled', 'true'));
    await leave(router, events);
    await stay(events);
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    await waitFor(() => expect(primary()).toHaveFocus());
    const before = pageState(service);
    await events.keyboard(' ');
    await events.keyboard('{Enter}');
    expect(primary()).toHaveFocus();
    expect(pageState(service)).toEqual(before);
    await end();
    await waitFor(() => expect(stepHeading(heading)).toHaveFocus());
  });

  it('after a failed save of the goal when the Goal step is not shown: the focus goes to the step\'s content', async () => {
    const service = serveOutput();
    server.use(http.patch(`${API}/outputs/o1`, () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 })));
    const events = userEvent.setup();
    const { router } = renderApp('/writer/o1');
    await events.type(await screen.findByTestId('goal-field'), ' in shade');
    await events.click(screen.getByRole('button', { name: t.continue_evidence }));
    await waitFor(() => onStep(2));
    await events.click(library());
    await stay(events);
    expect(currentPath(router)).toBe('/writer/o1');
    const content = screen.getByTestId('step-content');
    await waitFor(() => expect(content).toHaveFocus());
    await pressedChangeNothing(service, events, content);
  });
});
