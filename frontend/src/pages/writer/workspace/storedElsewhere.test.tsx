import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeAll, describe, expect, it } from 'vitest';
import writer from '../../../i18n/messages/writer/en.json';
import { WRITER_CATALOGUES } from '../../../i18n/pageCatalogues';
import { currentPath, reloadAsks, renderApp } from '../../../test/render';
import { addToDraft, NEW_OUTLINE, OUTLINE, openFirstDraft, openFromList, serveOutput } from '../../../test/outputService';

// An output changed elsewhere (another window) while its page was away or open: the page opens
// on the stored output; a field without words of its own follows a change, and words the page
// holds stay over one, which the page says, until "Save my version".

const t = writer.outputs;

beforeAll(async () => {
  await Promise.all([import('../index'), WRITER_CATALOGUES.en()]);
}, 30_000);

const goalField = () => screen.getByTestId('goal-field') as HTMLTextAreaElement;
const windowFocus = () => act(() => void window.dispatchEvent(new Event('focus')));

describe('an output changed elsewhere', () => {
  it('opened again from the outputs list, the Goal step shows the stored goal, and a change builds on it', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    const router = await openFromList(events);
    expect(await screen.findByTestId('goal-field')).toHaveValue('roses garden');
    await act(() => router.navigate('/writer'));
    await screen.findByRole('link', { name: /Garden/ });
    service.goalElsewhere('roses and soil');
    await events.click(screen.getByRole('link', { name: /Garden/ }));
    await waitFor(() => expect(goalField()).toHaveValue('roses and soil'));
    await events.type(goalField(), ' now');
    act(() => goalField().blur());
    await waitFor(() => expect(service.stored().goal).toBe('roses and soil now'));
  });

  it('the goal with nothing typed follows the stored one as the window comes back into focus', async () => {
    const service = serveOutput();
    renderApp('/writer/o1');
    await screen.findByTestId('goal-field');
    service.goalElsewhere('roses and soil');
    windowFocus();
    await waitFor(() => expect(goalField()).toHaveValue('roses and soil'));
    expect(screen.queryByTestId('stored-change')).toBeNull();
  });

  it('words typed in the goal stay over a goal stored elsewhere: leaving the field stores nothing, the page says so, and "Save my version" stores them', async () => {
    const service = serveOutput();
    const events = userEvent.setup();
    renderApp('/writer/o1');
    await events.type(await screen.findByTestId('goal-field'), ' in shade');
    service.goalElsewhere('roses and soil');
    windowFocus();
    const notice = await screen.findByTestId('stored-change');
    expect(goalField()).toHaveValue('roses garden in shade');
    act(() => goalField().blur());
    expect(reloadAsks()).toBe(true);
    await events.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent('roses and soil');
    expect(service.changes).toEqual([]);
    await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(service.stored().goal).toBe('roses garden in shade'));
    await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    expect(goalField()).toHaveValue('roses garden in shade');
  });

  it('a version stored elsewhere with nothing unsaved shows as the window comes back into focus', async () => {
    const service = serveOutput([[OUTLINE, 'My draft [1].']]);
    const events = userEvent.setup();
    await openFromList(events);
    await events.click(await screen.findByTestId('step-4'));
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('My draft'));
    service.storeElsewhere(NEW_OUTLINE, 'Their draft.');
    windowFocus();
    await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('Their draft.'));
    expect(screen.queryByTestId('stored-change')).toBeNull();
  });

  it('a draft with words typed stays over a version stored elsewhere: a move asks rather than saving, and "Save my version" stores a new version, the other one kept', async () => {
    const service = serveOutput([[OUTLINE, 'My draft [1].']]);
    const events = userEvent.setup();
    const router = await openFromList(events);
    await events.click(await screen.findByTestId('step-4'));
    await addToDraft(events, ' Mine.');
    service.storeElsewhere(NEW_OUTLINE, 'Their draft.');
    windowFocus();
    const notice = await screen.findByTestId('stored-change');
    expect(screen.getByTestId('draft-editor')).toHaveValue('My draft [1]. Mine.');
    act(() => void router.navigate('/writer'));
    await events.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/writer/o1?returnTo=%2Fwriter');
    expect(service.saveRequests()).toBe(0);
    await events.click(within(notice).getByRole('button', { name: 'Show the other version' }));
    expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Their draft.');
    await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
    await waitFor(() => expect(service.bodies()).toEqual(['My draft [1].', 'Their draft.', 'My draft [1]. Mine.']));
    await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    expect(screen.getByTestId('draft-editor')).toHaveValue('My draft [1]. Mine.');
    expect(screen.getByTestId('save-state')).toHaveTextContent(t.saved);
    expect(reloadAsks()).toBe(false);
  });

  // A save of a version names the newest version its content builds on; the service refuses one
  // built on an older version than the newest it stores.
  describe('a version saved over one stored elsewhere, and over the page\'s own', () => {
    const pressSave = (events: ReturnType<typeof userEvent.setup>) => events.keyboard('{Control>}s{/Control}');

    it('a version stored elsewhere while the page is open and focused: a save of the draft edited then is refused, the draft stays and the page shows the other version; "Save my version" stores it on that one', async () => {
      const service = serveOutput([[OUTLINE, 'My draft [1].']]);
      const events = userEvent.setup();
      await openFromList(events);
      await events.click(await screen.findByTestId('step-4'));
      await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('My draft'));
      // stored elsewhere with the page focused: nothing reads it
      service.storeElsewhere(NEW_OUTLINE, 'Their draft.');
      await addToDraft(events, ' Mine.');
      await pressSave(events);
      const notice = await screen.findByTestId('stored-change');
      expect(service.versionBases).toEqual([1]);
      expect(service.bodies()).toEqual(['My draft [1].', 'Their draft.']);
      expect(screen.getByTestId('draft-editor')).toHaveValue('My draft [1]. Mine.');
      expect(screen.getByTestId('save-state')).not.toHaveTextContent(t.saved);
      await events.click(within(notice).getByRole('button', { name: 'Show the other version' }));
      expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Their draft.');
      await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
      await waitFor(() => expect(service.bodies()).toEqual(['My draft [1].', 'Their draft.', 'My draft [1]. Mine.']));
      expect(service.versionBases).toEqual([1, 2]);
      await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
      expect(screen.getByTestId('draft-editor')).toHaveValue('My draft [1]. Mine.');
    });

    it('the draft the page\'s own generation stored, edited and saved, builds on that version; one typed on while that save runs builds on its answer: no change elsewhere is said', async () => {
      const service = serveOutput();
      const events = userEvent.setup();
      await openFirstDraft(service, events);
      await addToDraft(events, ' Mine.');
      const release = service.holdSaves();
      await pressSave(events);
      await waitFor(() => expect(service.saveRequests()).toBe(1));
      await events.type(screen.getByTestId('draft-editor'), ' 続き。');
      release();
      await waitFor(() => expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The first draft [1]. Mine.']));
      await waitFor(() => expect(screen.getByTestId('save-state')).not.toHaveTextContent(t.saving));
      await pressSave(events);
      await waitFor(() => expect(service.bodies()).toEqual([null, 'The first draft [1].', 'The first draft [1]. Mine.', 'The first draft [1]. Mine. 続き。']));
      // the generation stored version 2, the first save version 3
      expect(service.versionBases).toEqual([2, 3]);
      expect(screen.queryByTestId('stored-change')).toBeNull();
      expect(screen.getByTestId('draft-editor')).toHaveValue('The first draft [1]. Mine. 続き。');
    });
  });
});
