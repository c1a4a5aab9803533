import { act, renderHook, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState, type ReactNode } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { ReviewBundle, SessionDetail, SessionMessage, SessionTriplet } from '../../../features/sessions';
import en from '../../../i18n/messages/en.json';
import review from '../../../i18n/messages/sessions/review/en.json';
import { mergeMessages } from '../../../i18n/PageMessages';
import { fakeToken, user } from '../../../test/fixtures';
import { reloadAsks, renderGuarded } from '../../../test/render';
import { API, server } from '../../../test/server';
import { EndedReview } from './EndedReview';
import { FollowUpAnalysis } from './FollowUpAnalysis';
import { useDoneWait } from './hooks';
import { InsightsPanel } from './InsightsPanel';
import { ReviewTools } from './ReviewTools';
import type { ReviewBundleState } from './useReviewBundle';

const t = review.session_review;
const messages = mergeMessages(en, review);

const bundle: ReviewBundle = {
  bundle_id: 'b1',
  memory_suggestion_candidates: [{ title: 'Light first', statement: 'Choose by light', reasoning: '' }],
  principle_note_candidates: [],
  graph_delta_candidates: { nodes: [{ entity_id: 'e1', canonical_name: 'Roses' }], edges: [] },
};

const state = (over: Partial<ReviewBundleState> = {}): ReviewBundleState => ({
  bundle,
  loading: false,
  refreshing: false,
  error: null,
  notFound: false,
  running: false,
  run: async () => undefined,
  refetch: () => undefined,
  ...over,
});

function wrap(children: ReactNode) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  return renderGuarded(children, { messages, path: '/sessions/s1' });
}

function answer(preferences: () => Response, hide: () => Response = () => HttpResponse.json(null)) {
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/analytics/preferences`, preferences),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.post(`${API}/think-sessions/s1/graph/nodes/:node/hide`, hide),
  );
}

const tools = (over: Partial<ReviewBundleState> = {}) => (
  <ReviewTools sessionId="s1" summaryPresent returnPath="/sessions/s1" bundle={state(over)} saving={null} onFileBack={() => undefined} />
);

describe('review tools', () => {
  it.each([
    ['on', false, () => HttpResponse.json({ auto_promote_session_artifacts: true })],
    ['unreadable (counts as on)', false, () => HttpResponse.json({ error: { message: 'no' } }, { status: 500 })],
    ['off', true, () => HttpResponse.json({ auto_promote_session_artifacts: false })],
  ])('automatic promotion %s: "Save to knowledge" rows shown: %s', async (_name, shown, preferences) => {
    answer(preferences);
    wrap(tools());
    await screen.findByText(`${t.count_insights}: 1`, { exact: false });
    if (shown) await screen.findByRole('button', { name: t.save_to_knowledge });
    else {
      await waitFor(() => expect(screen.getByTestId('review-suggestion-counts')).toBeTruthy());
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(screen.queryByRole('button', { name: t.save_to_knowledge })).toBeNull();
    }
  });

  it('a concept whose hide fails comes back', async () => {
    answer(
      () => HttpResponse.json({ auto_promote_session_artifacts: true }),
      () => HttpResponse.json({ error: { message: 'refused' } }, { status: 400 }),
    );
    wrap(tools());
    const remove = await screen.findByRole('button', { name: `${t.remove}: Roses` });
    await userEvent.click(remove);
    await waitFor(() => expect(screen.getAllByTestId('review-graph-node')).toHaveLength(1));
  });

  it.each([
    [{ loading: true, bundle: null }, t.loading],
    [{ error: { status: 500 }, bundle: null }, t.request_failed],
    [{ notFound: true, bundle: null }, t.generate_review_hint],
  ])('status card %#', async (over, text) => {
    answer(() => HttpResponse.json({}));
    wrap(tools(over));
    await screen.findByText(text);
  });
});

describe('friction points', () => {
  const triplet = (text: string): SessionTriplet => ({
    generated_at: '2026-12-01T10:00:00Z',
    assumptions: [],
    tensions: [],
    next_steps: [],
    model_info: null,
    evidence_policy: 'default',
    output_evidence_strength: null,
    output_evidence_notes: null,
    pain_signals: [{ id: 'p1', text, origin_ref: { type: 'message', id: 'm1' }, evidence_refs: [], created_at: '', updated_at: '' }],
    principle_candidate: null,
  });
  /** The panel over a stored text that `read` replaces, as a new read of the session does. */
  function renderPanel(text: string) {
    let read!: (text: string) => void;
    function Stored() {
      const [stored, setStored] = useState(text);
      read = setStored;
      return <InsightsPanel sessionId="s1" triplet={triplet(stored)} saving={false} onSaveInsights={() => undefined} onJumpToMessage={() => undefined} />;
    }
    const { router } = wrap(<Stored />);
    return { router, read: (next: string) => act(() => read(next)) };
  }
  /** Records each PATCH of the friction point; `hold` keeps the next answer back, `refuse` fails them. */
  function painServer({ refuse = (): boolean => false } = {}) {
    const sent: string[] = [];
    let answered = 0;
    let gate: Promise<void> | null = null;
    answer(() => HttpResponse.json({}));
    server.use(
      http.patch(`${API}/think-sessions/s1/insights/pain-signals/p1`, async ({ request }) => {
        sent.push(((await request.json()) as { text: string }).text);
        const held = gate;
        gate = null;
        if (held) await held;
        answered += 1;
        return refuse() ? HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'no' } }, { status: 400 }) : HttpResponse.json(null);
      }),
    );
    return {
      sent,
      answered: () => answered,
      hold() {
        let release!: () => void;
        gate = new Promise<void>((resolve) => (release = resolve));
        return () => release();
      },
    };
  }
  const box = () => screen.getByTestId('friction-text');

  it('keeps words typed while its save runs when the session is read again, and saves them on leaving', async () => {
    const service = painServer();
    const stored = renderPanel('Too many meetings');
    const release = service.hold();
    await userEvent.type(box(), ' every week');
    await userEvent.tab();
    await waitFor(() => expect(service.sent).toEqual(['Too many meetings every week']));
    await userEvent.type(box(), ' and more');
    release();
    // the session is read again with the stored text
    await waitFor(() => expect(service.answered()).toBe(1));
    stored.read('Too many meetings every week');
    expect(box()).toHaveValue('Too many meetings every week and more');
    await userEvent.tab();
    await waitFor(() => expect(service.sent).toEqual(['Too many meetings every week', 'Too many meetings every week and more']));
  });

  it.each([
    ['Too many meetings', ' every', 'Too many meetings every'],
    ['会議が多すぎる', '　毎週', '会議が多すぎる　毎週'],
  ])('a blank typed after %j stays under the caret when the trimmed text it was saved as is read again', async (stored, typed, trimmed) => {
    const service = painServer();
    const panel = renderPanel(stored);
    await userEvent.type(box(), `${typed} `);
    await userEvent.tab();
    await waitFor(() => expect(service.answered()).toBe(1));
    expect(service.sent).toEqual([trimmed]);
    await userEvent.click(box());
    panel.read(trimmed);
    expect(box()).toHaveValue(`${trimmed} `);
    await userEvent.type(box(), 'x', { skipClick: true });
    expect(box()).toHaveValue(`${trimmed} x`);
    await userEvent.tab();
    await waitFor(() => expect(service.sent).toEqual([trimmed, `${trimmed} x`]));
  });

  it('words not saved yet make a reload ask, and an in-app move saves them first', async () => {
    const service = painServer();
    const { router } = renderPanel('Too many meetings');
    expect(reloadAsks()).toBe(false);
    await userEvent.type(box(), ' weekly');
    expect(reloadAsks()).toBe(true);
    // the browser's back button leaves the focus in the box
    await act(async () => {
      await router.navigate('/elsewhere');
    });
    await screen.findByRole('heading', { name: 'Elsewhere' });
    expect(service.sent).toEqual(['Too many meetings weekly']);
    expect(reloadAsks()).toBe(false);
  });

  it('a change back to the stored text while a save runs is sent after it', async () => {
    const service = painServer();
    renderPanel('Too many meetings');
    const release = service.hold();
    await userEvent.type(box(), ' weekly');
    await userEvent.tab();
    await waitFor(() => expect(service.sent).toEqual(['Too many meetings weekly']));
    await userEvent.type(box(), '{Backspace>7/}');
    await userEvent.tab();
    release();
    await waitFor(() => expect(service.sent).toEqual(['Too many meetings weekly', 'Too many meetings']));
    expect(box()).toHaveValue('Too many meetings');
  });

  it('a refused save keeps the words in the box with the error; a move asks, and once saves work the same move stores them', async () => {
    let refusing = true;
    const service = painServer({ refuse: () => refusing });
    const { router } = renderPanel('Too many meetings');
    await userEvent.type(box(), ' weekly');
    await userEvent.tab();
    expect(await screen.findByText(t.save_failed)).toBeInTheDocument();
    expect(box()).toHaveValue('Too many meetings weekly');
    expect(box()).toHaveAccessibleDescription(t.save_failed);
    await act(async () => {
      await router.navigate('/elsewhere');
    });
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(box()).toHaveValue('Too many meetings weekly');
    // the focus had left the box: "Stay" gives it back to the words
    await waitFor(() => expect(box()).toHaveFocus());
    expect(reloadAsks()).toBe(true);

    refusing = false;
    await act(async () => {
      await router.navigate('/elsewhere');
    });
    await screen.findByRole('heading', { name: 'Elsewhere' });
    expect(service.sent).toEqual(['Too many meetings weekly', 'Too many meetings weekly', 'Too many meetings weekly']);
  });

  it('blanks are reset to the stored text and never sent', async () => {
    const service = painServer();
    renderPanel('Too many meetings');
    await userEvent.clear(box());
    await userEvent.type(box(), '   ');
    await userEvent.tab();
    expect(box()).toHaveValue('Too many meetings');
    expect(service.sent).toEqual([]);
    expect(reloadAsks()).toBe(false);
  });
});

describe('the review\'s next step', () => {
  const said: SessionMessage[] = [
    { message_id: 'm1', role: 'user', content: 'Where should the roses go?', referenced_card_ids: [], model_id: null, coaching_intent: null, coaching_question_text: null, created_at: '2026-12-01T10:00:00Z' },
  ];
  const ended = (summary: string | null) =>
    ({
      session_id: 's1',
      topic: 'Roses',
      status: 'ended',
      messages: said,
      message_total: 1,
      output_summary: summary,
      summary_status: summary ? 'done' : null,
      summary_json: null,
      insight_status: null,
      insight_triplet: null,
      created_at: '2026-12-01T10:00:00Z',
    }) as unknown as SessionDetail;

  // Pressed from the keyboard, "Generate summary" holds the focus until the summary is in;
  // the step that follows ("Generate insights") is a button of its own, and the focus goes to
  // the summary just made, so that the next key press starts nothing.
  it('once the summary is in, the focus is on the summary, not on "Generate insights"', async () => {
    answer(() => HttpResponse.json({ include_citations: true }));
    server.use(http.get(`${API}/think-sessions/s1/improvement-bundle/latest`, () => HttpResponse.json({ error: 'none yet' }, { status: 404 })));
    function Page() {
      const [session, setSession] = useState(ended(null));
      return (
        <EndedReview
          session={session}
          messages={said}
          cards={[]}
          hasOlderMessages={false}
          loadingOlderMessages={false}
          onLoadOlderMessages={() => undefined}
          onReloadSession={() => undefined}
          onReloadGraph={() => undefined}
          onCreateOutput={() => undefined}
          onGenerateSummary={async () => setSession(ended('Roses like the morning sun.'))}
          onGenerateInsights={async () => undefined}
          backPath="/sessions"
          returnPath="/sessions/s1"
        />
      );
    }
    wrap(<Page />);
    const generate = await screen.findByRole('button', { name: t.generate_summary });
    generate.focus();
    await userEvent.keyboard('{Enter}');
    expect(await screen.findByRole('button', { name: t.generate_insights })).not.toHaveFocus();
    await waitFor(() => expect(within(screen.getByTestId('review-summary')).getByRole('heading', { name: t.summary })).toHaveFocus());
  });
});

describe('follow-up analysis', () => {
  it('keeps the first 500 characters of a question', async () => {
    answer(() => HttpResponse.json({}));
    wrap(<FollowUpAnalysis sessionId="s1" hasMessages triplet={null} bundle={state()} />);
    const form = screen.getByTestId('reason-form');
    const area = within(form).getByRole('textbox');
    await userEvent.click(area);
    await userEvent.paste('x'.repeat(600));
    expect((area as HTMLTextAreaElement).value).toHaveLength(500);
    expect(within(form).getByText('500/500')).toBeTruthy();
  });

  it.each([
    ['reasoning', 'reason', 'reason-form', 'Light or shade?', t.reason_failed],
    ['interview', 'interview', 'interview-form', 'Why the morning?', t.interview_failed],
  ])('a %s request that fails: "Try again" brings the form back with the question as sent, the caret at its end', async (_, tool, formId, question, failure) => {
    answer(() => HttpResponse.json({}));
    server.use(http.post(`${API}/sessions/s1/${tool}`, () => HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } }, { status: 500 })));
    wrap(<FollowUpAnalysis sessionId="s1" hasMessages triplet={null} bundle={state()} />);
    const area = within(screen.getByTestId(formId)).getAllByRole('textbox').at(-1) as HTMLTextAreaElement;
    await userEvent.click(area);
    await userEvent.keyboard(question);
    await userEvent.click(screen.getByTestId(formId).querySelector<HTMLButtonElement>('button[type="submit"]')!);
    await userEvent.click(within(await screen.findByRole('alert')).getByRole('button', { name: t.try_again }));
    const again = within(screen.getByTestId(formId)).getAllByRole('textbox').at(-1) as HTMLTextAreaElement;
    expect(again).toHaveValue(question);
    expect(again).toHaveFocus();
    expect(again.selectionStart).toBe(question.length);
    expect(screen.queryByText(failure)).toBeNull();
  });

  it('without messages the reasoning form is disabled with its hint', () => {
    answer(() => HttpResponse.json({}));
    wrap(<FollowUpAnalysis sessionId="s1" hasMessages={false} triplet={null} bundle={state({ bundle: null })} />);
    expect(screen.getByText(t.start_conversation_hint)).toBeTruthy();
    expect(screen.getByText(t.no_follow_ups)).toBeTruthy();
    expect((within(screen.getByTestId('reason-form')).getByRole('textbox') as HTMLTextAreaElement).disabled).toBe(true);
  });
});

describe('done without content', () => {
  it('turns delayed after 12 s and restarts when the status or content changes', () => {
    vi.useFakeTimers();
    try {
      const { result, rerender } = renderHook(({ active, key }) => useDoneWait(active, key), { initialProps: { active: true, key: 'done|' } });
      expect(result.current).toBeLessThan(12_000);
      act(() => vi.advanceTimersByTime(12_100));
      expect(result.current).toBeGreaterThanOrEqual(12_000);
      rerender({ active: true, key: 'done|changed' });
      act(() => vi.advanceTimersByTime(10));
      expect(result.current).toBeLessThan(12_000);
      rerender({ active: false, key: 'done|changed' });
      expect(result.current).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
