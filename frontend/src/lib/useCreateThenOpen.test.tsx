import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Suspense, useRef } from 'react';
import { createMemoryRouter, Outlet, RouterProvider } from 'react-router';
import { describe, expect, it } from 'vitest';
import { Button } from '../components/Button';
import { UnsavedChangesProvider, useRegisterUnsavedChanges } from '../layout/unsaved/UnsavedChangesProvider';
import { heldWhileLoading, holdPages } from '../test/heldPages';
import { AppProviders } from '../test/render';
import { useCreateThenOpen } from './useCreateThenOpen';

const Made = heldWhileLoading(() => <h1>Made</h1>);

/** A part that stays through the move (as the layout's do), above the pages. */
function Layout({ create }: { create: () => Promise<string> }) {
  const opener = useCreateThenOpen<'make'>();
  return (
    <>
      <Button onClick={() => void opener.run('make', create)} disabled={opener.pending !== null}>
        {opener.pending ? 'Making' : 'Make'}
      </Button>
      <Suspense fallback={<p>Loading</p>}>
        <Outlet />
      </Suspense>
    </>
  );
}

/** A page holding words the leave guard asks about, in a field of their own. */
function Unsaved() {
  const field = useRef<HTMLInputElement>(null);
  useRegisterUnsavedChanges(true, () => field.current);
  return (
    <>
      <h1>Here</h1>
      <input ref={field} aria-label="Words" defaultValue="kept" />
    </>
  );
}

function setup({ unsaved = false } = {}) {
  let made = 0;
  const create = async () => {
    made += 1;
    return '/made';
  };
  const router = createMemoryRouter(
    [
      {
        element: (
          <UnsavedChangesProvider>
            <Layout create={create} />
          </UnsavedChangesProvider>
        ),
        children: [
          { path: '/before', element: <h1>Before</h1> },
          { path: '/here', element: unsaved ? <Unsaved /> : <h1>Here</h1> },
          { path: '/made', element: <Made /> },
        ],
      },
    ],
    { initialEntries: ['/before', '/here'], initialIndex: 1 },
  );
  render(
    <AppProviders>
      <RouterProvider router={router} />
    </AppProviders>,
  );
  return { router, made: () => made };
}

describe('a press that creates something and opens its page', () => {
  it('stays pending while the page loads, ends in the render that shows it, and the page replaces the one it was made on', async () => {
    const { router, made } = setup();
    const button = screen.getByRole('button', { name: 'Make' });
    const release = holdPages();
    try {
      button.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe('/made'));
      expect(screen.getByRole('heading', { name: 'Here' })).toBeInTheDocument();
      expect(button).toHaveTextContent('Making');
      await userEvent.keyboard('{Enter} ');
      expect(made()).toBe(1);
    } finally {
      release();
    }
    await screen.findByRole('heading', { name: 'Made' });
    expect(button).toHaveTextContent(/^Make$/);
    act(() => void router.navigate(-1));
    await screen.findByRole('heading', { name: 'Before' });
  });

  it('ends when the leave guard holds the move: after "Stay" the page is where it was, and the press works again', async () => {
    const { router, made } = setup({ unsaved: true });
    await userEvent.click(await screen.findByRole('button', { name: 'Make' }));
    const question = await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Make' })).toBeEnabled());
    expect(router.state.location.pathname).toBe('/here');
    expect(made()).toBe(1);
  });
});
