import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ContextCard } from '../../../api/records';
import { mergeMessages } from '../../../i18n/PageMessages';
import en from '../../../i18n/messages/en.json';
import context from '../../../i18n/messages/sessions/context/en.json';
import { ProjectProvider } from '../../../layout';
import { AppProviders, renderGuarded } from '../../../test/render';
import { API, server } from '../../../test/server';
import { ContextCardsPanel } from './ContextPanel';

const MESSAGES = mergeMessages(en, context);
const SESSION = 'sess-1';

const card = (doc_id: string, extra: Partial<ContextCard> = {}): ContextCard => ({
  card_id: `card-${doc_id}`,
  result_type: 'chunk',
  doc_id,
  doc_type: 'note',
  title: `Title ${doc_id}`,
  snippet: `Snippet ${doc_id}`,
  score: 0.5,
  source: 'hybrid',
  is_pinned: false,
  chunk_id: `chunk-${doc_id}`,
  doc_version_id: `version-${doc_id}`,
  evidence_tier: 'high',
  ...extra,
});
const conflict = (doc_id: string, status: string, conflict_type = 'session_vs_past') =>
  card(doc_id, {
    doc_type: 'conflict',
    title: `Conflict ${doc_id}`,
    chunk_id: undefined,
    conflict_payload: {
      conflict_type,
      status,
      coaching: null,
      evidence_a: { source_type: 'note', source_id: 'n1', snippet_text: 'Earlier', chunk_id: null, doc_version_id: null },
      evidence_b: { source_type: 'message', source_id: 'm1', snippet_text: 'Later', chunk_id: null, doc_version_id: null },
    },
  });

/** The panel beside an active conversation, with the page's excluded documents kept as the page keeps them. */
function Harness({ cards, variant = 'active', reloaded }: { cards: ContextCard[]; variant?: 'active' | 'ended'; reloaded?: ContextCard[] }) {
  const [excluded, setExcluded] = useState<string[]>([]);
  // the cards as the page reads them again (after a resolution, say)
  const [shown, setShown] = useState(cards);
  return (
    <ContextCardsPanel
      sessionId={SESSION}
      cards={shown.filter((c) => !excluded.includes(c.doc_id))}
      loading={false}
      refreshing={false}
      failed={false}
      reload={() => reloaded && setShown(reloaded)}
      variant={variant}
      onExclude={(doc) => setExcluded((current) => [...current, doc])}
      onRestore={(doc) => setExcluded((current) => current.filter((d) => d !== doc))}
    />
  );
}

function renderPanel(cards: ContextCard[], variant: 'active' | 'ended' = 'active', reloaded?: ContextCard[]) {
  const events: unknown[] = [];
  const actions: unknown[] = [];
  server.use(
    http.post(`${API}/analytics/events`, async ({ request }) => {
      events.push(await request.json());
      return HttpResponse.json({ event_id: 'e', recorded: true });
    }),
    http.post(`${API}/think-sessions/:id/conflicts/:conflict/action`, async ({ request }) => {
      actions.push(await request.json());
      return HttpResponse.json({ success: true });
    }),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
  );
  const element = (
    <ProjectProvider>
      <Harness cards={cards} variant={variant} reloaded={reloaded} />
    </ProjectProvider>
  );
  // inside the layout's leave guard, as on the session page, with a page to leave to
  const rendered = renderGuarded(element, { path: `/sessions/${SESSION}`, messages: MESSAGES });
  const { router } = rendered;
  return { events, actions, router, unmount: rendered.unmount };
}

afterEach(() => {
  vi.useRealTimers();
  sessionStorage.clear();
});

// The resolution note takes keys while the resolution is stored: what is typed meanwhile is
// stored with it before the panel closes (the choice was confirmed; the note goes with it).
describe('the conflict resolution note', () => {
  it.each([
    ['new pricing', ' and more'],
    ['価格を見直す', 'ことにした'],
  ])('takes keys while the resolution %j is stored, and stores them with it', async (before, during) => {
    const user = userEvent.setup();
    const { events } = renderPanel([conflict('k1', 'pending')], 'ended');
    const notes: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/think-sessions/:id/conflicts/:conflict/action`, async ({ request }) => {
        notes.push(((await request.json()) as { resolution: { note: string } }).resolution.note);
        if (notes.length === 1) await held;
        return HttpResponse.json({ success: true });
      }),
    );
    await user.click(screen.getByRole('button', { name: 'Resolve conflict for Conflict k1' }));
    await user.click(screen.getByRole('radio', { name: /We changed our mind/ }));
    const field = screen.getByPlaceholderText('Why did you make this choice?');
    await user.type(field, before);
    await user.click(screen.getByRole('button', { name: 'Confirm' }));
    await vi.waitFor(() => expect(notes).toHaveLength(1));
    await user.type(field, during);
    expect(field).toHaveValue(before + during);
    expect(field).not.toHaveAttribute('readonly');
    release();
    await vi.waitFor(() => expect(field).not.toBeInTheDocument());
    expect(notes).toEqual([before, before + during]);
    await vi.waitFor(() => expect(events.filter((event) => (event as { event_type?: string }).event_type === 'conflict_resolved')).toHaveLength(1));
  });

  it('keeps the words typed meanwhile when their own send fails, on a card settled by the first, and stores them with "Confirm"', async () => {
    const user = userEvent.setup();
    // the first send settles the card, as the page's next read of it says
    renderPanel([conflict('k1', 'pending')], 'ended', [conflict('k1', 'resolved')]);
    const notes: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/think-sessions/:id/conflicts/:conflict/action`, async ({ request }) => {
        notes.push(((await request.json()) as { resolution: { note: string } }).resolution.note);
        if (notes.length === 1) await held;
        if (notes.length === 2) return HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 });
        return HttpResponse.json({ success: true });
      }),
    );
    await user.click(screen.getByRole('button', { name: 'Resolve conflict for Conflict k1' }));
    await user.click(screen.getByRole('radio', { name: /We changed our mind/ }));
    const field = screen.getByPlaceholderText('Why did you make this choice?');
    await user.type(field, 'new pricing');
    await user.click(screen.getByRole('button', { name: 'Confirm' }));
    await vi.waitFor(() => expect(notes).toHaveLength(1));
    await user.type(field, ' and more');
    release();
    await vi.waitFor(() => expect(notes).toHaveLength(2));
    await vi.waitFor(() => expect(screen.getByRole('button', { name: 'Confirm' })).toBeEnabled());
    expect(field).toHaveValue('new pricing and more');
    await user.click(screen.getByRole('button', { name: 'Confirm' }));
    await vi.waitFor(() => expect(field).not.toBeInTheDocument());
    expect(notes).toEqual(['new pricing', 'new pricing and more', 'new pricing and more']);
  });
});

describe('the "Save insight" dialog', () => {
  /** The service of insights: a create answers "i1", and each request's answer can be held. */
  function insights() {
    const sent: { method: string; body: Record<string, unknown> }[] = [];
    let held: Promise<void> | null = null;
    const answer = async (method: string, request: Request) => {
      const body = (await request.json()) as Record<string, unknown>;
      sent.push({ method, body });
      if (held) await held;
      return HttpResponse.json({ doc_id: 'i1', updated_at: `2026-01-0${sent.length}T00:00:00Z`, ...body }, { status: method === 'POST' ? 201 : 200 });
    };
    server.use(
      http.post(`${API}/insights`, ({ request }) => answer('POST', request)),
      http.patch(`${API}/insights/i1`, ({ request }) => answer('PATCH', request)),
    );
    return {
      sent,
      hold() {
        let release!: () => void;
        held = new Promise<void>((resolve) => (release = resolve));
        return () => {
          held = null;
          release();
        };
      },
    };
  }
  const openDialog = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(screen.getByRole('button', { name: 'Save insight from Title a' }));
    const dialog = await screen.findByRole('dialog');
    return { dialog, title: within(dialog).getByLabelText(/Title/), statement: within(dialog).getByLabelText(/Statement/) };
  };

  it.each([
    { typed: '', name: 'nothing typed while it is sent: it closes, the insight made' },
    { typed: ' and more', name: 'words typed while it is sent stay in the open dialog, and its next press stores them in the insight made' },
  ])('its fields take keys while the insight is sent; $name', async ({ typed }) => {
    const user = userEvent.setup();
    renderPanel([card('a')], 'ended');
    const service = insights();
    const { dialog, statement } = await openDialog(user);
    await user.clear(statement);
    await user.type(statement, 'new pricing');
    const release = service.hold();
    await user.click(within(dialog).getByRole('button', { name: 'Save insight' }));
    await vi.waitFor(() => expect(service.sent).toHaveLength(1));
    if (typed) {
      await user.type(statement, typed);
      expect(statement).toHaveValue(`new pricing${typed}`);
    }
    release();
    if (!typed) {
      await vi.waitFor(() => expect(statement).not.toBeInTheDocument());
      expect(service.sent).toEqual([{ method: 'POST', body: expect.objectContaining({ title: 'Title a', body: 'new pricing' }) }]);
      return;
    }
    await vi.waitFor(() => expect(within(dialog).getByRole('button', { name: 'Save insight' })).toBeEnabled());
    expect(statement).toHaveValue('new pricing and more');
    await user.click(within(dialog).getByRole('button', { name: 'Save insight' }));
    await vi.waitFor(() => expect(statement).not.toBeInTheDocument());
    expect(service.sent).toEqual([
      { method: 'POST', body: expect.objectContaining({ title: 'Title a', body: 'new pricing' }) },
      { method: 'PATCH', body: { title: 'Title a', body: 'new pricing and more' } },
    ]);
  });

  it('words edited in it keep the page: a move asks, and "Stay" gives the focus back to the field last written in; words as the card gave them ask nothing', async () => {
    const user = userEvent.setup();
    const { router } = renderPanel([card('a')], 'ended');
    insights();
    const { dialog, title } = await openDialog(user);
    act(() => void router.navigate('/elsewhere'));
    await vi.waitFor(() => expect(screen.getByRole('heading', { name: 'Elsewhere' })).toBeInTheDocument());
    act(() => void router.navigate(-1));
    const again = await openDialog(user);
    expect(again.dialog).not.toBe(dialog);
    await user.type(again.title, ' renamed');
    act(() => void router.navigate('/elsewhere'));
    await user.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(router.state.location.pathname).toBe(`/sessions/${SESSION}`);
    expect(again.title).toHaveValue('Title a renamed');
    await vi.waitFor(() => expect(again.title).toHaveFocus());
    expect(title).not.toBeInTheDocument();
  });

  // A press outside the dialog (its backdrop) and Escape close it as Cancel does; over words
  // edited in it they ask first, as the leave guard asks about a move.
  it.each([
    ['a click on its backdrop', 'backdrop'],
    ['Escape', 'Escape'],
  ])('%s over edited words asks: "Stay" keeps them with the focus in the field, "Leave" closes it; over the words as the card gave them it closes at once', async (_name, how) => {
    // the page behind a modal dialog takes no pointer: the click lands on the backdrop
    const user = userEvent.setup({ pointerEventsCheck: 0 });
    const close = async () => {
      // the dialog listens for presses outside it from the task after it opened
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      if (how === 'Escape') await user.keyboard('{Escape}');
      else {
        const backdrop = [...document.querySelectorAll<HTMLElement>('[data-state="open"]')].find((element) => !element.closest('[role="dialog"], [role="alertdialog"]'));
        await user.click(backdrop!);
      }
    };
    renderPanel([card('a')], 'ended');
    const service = insights();
    let opened = await openDialog(user);
    await close();
    await vi.waitFor(() => expect(opened.dialog).not.toBeInTheDocument());
    expect(screen.queryByTestId('unsaved-changes')).toBeNull();

    opened = await openDialog(user);
    await user.type(opened.statement, ' 価格も');
    await close();
    const question = await screen.findByTestId('unsaved-changes');
    await user.click(within(question).getByRole('button', { name: 'Stay' }));
    expect(opened.dialog).toBeInTheDocument();
    expect(opened.statement).toHaveValue('Snippet a 価格も');
    await vi.waitFor(() => expect(opened.statement).toHaveFocus());

    await close();
    await user.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Leave' }));
    await vi.waitFor(() => expect(opened.dialog).not.toBeInTheDocument());
    expect(service.sent).toEqual([]);
    // the words were given up: the next opening shows the card's own
    opened = await openDialog(user);
    expect(opened.statement).toHaveValue('Snippet a');
  });

  it('once saved, the card says so and opens its insight: the focus rests on what it says, and Enter and Enter again store nothing more', async () => {
    const user = userEvent.setup();
    const shown = renderPanel([card('a'), card('b')], 'ended');
    const service = insights();
    const { title } = await openDialog(user);
    await user.type(title, ' 決定{Enter}');
    await vi.waitFor(() => expect(title).not.toBeInTheDocument());
    const saved = await screen.findByTestId('card-insight-saved');
    expect(saved).toHaveTextContent('Saved as insight');
    await vi.waitFor(() => expect(saved).toHaveFocus());
    await user.keyboard('{Enter}{Enter}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(service.sent).toEqual([{ method: 'POST', body: expect.objectContaining({ title: 'Title a 決定' }) }]);
    expect(screen.queryByRole('button', { name: 'Save insight from Title a' })).toBeNull();
    const link = screen.getByRole('link', { name: 'Open the insight saved from Title a' });
    expect(link).toHaveAttribute('href', `/insights/i1?returnTo=${encodeURIComponent(`/sessions/${SESSION}`)}`);
    // the other card still offers it; the page shown again still knows the saved one
    expect(screen.getByRole('button', { name: 'Save insight from Title b' })).toBeInTheDocument();
    shown.unmount();
    renderPanel([card('a'), card('b')], 'ended');
    expect(await screen.findByTestId('card-insight-saved')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Save insight from Title a' })).toBeNull();
  });
});

describe('context panel', () => {
  it('excluding two cards within 15 s leaves the undo bar for the second; undo brings back the second only', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderPanel([card('a'), card('b'), card('c')]);
    await user.click(screen.getByRole('button', { name: 'Exclude Title a' }));
    await user.click(screen.getByRole('button', { name: 'Exclude Title b' }));
    expect(screen.queryByRole('button', { name: 'Title a' })).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Undo' }));
    expect(screen.getByRole('button', { name: 'Title b' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Title a' })).toBeNull();
    expect(screen.queryByText('Card excluded')).toBeNull();

    await user.click(screen.getByRole('button', { name: 'Exclude Title c' }));
    expect(screen.getByText('Card excluded')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(screen.queryByText('Card excluded')).toBeNull();
  });

  it('"We changed our mind" asks first: nothing is sent before Confirm, Back keeps the note', async () => {
    const user = userEvent.setup();
    const { actions, events } = renderPanel([conflict('k1', 'pending'), card('a', { is_pinned: true })]);
    // a pending conflict sorts above a pinned card
    expect(within(screen.getAllByRole('listitem')[0]!).getByText('Conflict')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Resolve conflict for Conflict k1' }));
    await user.click(screen.getByRole('radio', { name: /We changed our mind/ }));
    expect(screen.getByRole('alert')).toHaveTextContent('This action will update your memory.');
    await user.type(screen.getByPlaceholderText('Why did you make this choice?'), '  new pricing  ');
    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(actions).toEqual([]);
    await user.click(screen.getByRole('radio', { name: /We changed our mind/ }));
    expect(screen.getByPlaceholderText('Why did you make this choice?')).toHaveValue('  new pricing  ');
    await user.click(screen.getByRole('button', { name: 'Confirm' }));
    await vi.waitFor(() => expect(actions).toEqual([{ action: 'resolve', resolution: { choice: 'supersede', note: 'new pricing' } }]));
    await vi.waitFor(() => expect(events).toContainEqual({ event_type: 'conflict_resolved', metadata: { card_id: 'card-k1', session_id: SESSION } }));
  });

  it('"Not a conflict" dismisses with its events; a settled conflict is counted only in the resolved section', async () => {
    const user = userEvent.setup();
    const { actions, events } = renderPanel([conflict('k1', 'pending', 'within_session'), conflict('k2', 'resolved'), card('a')]);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(/^Context 2/);
    expect(screen.getByRole('button', { name: 'Resolved (1)' })).toHaveAttribute('aria-expanded', 'false');
    await user.click(screen.getByRole('button', { name: 'Mark Conflict k1 as not a conflict' }));
    await vi.waitFor(() => expect(actions).toEqual([{ action: 'dismiss' }]));
    await vi.waitFor(() =>
      expect((events as { event_type: string }[]).map((e) => e.event_type).sort()).toEqual(['conflict_card_dismissed', 'conflict_dismiss']),
    );
  });

  it('Tab walks the card without stopping on its evidence badge; "Why this card" gives the badge\'s reason', async () => {
    const user = userEvent.setup();
    renderPanel([card('a', { evidence_tier_reason: 'Quoted from a verified note' })]);
    const badge = screen.getByText('High evidence');
    // every Tab stop once round, from the body back to the body
    const stops: Element[] = [];
    await user.tab();
    while (document.activeElement && document.activeElement !== document.body && !stops.includes(document.activeElement)) {
      stops.push(document.activeElement);
      await user.tab();
    }
    expect(stops.map((element) => element.getAttribute('aria-label') ?? element.textContent)).toContain('Why this card');
    expect(stops.some((element) => element === badge || element.contains(badge))).toBe(false);
    screen.getByRole('button', { name: 'Why this card' }).focus();
    expect(await screen.findByTestId('card-why')).toHaveTextContent('Evidence: Quoted from a verified note');
  });

  it('offers "Save insight" only with chunk and version, never on insights; the ended review has no exclude', () => {
    renderPanel([card('a'), card('b', { chunk_id: undefined }), card('c', { note_type: 'insight' })], 'ended');
    expect(screen.getByRole('button', { name: 'Save insight from Title a' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Save insight from Title b' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Save insight from Title c' })).toBeNull();
    expect(screen.queryByRole('button', { name: /^Exclude/ })).toBeNull();
    expect(screen.getByRole('button', { name: 'Check for contradictions' })).toBeInTheDocument();
  });

  it('reloads the cards 500 ms after the last user message changes, each change restarting the wait; the first display does not count', async () => {
    vi.useFakeTimers();
    const reload = vi.fn();
    let say: (id: string) => void = () => undefined;
    function Conversation() {
      const [lastUserMessageId, setLast] = useState('m1');
      say = setLast;
      return (
        <ContextCardsPanel
          sessionId={SESSION}
          cards={[card('a')]}
          loading={false}
          refreshing={false}
          failed={false}
          reload={() => reload()}
          variant="active"
          lastUserMessageId={lastUserMessageId}
        />
      );
    }
    render(
      <AppProviders messages={MESSAGES}>
        <RouterProvider router={createMemoryRouter([{ path: '*', element: <Conversation /> }], { initialEntries: ['/'] })} />
      </AppProviders>,
    );
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(reload).not.toHaveBeenCalled();
    act(() => say('m2'));
    await act(() => vi.advanceTimersByTimeAsync(400));
    act(() => say('m3'));
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(reload).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
