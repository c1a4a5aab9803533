import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useRef, useState } from 'react';
import { createMemoryRouter, Link, Outlet, RouterProvider } from 'react-router';
import { IntlProvider } from 'use-intl';
import { describe, expect, expectTypeOf, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { useAddressWriter } from '../lib/queryState';
import {
  UnsavedChangesProvider,
  useConfirmIfDirty,
  useConfirmReplacing,
  useRegisterUnsavedChanges,
  useSaveInFlight,
  type WordsField,
} from './unsaved/UnsavedChangesProvider';
import { useWordsField } from './unsaved/useWordsField';

let confirm: ((target?: string) => Promise<boolean>) | undefined;

function Editor() {
  const [text, setText] = useState('');
  const field = useRef<HTMLInputElement>(null);
  const writeAddress = useAddressWriter();
  useRegisterUnsavedChanges(text !== '', () => field.current);
  confirm = useConfirmIfDirty();
  return (
    <>
      <h1>Editor</h1>
      <input ref={field} aria-label="Body" value={text} onChange={(event) => setText(event.target.value)} />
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
  const field = useRef<HTMLInputElement>(null);
  useRegisterUnsavedChanges(text !== '', () => field.current);
  return (
    <>
      <input ref={field} aria-label="Notes" value={text} onChange={(event) => setText(event.target.value)} />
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
  const field = useRef<HTMLInputElement>(null);
  const save = async () => {
    saver.sent.push(text);
    await saver.hold;
    if (!saver.answer) return false;
    setStored(text);
    return true;
  };
  useRegisterUnsavedChanges(text !== stored, () => field.current, save);
  return (
    <>
      <h1>Field</h1>
      <input ref={field} aria-label="Goal" value={text} onChange={(event) => setText(event.target.value)} />
      <Link to="/other">Elsewhere</Link>
    </>
  );
}

/**
 * A form of several fields saved by a press ("Save", refused every time), as most forms are:
 * a move asks about its words, as no save of it runs. "Remove section" takes a field away with
 * its words; "Close" asks before it drops the form.
 */
function PressForm() {
  const [values, setValues] = useState({ name: '', description: '', section: '' });
  const [pinned, setPinned] = useState(false);
  const [withSection, setWithSection] = useState(true);
  const [open, setOpen] = useState(true);
  const words = useWordsField();
  const inFlight = useSaveInFlight();
  const dirty = open && (pinned || Object.values(values).some(Boolean));
  useRegisterUnsavedChanges(dirty, words.field, inFlight.wait);
  const confirmReplacing = useConfirmReplacing();
  if (!open) return <h1>Closed</h1>;
  const field = (key: keyof typeof values, label: string) => ({
    'aria-label': label,
    value: values[key],
    onChange: (event: { target: { value: string } }) => setValues((current) => ({ ...current, [key]: event.target.value })),
  });
  return (
    <form
      ref={words.part}
      onSubmit={(event) => {
        event.preventDefault();
        void inFlight.track(Promise.reject(new Error('refused')));
      }}
    >
      <h1>Form</h1>
      <input {...field('name', 'Name')} />
      <textarea {...field('description', 'Description')} />
      {withSection ? <input {...field('section', 'Section')} /> : null}
      <label>
        <input type="checkbox" checked={pinned} onChange={(event) => setPinned(event.target.checked)} />
        Pinned
      </label>
      <button
        type="button"
        onClick={() => {
          setWithSection(false);
          setValues((current) => ({ ...current, section: '' }));
        }}
      >
        Remove section
      </button>
      <button type="submit">Save</button>
      <button type="button" onClick={() => confirmReplacing(dirty, () => setOpen(false))}>
        Close
      </button>
      <Link to="/other">Elsewhere</Link>
    </form>
  );
}

/**
 * Two parts with words when the sign-in lapses: "Body" keeps its words through the sign-in as
 * `keeper.keeps` says (and records what it kept), "Comment" keeps nothing of its own.
 */
const keeper = { keeps: true, kept: [] as string[] };
function Lapsing() {
  const [text, setText] = useState('');
  const [comment, setComment] = useState('');
  const field = useRef<HTMLInputElement>(null);
  const commentField = useRef<HTMLInputElement>(null);
  const live = useRef(text);
  live.current = text;
  useRegisterUnsavedChanges(text !== '', () => field.current, undefined, () => {
    if (keeper.keeps) keeper.kept.push(live.current);
    return keeper.keeps;
  });
  useRegisterUnsavedChanges(comment !== '', () => commentField.current);
  return (
    <>
      <h1>Lapsing</h1>
      <input ref={field} aria-label="Body" value={text} onChange={(event) => setText(event.target.value)} />
      <input ref={commentField} aria-label="Comment" value={comment} onChange={(event) => setComment(event.target.value)} />
    </>
  );
}

/** A part with work running on the service's side, which "Leave" gives up: the give-up waits for `release`. */
const runner = { givenUp: 0, release: () => undefined as void };
function Running() {
  const field = useRef<HTMLButtonElement>(null);
  confirm = useConfirmIfDirty();
  const giveUp = () =>
    new Promise<void>((resolve) => {
      runner.givenUp += 1;
      runner.release = resolve;
    });
  useRegisterUnsavedChanges(true, () => field.current, undefined, undefined, giveUp);
  return (
    <>
      <h1>Running</h1>
      <button ref={field} type="button">
        Generating
      </button>
      <Link to="/other">Elsewhere</Link>
    </>
  );
}

/** A 401 redirect asks the guard: answers the promise of its answer. */
function signInLapses() {
  let answer!: (value: boolean) => void;
  const answered = new Promise<boolean>((resolve) => (answer = resolve));
  const event = new CustomEvent('lumeth:confirm-auth-navigation', { cancelable: true, detail: { resolve: answer } });
  act(() => void window.dispatchEvent(event));
  expect(event.defaultPrevented).toBe(true);
  return answered;
}

function setup(initial = '/editor', before = '/start') {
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
          { path: '/form', element: <PressForm /> },
          { path: '/lapsing', element: <Lapsing /> },
          { path: '/running', element: <Running /> },
          { path: '/other', element: <h1>Other</h1> },
        ],
      },
    ],
    { initialEntries: [before, initial], initialIndex: 1 },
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

  // Another entry of the same address may be a page of its own (a new-note form opened again)
  it('holds Back to another entry of the same address', async () => {
    const router = setup('/editor', '/editor');
    const left = router.state.location.key;
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    await act(async () => {
      await router.navigate(-1);
    });
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(router.state.location.key).toBe(left);
    expect(screen.getByLabelText('Body')).toHaveValue('draft');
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

  it.each([
    ['a link', async () => userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }))],
    ['a confirmed move', async () => void act(() => void confirm?.('/other'))],
  ])('by %s, "Stay" gives nothing up; "Leave" closes the question and moves once the part has given up what runs', async (_, move) => {
    runner.givenUp = 0;
    const router = setup('/running');
    await screen.findByRole('heading', { name: 'Running' });
    await move();
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    expect(runner.givenUp).toBe(0);
    expect(router.state.location.pathname).toBe('/running');
    await move();
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Leave' }));
    expect(runner.givenUp).toBe(1);
    await waitFor(() => expect(screen.queryByTestId('unsaved-changes')).toBeNull());
    expect(router.state.location.pathname).toBe('/running');
    act(() => runner.release());
    await screen.findByRole('heading', { name: 'Other' });
    expect(router.state.location.pathname).toBe('/other');
  });

  it('a registration names the field of its words', () => {
    expectTypeOf(useRegisterUnsavedChanges).parameter(1).toEqualTypeOf<WordsField>();
  });

  // The press that raised the question (a link, "Close", the Save pressed before Back) had the
  // focus: "Stay" gives it back to the words instead, where one more key types on.
  it.each([
    { part: 'a form saved by a press, with no save running', path: '/form', field: 'Name', ask: 'link' },
    { part: 'a form saved by a press, with no save running', path: '/form', field: 'Name', ask: 'Back' },
    { part: 'a form saved by a press, with no save running', path: '/form', field: 'Name', ask: 'Close' },
    { part: 'a field that saves itself, whose save fails', path: '/field', field: 'Goal', ask: 'link' },
    { part: 'a field that saves itself, whose save fails', path: '/field', field: 'Goal', ask: 'Back' },
    { part: 'a part with no save', path: '/editor', field: 'Body', ask: 'link' },
    { part: 'a part with no save', path: '/editor', field: 'Body', ask: 'Back' },
  ])('"Stay" on a question about $part, raised by $ask, gives the focus back to its field', async ({ path, field: label, ask }) => {
    saver.answer = false;
    const router = setup(path);
    const field = await screen.findByLabelText(label);
    await userEvent.type(field, 'draft');
    // the Save the person pressed keeps the focus, as it does after a refused save
    if (path === '/form') await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    if (ask === 'Back') {
      await act(async () => {
        await router.navigate(-1);
      });
    } else if (ask === 'link') await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    else await userEvent.click(screen.getByRole('button', { name: ask }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(field).toHaveFocus());
    await userEvent.keyboard('s');
    expect(field).toHaveValue('drafts');
    expect(router.state.location.pathname).toBe(path);
    saver.answer = true;
  });

  it('with two parts holding words and no save failing, "Stay" focuses the first field of them on the page', async () => {
    setup();
    await userEvent.type(await screen.findByLabelText('Notes'), 'aside');
    await userEvent.type(screen.getByLabelText('Body'), 'draft');
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(screen.getByLabelText('Body')).toHaveFocus());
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

describe('the guard when the sign-in lapses', () => {
  it.each([
    { typed: ['Body'], keeps: true, asks: false, why: 'words kept through the sign-in go without a question' },
    { typed: ['Body'], keeps: false, asks: true, why: 'words that could not be kept are asked about' },
    { typed: ['Body', 'Comment'], keeps: true, asks: true, why: 'a part that keeps nothing of its own is asked about' },
    { typed: [], keeps: true, asks: false, why: 'a page with nothing unsaved goes at once' },
  ])('$typed typed, kept: $keeps: $why', async ({ typed, keeps, asks }) => {
    keeper.keeps = keeps;
    keeper.kept = [];
    setup('/lapsing');
    for (const label of typed) await userEvent.type(await screen.findByLabelText(label), 'draft');
    await screen.findByRole('heading', { name: 'Lapsing' });
    const answered = signInLapses();
    if (asks) {
      const question = await dialog();
      // nothing asked about is saved or dropped while the person decides: the words are on the page
      expect(screen.getByLabelText(typed.at(-1)!)).toHaveValue('draft');
      await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
      await expect(answered).resolves.toBe(false);
      await waitFor(() => expect(screen.getByLabelText(keeps ? 'Comment' : 'Body')).toHaveFocus());
    } else {
      await expect(answered).resolves.toBe(true);
      expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    }
    expect(keeper.kept).toEqual(keeps && typed.includes('Body') ? ['draft'] : []);
  });

  it('a composition that runs as the sign-in lapses: the words are kept once it has ended, as it ended them', async () => {
    keeper.keeps = true;
    keeper.kept = [];
    setup('/lapsing');
    const body = await screen.findByLabelText('Body');
    await userEvent.type(body, 'bed');
    fireEvent.compositionStart(body);
    fireEvent.change(body, { target: { value: 'bedにわ' } });
    let settled = false;
    const answered = signInLapses().then((value) => ((settled = true), value));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(settled).toBe(false);
    expect(keeper.kept).toEqual([]);
    fireEvent.change(body, { target: { value: 'bed庭' } });
    fireEvent.compositionEnd(body);
    await expect(answered).resolves.toBe(true);
    expect(keeper.kept).toEqual(['bed庭']);
  });
});

describe('the field of a form of several fields', () => {
  // `typed` are the fields written in, in order; `then` what happens before the question.
  it.each([
    { typed: ['Name', 'Description'], focused: 'Description', why: 'the field last written in' },
    { typed: ['Description', 'Name'], focused: 'Name', why: 'the field last written in' },
    { typed: ['Name', 'Section'], then: 'Remove section', focused: 'Name', why: 'with the one written in gone, the first field with words' },
    { typed: ['Description', 'Section'], then: 'Remove section', focused: 'Description', why: 'with the one written in gone, the first field with words' },
    { typed: [], then: 'Pinned', focused: 'Name', why: 'with no words, the first field' },
  ])('after $typed and $then, "Stay" focuses $focused: $why', async ({ typed, then, focused }) => {
    setup('/form');
    await screen.findByRole('heading', { name: 'Form' });
    for (const label of typed) await userEvent.type(screen.getByLabelText(label), label.toLowerCase());
    if (then) await userEvent.click(screen.getByRole(then === 'Pinned' ? 'checkbox' : 'button', { name: then }));
    await userEvent.click(screen.getByRole('link', { name: 'Elsewhere' }));
    await userEvent.click(within(await dialog()).getByRole('button', { name: 'Stay' }));
    const field = screen.getByLabelText(focused);
    await waitFor(() => expect(field).toHaveFocus());
    const before = (field as HTMLInputElement).value;
    await userEvent.keyboard('!');
    expect(field).toHaveValue(`${before}!`);
  });
});
