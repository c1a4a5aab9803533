import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Suspense, useLayoutEffect, useRef, useState } from 'react';
import { createMemoryRouter, Outlet, RouterProvider } from 'react-router';
import { describe, expect, it } from 'vitest';
import { Button } from '../components/Button';
import { UnsavedChangesProvider, useRegisterUnsavedChanges } from '../layout/unsaved/UnsavedChangesProvider';
import { heldWhileLoading, holdPages } from '../test/heldPages';
import { AppProviders } from '../test/render';
import { useCreateThenOpen } from './useCreateThenOpen';

let drawItem: () => void = () => undefined;
/**
 * The page a press opens: it shows its heading once its item has come, after a heading it
 * draws for a moment when `passing` (a state shown while the item is taken in).
 */
function MadePage() {
  const [step, setStep] = useState<'wait' | 'passing' | 'item'>('wait');
  drawItem = () => setStep('item');
  if (step === 'wait') {
    return (
      <button type="button" onClick={() => setStep(passingHeading ? 'passing' : 'item')}>
        Load the item
      </button>
    );
  }
  // another element each time, as a state and the item's own header are
  return step === 'passing' ? (
    <div role="status">
      <h1>For a moment</h1>
    </div>
  ) : (
    <section>
      <h1>Made</h1>
    </section>
  );
}
let passingHeading = false;
const Made = heldWhileLoading(() => <MadePage />);

/** A part that stays through the move (as the layout's do), above the pages. */
function Layout({ create, replace }: { create: () => Promise<string>; replace: boolean }) {
  const opener = useCreateThenOpen<'make'>({ replace });
  return (
    <>
      <Button onClick={() => void opener.run('make', create)} disabled={opener.pending !== null}>
        {opener.pending ? 'Making' : 'Make'}
      </Button>
      <input aria-label="Elsewhere in the layout" />
      <main>
        <Suspense fallback={<p>Loading</p>}>
          <Outlet />
        </Suspense>
      </main>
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

/** A page whose own press makes something: the press goes with the page it was on. */
function PressPage({ create, fails }: { create: () => Promise<string>; fails: boolean }) {
  const opener = useCreateThenOpen<'make'>();
  const pending = opener.pending !== null;
  const button = useRef<HTMLButtonElement>(null);
  // The button drops the focus to the page while the press is pending, as a focused button
  // does in the browser once it is disabled (jsdom keeps the focus on a disabled button).
  useLayoutEffect(() => {
    if (pending) button.current?.blur();
  }, [pending]);
  return (
    <>
      <h1>Press here</h1>
      <button ref={button} type="button" aria-disabled={pending} onClick={() => void opener.run('make', fails ? refused : create)}>
        Make here
      </button>
    </>
  );
}

let refuse: () => void = () => undefined;
/** A create that the service refuses, once the test says so. */
const refused = () =>
  new Promise<string>((_, reject) => {
    refuse = () => reject(new Error('refused'));
  });

function setup({ unsaved = false, replace = false, fails = false } = {}) {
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
            <Layout create={create} replace={replace} />
          </UnsavedChangesProvider>
        ),
        children: [
          { path: '/before', element: <h1>Before</h1> },
          { path: '/here', element: unsaved ? <Unsaved /> : <h1>Here</h1> },
          { path: '/press', element: <PressPage create={create} fails={fails} /> },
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
  it.each([
    { rule: 'opens on top of the page it was made on by default', replace: false, back: 'Here' },
    { rule: 'takes its place when asked to (a form that exists to create the item)', replace: true, back: 'Before' },
  ])('stays pending while the page loads, ends in the render that shows it, and $rule', async ({ replace, back }) => {
    const { router, made } = setup({ replace });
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
    await screen.findByRole('button', { name: 'Load the item' });
    expect(button).toHaveTextContent(/^Make$/);
    expect(router.state.historyAction).toBe(replace ? 'REPLACE' : 'PUSH');
    act(() => void router.navigate(-1));
    await screen.findByRole('heading', { name: back });
    // the press ended with the move: back on the page, the part can make another
    expect(button).toHaveTextContent(/^Make$/);
    await userEvent.click(button);
    await waitFor(() => expect(made()).toBe(2));
  });

  it.each([
    { where: 'after a press that went with the page it was on', moveFocus: false, passing: false, focused: 'Made' },
    { where: 'and again when the page draws its heading anew as its item comes', moveFocus: false, passing: true, focused: 'Made' },
    { where: 'unless the person put the focus elsewhere meanwhile', moveFocus: true, passing: false, focused: null },
  ])('the opened page\'s heading takes the focus once it shows, $where', async ({ moveFocus, passing, focused }) => {
    passingHeading = passing;
    const { router } = setup();
    act(() => void router.navigate('/press'));
    const press = await screen.findByRole('button', { name: 'Make here' });
    const release = holdPages();
    try {
      press.focus();
      await userEvent.keyboard('{Enter}');
      await waitFor(() => expect(router.state.location.pathname).toBe('/made'));
      // the page pressed on is still on screen, its own heading is not the new page's
      expect(screen.getByRole('heading', { name: 'Press here' })).toBeInTheDocument();
    } finally {
      release();
    }
    const load = await screen.findByRole('button', { name: 'Load the item' });
    expect(document.body).toHaveFocus();
    const field = screen.getByRole('textbox', { name: 'Elsewhere in the layout' });
    if (moveFocus) field.focus();
    // the item comes later than the page: the heading shows only then
    act(() => load.click());
    if (passing) {
      await waitFor(() => expect(screen.getByRole('heading', { level: 1, name: 'For a moment' })).toHaveFocus());
      act(() => drawItem());
    }
    const heading = await screen.findByRole('heading', { level: 1, name: 'Made' });
    if (focused) {
      await waitFor(() => expect(heading).toHaveFocus());
      // a resting place: Tab passes it by
      expect(heading).toHaveAttribute('tabindex', '-1');
    } else {
      expect(field).toHaveFocus();
    }
  });

  it('gives the focus back to the pressed control after a failure, when it fell to the page meanwhile', async () => {
    const { router } = setup({ fails: true });
    act(() => void router.navigate('/press'));
    const press = await screen.findByRole('button', { name: 'Make here' });
    press.focus();
    await userEvent.keyboard('{Enter}');
    await waitFor(() => expect(press).toHaveAttribute('aria-disabled', 'true'));
    expect(document.body).toHaveFocus();
    act(() => refuse());
    await waitFor(() => expect(press).toHaveAttribute('aria-disabled', 'false'));
    expect(press).toHaveFocus();
    expect(router.state.location.pathname).toBe('/press');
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
