import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { useAppDispatch } from '../../../app/store';
import {
  graphSignature,
  invalidateSessionList,
  TurnRunner,
  writeSessionMessages,
  type SessionMessage,
  type SessionViewState,
  type TurnRequest,
  type TurnResult,
} from '../../../features/sessions';

export interface StartTurnOptions {
  opening?: boolean;
  /** The text shown as the pending user message. */
  pendingText?: string | null;
  /** Document ids sent with the turn, remembered as the answer's references. */
  cards?: string[];
}

/**
 * The streamed turn of the conversation: starts it, writes its messages into
 * the cached session when it ends, reconciles the map afterwards and recovers
 * the map after a failure.
 */
export function useTurn(view: SessionViewState, hooks: { onStart: () => void; onFailed: () => void; onStoredUserMessage: (id: string) => void; onPendingCleared: () => void }) {
  const dispatch = useAppDispatch();
  const runner = useRef<TurnRunner | null>(null);
  if (!runner.current) runner.current = new TurnRunner();
  const state = useSyncExternalStore(runner.current.subscribe, runner.current.getState);
  const latest = useRef({ view, hooks });
  latest.current = { view, hooks };
  const turnCounter = useRef(0);
  const recovery = useRef(0);
  const recordedSignature = useRef('graph:none');
  const pending = useRef<string | null>(null);
  const lastOpening = useRef<TurnRequest | null>(null);

  useEffect(() => {
    const current = runner.current;
    return () => current?.cancel();
  }, [view.sessionId]);

  const start = useCallback(
    async (body: TurnRequest, options: StartTurnOptions = {}) => {
      const { view: v } = latest.current;
      const sessionId = v.sessionId;
      const turn = ++turnCounter.current;
      recovery.current += 1;
      recordedSignature.current = graphSignature(v.graph);
      pending.current = options.pendingText ?? null;
      if (options.opening) lastOpening.current = body;
      latest.current.hooks.onStart();
      const references = options.cards ?? [];
      const outcome = await runner.current!.start(sessionId, body, options.opening ? undefined : (delta) => latest.current.view.ops.applyGraphDelta(delta));
      const ops = latest.current.view.ops;
      if (outcome.kind === 'done') {
        finish(sessionId, outcome.result, outcome.text, references);
        dispatch(invalidateSessionList());
        void ops.reloadSession();
        runner.current!.reset();
        // the map is read again behind the turn: the next message (or "Try again") never waits for it
        if (!options.opening) {
          void ops.reloadGraph().then((graph) => {
            if (graph && turn === turnCounter.current) ops.replaceGraph(graph);
          });
        }
      } else if (outcome.kind === 'error') {
        if (outcome.error.user_message_id) latest.current.hooks.onStoredUserMessage(outcome.error.user_message_id);
        latest.current.hooks.onFailed();
        void ops.reloadSession();
        const mine = ++recovery.current;
        void ops.reloadGraph().then((graph) => {
          if (!graph || mine !== recovery.current) return;
          ops.replaceGraph(graph);
          const signature = graphSignature(graph);
          if (signature !== recordedSignature.current) recordedSignature.current = signature;
        });
      }
      return outcome;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [dispatch],
  );

  const finish = (sessionId: string, result: TurnResult, text: string, references: string[]) => {
    const now = Date.now();
    const written: SessionMessage[] = [];
    if (pending.current !== null && result.user_message_id) {
      written.push({
        message_id: result.user_message_id,
        role: 'user',
        content: pending.current,
        referenced_card_ids: [],
        model_id: null,
        coaching_intent: null,
        coaching_question_text: null,
        created_at: new Date(now).toISOString(),
      });
      latest.current.hooks.onStoredUserMessage(result.user_message_id);
      pending.current = null;
      latest.current.hooks.onPendingCleared();
    }
    const answer = text.trim();
    if (result.message_id && answer) {
      written.push({
        message_id: result.message_id,
        role: 'assistant',
        content: answer,
        referenced_card_ids: references,
        model_id: result.model ?? null,
        coaching_intent: result.coaching_intent ?? null,
        coaching_question_text: result.coaching_question_text ?? null,
        created_at: new Date(written.length > 0 ? now + 1 : now).toISOString(),
      });
    }
    if (written.length > 0) dispatch(writeSessionMessages(sessionId, written));
  };

  return {
    state,
    start,
    cancel: () => runner.current?.cancel(),
    reset: () => runner.current?.reset(),
    lastOpening: () => lastOpening.current,
    isStreaming: () => runner.current?.streaming ?? false,
  };
}
