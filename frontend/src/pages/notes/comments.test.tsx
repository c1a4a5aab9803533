import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import type { NoteEditorProps } from '../../components/editor/LazyNoteEditor';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

// The editor's own selection and toolbar are the editor's tests (and the browser checks');
// here a stand-in offers "Add comment" on two passages, as its toolbar would, and a text that
// takes the focus and shows the passage the page hands back to it.
vi.mock('../../components/editor/LazyNoteEditor', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../components/editor/LazyNoteEditor')>();
  const { useEffect, useLayoutEffect, useRef } = await import('react');
  const passages = [
    { text: 'gamma', from: 13, to: 18 },
    { text: 'Alpha', from: 1, to: 6 },
  ];
  return {
    ...actual,
    LazyNoteEditor: ({ onAnnotate, onReady, reselect }: NoteEditorProps) => {
      const text = useRef<HTMLDivElement>(null);
      useEffect(() => {
        const dom = text.current!;
        onReady?.({ dom, isDestroyed: false, focus: () => dom.focus() } as unknown as Parameters<NonNullable<NoteEditorProps['onReady']>>[0]);
        // once, as the editor's view is made
        // eslint-disable-next-line react-hooks/exhaustive-deps
      }, []);
      // as the editor does: a passage handed back takes the focus
      useLayoutEffect(() => {
        if (reselect) text.current?.focus();
      }, [reselect]);
      return (
        <div data-testid="note-editor">
          <div ref={text} role="textbox" aria-label="Note body" tabIndex={0} data-reselected={reselect ? `${reselect.key}:${reselect.passage.text}` : ''} />
          {passages.map((passage) => (
            <button
              key={passage.text}
              type="button"
              // as the editor's toolbar: the focus stays in the text, and goes back to it as the passage is handed over
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                text.current?.focus();
                onAnnotate?.('comment', passage);
              }}
            >
              Comment on {passage.text}
            </button>
          ))}
        </div>
      );
    },
  };
});

const NOTE = noteRecord('a', 'Alpha', '<p>Alpha beta gamma delta</p>');

type Answer = 'stored' | 'server error' | 'network failure';

/** Serves the note page; each comment is answered as `answers` says when it arrives, once `held` lets it. */
function setup(answers: Answer[], held: Promise<void> = Promise.resolve()) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const sent: Record<string, unknown>[] = [];
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes/a`, () => HttpResponse.json(NOTE)),
    http.post(`${API}/annotations`, async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>;
      sent.push(body);
      await held;
      const answer = answers.shift() ?? 'stored';
      if (answer === 'network failure') return HttpResponse.error();
      if (answer === 'server error') return HttpResponse.json({ detail: 'boom' }, { status: 500 });
      return HttpResponse.json({ annotation_id: `n${sent.length}`, target_doc_id: 'a', type: 'comment' }, { status: 201 });
    }),
  );
  return sent;
}

/** Writes a comment on a passage; `beforeSending` runs with the words typed and not yet sent. */
async function comment(passage: string, text: string, beforeSending?: () => Promise<void>) {
  await userEvent.click(await screen.findByRole('button', { name: `Comment on ${passage}` }));
  const dialog = await screen.findByRole('dialog', { name: 'Add a comment:' });
  const field = within(dialog).getByRole('textbox', { name: 'Add a comment:' });
  expect(field).toHaveValue('');
  await userEvent.type(field, text);
  await beforeSending?.();
  await userEvent.type(field, '{Enter}');
  await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Add a comment:' })).toBeNull());
}

describe('note comments', () => {
  it.each<Answer>(['server error', 'network failure'])(
    'a comment whose save fails (%s) is kept with its passage, the guard asks before leaving, and "Try again" stores it',
    async (failure) => {
      const sent = setup([failure]);
      const { router } = renderApp('/notes/a');
      await comment('gamma', '  Check this  ');
      const kept = await screen.findByTestId('kept-comment');
      expect(within(kept).getByRole('alert')).toHaveTextContent("Your comment wasn't saved.");
      expect(kept).toHaveTextContent('On “gamma”');
      expect(kept).toHaveTextContent('Check this');

      // the words are unsaved: leaving asks, and staying keeps them
      act(() => void router.navigate('/projects'));
      await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
      expect(currentPath(router)).toBe('/notes/a');

      await userEvent.click(within(screen.getByTestId('kept-comment')).getByRole('button', { name: 'Try again' }));
      await waitFor(() => expect(screen.queryByTestId('kept-comment')).toBeNull());
      const expected = { target_doc_id: 'a', type: 'comment', comment: 'Check this', quote: 'gamma', start_offset: 13, end_offset: 18 };
      expect(sent).toEqual([expected, expected]);
      // nothing is held any more: the page is left without a question
      act(() => void router.navigate('/projects'));
      await waitFor(() => expect(currentPath(router)).toBe('/projects'));
    },
  );

  it('a move while a comment is sent waits for it and, once it is stored, goes without a question', async () => {
    let release!: () => void;
    const sent = setup(['stored'], new Promise<void>((resolve) => (release = resolve)));
    const { router } = renderApp('/notes/a');
    await comment('gamma', 'Check this');
    await waitFor(() => expect(sent).toHaveLength(1));
    act(() => void router.navigate('/projects'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
    release();
    await waitFor(() => expect(currentPath(router)).toBe('/projects'));
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();
  });

  it('a kept comment stays with its own passage: a comment on another passage starts empty, and a discarded one is gone', async () => {
    const sent = setup(['server error', 'stored', 'server error']);
    const { router } = renderApp('/notes/a');
    await comment('gamma', 'Check this');
    await screen.findByTestId('kept-comment');
    // words typed in the dialog are unsaved too: the back button asks
    await comment('Alpha', 'Title word', async () => {
      act(() => void router.navigate('/projects'));
      await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
      expect(currentPath(router)).toBe('/notes/a');
    });
    await waitFor(() => expect(sent).toHaveLength(2));
    expect(sent[1]).toMatchObject({ comment: 'Title word', quote: 'Alpha' });
    // a second failure of the kept one keeps it again
    await userEvent.click(within(screen.getByTestId('kept-comment')).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(sent).toHaveLength(3));
    expect(sent[2]).toMatchObject({ comment: 'Check this', quote: 'gamma' });
    const kept = await screen.findByTestId('kept-comment');
    await waitFor(() => expect(within(kept).getByRole('button', { name: 'Try again' })).toBeEnabled());
    expect(screen.getAllByTestId('kept-comment')).toHaveLength(1);
    expect(kept).toHaveTextContent('On “gamma”');
    await userEvent.click(within(kept).getByRole('button', { name: 'Discard' }));
    expect(screen.queryByTestId('kept-comment')).toBeNull();
  });

  // As the dialog closes the text takes the focus, in the task that closes it, so that the keys
  // typed on at once reach it: after a comment is sent, or words typed and dropped, with the
  // caret after the passage (where the editor left it); with nothing typed, with the passage
  // selected again, as before the press.
  it.each([
    { how: 'a comment sent by Enter', typed: 'Check 1', close: '{Enter}', reselected: '' },
    { how: 'words dropped by Escape', typed: 'Second thoughts', close: '{Escape}', reselected: '' },
    { how: 'nothing typed, Escape', typed: '', close: '{Escape}', reselected: '1:gamma' },
  ])('the comment dialog closed ($how) gives the focus back to the text at once', async ({ typed, close, reselected }) => {
    const sent = setup(['stored']);
    renderApp('/notes/a');
    await userEvent.click(await screen.findByRole('button', { name: 'Comment on gamma' }));
    const text = screen.getByRole('textbox', { name: 'Note body', hidden: true });
    const field = await screen.findByRole('textbox', { name: 'Add a comment:' });
    if (typed) await userEvent.type(field, typed);
    let focusedAsClosed = false;
    field.addEventListener('keydown', () => queueMicrotask(() => (focusedAsClosed = document.activeElement === text)));
    await userEvent.keyboard(close);
    expect(focusedAsClosed).toBe(true);
    expect(screen.queryByRole('dialog', { name: 'Add a comment:' })).toBeNull();
    expect(text).toHaveFocus();
    expect(text).toHaveAttribute('data-reselected', reselected);
    await waitFor(() => expect(sent).toHaveLength(close === '{Enter}' ? 1 : 0));
  });

  // A move asks about a comment's words: "Stay" gives the focus back to them, in the dialog's
  // field while it is open, else on the kept comments, where one more Space or Enter does
  // nothing (not on their "Try again").
  it.each([
    { words: 'typed in the dialog, by Back', kept: false, ask: 'Back' },
    { words: 'kept after a failed save, by a sidebar link', kept: true, ask: 'link' },
    { words: 'kept after "Try again" failed too, by Back', kept: true, again: true, ask: 'Back' },
  ])('"Stay" on a question about a comment $words gives the focus back to its words', async ({ kept, again, ask }) => {
    setup(['server error', 'server error']);
    const { router } = renderApp('/library');
    act(() => void router.navigate('/notes/a'));
    if (kept) {
      await comment('gamma', 'Check this');
      const retry = within(await screen.findByTestId('kept-comment')).getByRole('button', { name: 'Try again' });
      if (again) {
        await userEvent.click(retry);
        await waitFor(() => expect(within(screen.getByTestId('kept-comment')).getByRole('button', { name: 'Try again' })).toBeEnabled());
        expect(within(screen.getByTestId('kept-comment')).getByRole('button', { name: 'Try again' })).toHaveFocus();
      }
    } else {
      await userEvent.click(await screen.findByRole('button', { name: 'Comment on gamma' }));
      await userEvent.type(await screen.findByRole('textbox', { name: 'Add a comment:' }), 'Check this');
    }
    if (ask === 'Back') {
      await act(async () => {
        await router.navigate(-1);
      });
    } else await userEvent.click(screen.getByRole('link', { name: 'Sessions' }));
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe('/notes/a');
    if (kept) {
      await waitFor(() => expect(screen.getByTestId('kept-comments')).toHaveFocus());
      await userEvent.keyboard('{Enter} ');
      expect(screen.getAllByTestId('kept-comment')).toHaveLength(1);
    } else {
      const field = screen.getByRole('textbox', { name: 'Add a comment:' });
      await waitFor(() => expect(field).toHaveFocus());
      await userEvent.keyboard('!');
      expect(field).toHaveValue('Check this!');
    }
  });
});
