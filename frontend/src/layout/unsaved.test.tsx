import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { createMemoryRouter, Link, Outlet, RouterProvider } from 'react-router';
import { IntlProvider } from 'use-intl';
import { describe, expect, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { UnsavedChangesProvider, useConfirmIfDirty, useRegisterUnsavedChanges } from './unsaved/UnsavedChangesProvider';

let confirm: ((target?: string) => Promise<boolean>) | undefined;

function Editor() {
  const [text, setText] = useState('');
  useRegisterUnsavedChanges(text !== '');
  confirm = useConfirmIfDirty();
  return (
    <>
      <h1>Editor</h1>
      <input aria-label="Body" value={text} onChange={(event) => setText(event.target.value)} />
      <Link to="/other">Elsewhere</Link>
    </>
  );
}

function setup() {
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
          { path: '/other', element: <h1>Other</h1> },
        ],
      },
    ],
    { initialEntries: ['/start', '/editor'], initialIndex: 1 },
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
});
