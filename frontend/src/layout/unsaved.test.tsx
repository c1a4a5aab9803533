import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { createMemoryRouter, Link, Outlet, RouterProvider } from 'react-router';
import { IntlProvider } from 'use-intl';
import { describe, expect, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { useAddressWriter } from '../lib/queryState';
import { UnsavedChangesProvider, useConfirmIfDirty, useRegisterUnsavedChanges } from './unsaved/UnsavedChangesProvider';

let confirm: ((target?: string) => Promise<boolean>) | undefined;

function Editor() {
  const [text, setText] = useState('');
  const writeAddress = useAddressWriter();
  useRegisterUnsavedChanges(text !== '');
  confirm = useConfirmIfDirty();
  return (
    <>
      <h1>Editor</h1>
      <input aria-label="Body" value={text} onChange={(event) => setText(event.target.value)} />
      <Link to="/other">Elsewhere</Link>
      <Link to="/editor?tab=b">Same page, other tab</Link>
      <button type="button" onClick={() => writeAddress(() => ({ search: 'filter=mine' }))}>
        Filter
      </button>
      <Notes />
    </>
  );
}

/** A second part of the page with edits of its own, which it can drop. */
function Notes() {
  const [text, setText] = useState('');
  useRegisterUnsavedChanges(text !== '');
  return (
    <>
      <input aria-label="Notes" value={text} onChange={(event) => setText(event.target.value)} />
      <button type="button" onClick={() => setText('')}>
        Drop notes
      </button>
    </>
  );
}

/** A field that saves itself when it is left; its save waits for `hold` and answers as `answer` says. */
const saver = { answer: true, sent: [] as string[], hold: Promise.resolve() };
function SelfSaving() {
  const [text, setText] = useState('');
  const [stored, setStored] = useState('');
  const save = async () => {
    saver.sent.push(text);
    await saver.hold;
    if (!saver.answer) return false;
    setStored(text);
    return true;
  };
  useRegisterUnsavedChanges(text !== stored, save);
  return (
    <>
      <h1>Field</h1>
      <input aria-label="Goal" value={text} onChange={(event) => setText(event.target.value)} />
      <Link to="/other">Elsewhere</Link>
    </>
  );
}

function setup(initial = '/editor') {
  const router = createMemoryRouter(
    [
      {
        element: (
          <UnsavedChangesProvider>
            <Outlet />
          </UnsavedChangesProvider>
        ),
        children: [
          { path: '/start', element: <h1>Start</h1> },
          { path: '/editor', element: <Editor /> },
          { path: '/field', element: <SelfSaving /> },
          { path: '/other', element: <h1>Other</h1> },
        ],
      },
    ],
    { initialEntries: ['/start', initial], initialIndex: 1 },
  );
  render(
    <IntlProvider locale="en" messages={en}>
      <RouterProvider router={router} />
    </IntlProvider>,
  );
  return router;
}

const dialog = () => screen.findByTestId('unsaved-changes');

describe('unsaved-changes guard', () => {
  it('lets clean pages go without asking', async () => {
    const router = setup();
    await userEvent.click(await screen.findByRole('link', { name: 'Elsewhere' }));
    expect(router.state.location.pathname).toBe('/other');
  });

  it('holds a link click; "Stay" keeps the page, "Leave" follows the link', async () => {
    const router = setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(router.state.location.pathname).toBe('/editor');
    expect(screen.getByLabelText('Body')).toHaveValue('draft');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/other'));
  });

  it('holds the back button and asks again after "Stay"', async () => {
    const router = setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await act(async () => {
      await router.navigate(-1);
    });
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(router.state.location.pathname).toBe('/editor');
    await act(async () => {
      await router.navigate(-1);
    });
    const leave = within(await dialog()).getByRole('button', { name: 'Leave' });
    await act(async () => {
      leave.click();
    });
    await waitFor(() => expect(router.state.location.pathname).toBe('/start'));
  });

  it('cancels the 401 confirmation and answers it with the choice', async () => {
    setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    let answer: boolean | undefined;
    const event = new CustomEvent('lumeth:confirm-auth-navigation', {
      cancelable: true,
      detail: { resolve: (value: boolean) => (answer = value) },
    });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(answer).toBe(false));
  });

  it('a newer question answers the pending one with no', async () => {
    setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    let first: Promise<boolean> | undefined;
    let second: Promise<boolean> | undefined;
    act(() => {
      first = confirm?.();
      second = confirm?.('/other');
    });
    await expect(first).resolves.toBe(false);
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Leave' }));
    await expect(second).resolves.toBe(true);
    await screen.findByRole('heading', { name: 'Other' });
  });

  it('a "Leave" that keeps the page leaves the guard armed for the edits still on it', async () => {
    const router = setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await userEvent.click(screen.getByRole('link', { name: 'Same page, other tab' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(router.state.location.search).toBe('?tab=b'));
    expect(screen.getByLabelText('Body')).toHaveValue('draft');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await dialog();
    expect(router.state.location.pathname).toBe('/editor');
  });

  it('each part counts on its own: one part dropping its edits does not clear the other', async () => {
    const router = setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await userEvent.type(screen.getByLabelText('Notes'), 'aside');
    await userEvent.click(screen.getByRole('button', { name: 'Drop notes' }));
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(router.state.location.pathname).toBe('/editor');
  });

  it("a page's own change of its address is not leaving: it asks nothing, and the guard stays armed", async () => {
    const router = setup();
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await userEvent.click(screen.getByRole('button', { name: 'Filter' }));
    await waitFor(() => expect(router.state.location.search).toBe('?filter=mine'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    await act(async () => {
      await router.navigate(-1);
    });
    await dialog();
  });

  it('a field that saves itself is saved before an in-app move instead of asking; a failed save asks', async () => {
    saver.answer = true;
    saver.sent = [];
    let router = setup('/field');
    await userEvent.type(await screen.findByLabelText('Goal'), 'grow roses');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await screen.findByRole('heading', { name: 'Other' });
    expect(saver.sent).toEqual(['grow roses']);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    document.body.innerHTML = '';

    saver.answer = false;
    saver.sent = [];
    router = setup('/field');
    await userEvent.type(await screen.findByLabelText('Goal'), 'grow tulips');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(saver.sent).toEqual(['grow tulips']);
    expect(router.state.location.pathname).toBe('/field');
    expect(screen.getByLabelText('Goal')).toHaveValue('grow tulips');
  });

  it('words typed into the field while it is saved before a move are saved too before the page leaves', async () => {
    let release!: () => void;
    saver.answer = true;
    saver.sent = [];
    saver.hold = new Promise<void>((resolve) => (release = resolve));
    setup('/field');
    const field = await screen.findByLabelText('Goal');
    await userEvent.type(field, 'grow roses');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await waitFor(() => expect(saver.sent).toEqual(['grow roses']));
    await userEvent.type(field, ' and tulips');
    release();
    await screen.findByRole('heading', { name: 'Other' });
    expect(saver.sent).toEqual(['grow roses', 'grow roses and tulips']);
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    saver.hold = Promise.resolve();
  });

  it('a reload asks while edits are held, and not once the person agreed to the sign-in redirect', async () => {
    setup();
    const unload = () => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(unload()).toBe(false);
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    expect(unload()).toBe(true);
    let answer: boolean | undefined;
    act(() => {
      window.dispatchEvent(
        new CustomEvent('lumeth:confirm-auth-navigation', { cancelable: true, detail: { resolve: (value: boolean) => (answer = value) } }),
      );
    });
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Leave' }));
    await waitFor(() => expect(answer).toBe(true));
    expect(unload()).toBe(false);
  });
});
