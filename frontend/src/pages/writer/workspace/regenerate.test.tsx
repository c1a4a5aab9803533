import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeAll, describe, expect, it } from 'vitest';
import messages from '../../../i18n/messages/en.json';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { addToDraft, openFirstDraft, serveOutput } from '../../../test/outputService';

// Regenerating the draft and the outline, against the requests the page makes.

const t = writer.outputs;

describe('regenerating', () => {
  beforeAll(async () => {
    await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
  }, 30_000);

  const guide = () => screen.getByTestId('guide-description');
  const onStep = (step: number) => expect(screen.getByTestId(`step-${step}`)).toHaveAttribute('aria-current', 'step');

  /** Adds the person's own words to the draft. */
  async function addMine(events: ReturnType<typeof userEvent.setup>) {
    await addToDraft(events);
    expect(guide()).toHaveTextContent(t.guide_draft_unsaved);
  }

  /** The first draft with the person's words added, then back on the Outline step. */
  async function editedDraftOnOutlineStep() {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addMine(events);
    await events.click(screen.getByTestId('step-3'));
    return { service, events };
  }

  it('the draft: stays on the Draft step and adds only the generated version when nothing is edited; after an edit it asks, and keeps the edit as a version first', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    const regenerate = async () => {
      await events.click(screen.getByRole('button', { name: t.more_options }));
      await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    };

    // nothing edited: no question, and the generated draft, already stored, is not stored again
    await regenerate();
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The second draft [1].']);
    await within(await screen.findByTestId('citation-list')).findByText('Roses need sun');
    onStep(4);
    expect(guide()).toHaveTextContent(t.guide_draft_generated);

    // after an edit it asks, in words that say the edit is kept as a version; the reading of
    // the output that follows the save answers only once the new draft is in
    await addMine(events);
    const release = service.holdReads();
    await regenerate();
    const question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.regenerate_draft_title);
    expect(question).toHaveTextContent(t.regenerate_draft_description);
    await events.click(within(question).getByRole('button', { name: t.regenerate_draft_confirm }));
    await waitFor(() => expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The second draft [1].', 'The second draft [1]. Mine.']));
    onStep(4);
    await service.finish();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The third draft'));
    // renamed meanwhile: the title shows once the late reading is in
    service.rename('Garden, read late');
    release();
    await screen.findByRole('heading', { level: 1, name: 'Garden, read late' });
    expect(service.bodies().at(-1)).toBe('The third draft [1].');
    // the late reading changed nothing: the page shows the new draft, which the service stored,
    // on its step
    expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved);
    onStep(4);
    expect(screen.getByTestId('draft-view')).toHaveTextContent('The third draft');
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(screen.getByTestId('guide-progress')).toHaveTextContent('Step 4/5');
  }, 30_000);

  it('a reading of the output that answers while the draft is generated, with the version the service stored for it, moves no step and closes nothing', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    await openFirstDraft(service, events);
    await addMine(events);
    // the reading that follows the save made first answers once the new draft is stored, before
    // the generation's own answer
    const releaseReads = service.holdFreshReads();
    const releaseAnswers = service.holdAnswers();
    await events.click(screen.getByRole('button', { name: t.more_options }));
    await events.click(await screen.findByRole('menuitem', { name: t.regenerate }));
    await events.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: t.regenerate_draft_confirm }));
    await service.finish();
    await waitFor(() => expect(service.bodies().at(-1)).toBe('The second draft [1].'));
    service.rename('Garden, read during the generation');
    releaseReads();
    await screen.findByRole('heading', { level: 1, name: 'Garden, read during the generation' });
    releaseAnswers();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The second draft'));
    onStep(4);
    expect(guide()).toHaveTextContent(t.guide_draft_generated);
    expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved);
  }, 30_000);

  it('the outline over an edited draft: asks, changes nothing on Cancel, and keeps the draft as a version before the new outline', async () => {
    const { service, events } = await editedDraftOnOutlineStep();
    const regenerateOutline = () => events.click(screen.getByRole('button', { name: t.regenerate_outline }));

    await regenerateOutline();
    let question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.new_outline_title);
    expect(question).toHaveTextContent(t.new_outline_description);
    // in plain words: what is kept, and what takes the place of what
    expect(question).toHaveTextContent('the current outline and draft are saved as a version first, then a new outline replaces the current one.');
    await events.click(within(question).getByRole('button', { name: messages.common.cancel }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(service.outlineRequests()).toBe(1);
    expect(service.versions).toHaveLength(2);
    expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/);

    await regenerateOutline();
    question = await screen.findByRole('alertdialog');
    await events.click(within(question).getByRole('button', { name: t.new_outline_confirm }));
    await waitFor(() => expect(screen.getAllByTestId('outline-title').map((field) => (field as HTMLInputElement).value)).toEqual(['Lilies']));
    // the edited draft, with the outline it was written on, then the new outline
    expect(service.storedLater()).toEqual([
      [['Roses', 'Tulips'], 'The first draft [1]. Mine.'],
      [['Lilies'], null],
    ]);
    // the Draft step still shows the person's draft, and says what it is: kept in the version
    // saved first, not in the newest one, the new outline's
    await events.click(screen.getByTestId('step-4'));
    expect(screen.getByTestId('draft-editor')).toHaveValue('The first draft [1]. Mine.');
    expect(guide()).toHaveTextContent(t.guide_draft_kept);
    expect(screen.getByTestId('save-state')).toHaveTextContent(/Unsaved/);
  }, 30_000);

  it('the quick draft over an edited draft without an outline asks once and keeps the draft first', async () => {
    const { service, events } = await editedDraftOnOutlineStep();
    for (const title of ['Roses', 'Tulips']) await events.click(screen.getByRole('button', { name: t.delete_item.replace('{name}', title) }));
    await waitFor(() => expect(guide()).toHaveTextContent(t.guide_outline_none));

    await events.click(screen.getByTestId('guide-secondary'));
    const question = await screen.findByRole('alertdialog');
    expect(question).toHaveTextContent(t.new_outline_title);
    await events.click(within(question).getByRole('button', { name: t.new_outline_confirm }));
    await screen.findByText(t.quick_done);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.storedLater()).toEqual([
      [[], 'The first draft [1]. Mine.'],
      [['Lilies'], null],
    ]);
    onStep(4);
    expect(screen.getByTestId('draft-editor')).toHaveValue('The first draft [1]. Mine.');
  }, 30_000);
});
