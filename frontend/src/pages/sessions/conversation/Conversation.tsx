import { Compass, LayoutList } from 'lucide-react';
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Link, useLocation } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { Button, IconButton } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { TextArea } from '../../../components/Controls';
import {
  openingAnchors,
  openingSeed,
  pendingIsStored,
  pendingMessage,
  topicFromFirstMessage,
  turnContextCards,
  usePinCardMutation,
  type GraphStatus,
  type PendingMessage,
  type SessionMessage,
  type SessionMode,
  type SessionViewState,
  type TurnRequest,
} from '../../../features/sessions';
import { useRegisterUnsavedChanges } from '../../../layout';
import { addQueryParam } from '../../../lib/documents';
import { isCompositionKey } from '../../../lib/keys';
import { useAddressWriter } from '../../../lib/queryState';
import { VoicePanel, VoiceToggle, VoiceUnavailableNote } from '../voice';
import { MemoryChips } from './MemoryChips';
import { MessageRow, StreamingRow } from './MessageRow';
import { PinSelection } from './PinSelection';
import styles from '../sessions.module.css';
import { useTurn } from './useTurn';

export interface ConversationProps {
  view: SessionViewState;
  /** Clears the page's own map status and invalidates running extractions (a turn started). */
  onTurnStart: () => void;
  /** A turn failed: the page's own map status is cleared. */
  onTurnFailed: () => void;
  /** The streaming state, reported to the map beside the conversation. */
  onStreamState: (state: { streaming: boolean; graphStatus: GraphStatus | null }) => void;
}

const prefersReducedMotion = () => typeof window !== 'undefined' && window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
const coarsePointer = () => typeof window !== 'undefined' && window.matchMedia?.('(pointer: coarse)').matches;
/** The composer grows with its text up to this height, then scrolls. */
const COMPOSER_MAX_HEIGHT = 160;

export function Conversation({ view, onTurnStart, onTurnFailed, onStreamState }: ConversationProps) {
  const t = useTranslations('sessions');
  const locale = useLocale();
  const writeAddress = useAddressWriter();
  const location = useLocation();
  const { session, ops, sessionId } = view;
  const mode: SessionMode = session.session_mode === 'organize' ? 'organize' : 'coaching';

  const [composer, setComposer] = useState('');
  const [pending, setPending] = useState<PendingMessage | null>(null);
  const pendingText = pending?.text ?? null;
  const storedUserId = useRef<string | null>(null);
  const [autoRefs, setAutoRefs] = useState(true);
  const [inlineError, setInlineError] = useState<string | null>(null);
  const [modeNotice, setModeNotice] = useState<string | null>(null);
  const [modeSaving, setModeSaving] = useState(false);
  const [voiceActive, setVoiceActive] = useState(false);
  const [confirmEnd, setConfirmEnd] = useState(false);
  const sending = useRef(false);
  const hadNoMessages = useRef(session.messages.length === 0 && session.message_total === 0);
  const named = useRef(false);
  const textarea = useRef<HTMLTextAreaElement | null>(null);
  const endOfList = useRef<HTMLDivElement | null>(null);
  const waitId = useId();

  const turn = useTurn(view, {
    onStart: onTurnStart,
    onFailed: onTurnFailed,
    onStoredUserMessage: (id) => {
      storedUserId.current = id;
    },
    onPendingCleared: () => setPending(null),
  });
  const { state } = turn;

  useEffect(() => {
    onStreamState({ streaming: state.streaming, graphStatus: state.graphStatus });
  }, [state.streaming, state.graphStatus, onStreamState]);

  useRegisterUnsavedChanges(composer.trim() !== '', () => textarea.current);

  const originDocIds = useMemo(() => session.origin_context?.context_doc_ids ?? [], [session.origin_context]);
  const turnCards = useCallback(
    () => turnContextCards({ autoRefs, sessionId, originDocIds, cards: view.cards.cards, excluded: view.excluded }),
    [autoRefs, sessionId, originDocIds, view.cards.cards, view.excluded],
  );
  const shownCards = turnCards();
  const refsChip = (
    <button
      type="button"
      className={styles.refsChip}
      aria-pressed={autoRefs}
      title={autoRefs ? t('auto_refs_off_title') : t('auto_refs_on_title')}
      onClick={() => setAutoRefs(!autoRefs)}
      data-testid="auto-refs"
    >
      {autoRefs ? t('auto_refs', { count: shownCards?.length ?? 0 }) : t('no_refs')}
    </button>
  );

  const runTurn = useCallback(
    async (body: TurnRequest, opening: boolean, pending: string | null) => {
      const cards = opening ? null : turnCards();
      const request: TurnRequest = { ...body };
      if (!opening && cards !== null) request.context_card_ids = cards;
      return turn.start(request, { opening, pendingText: pending, cards: cards ?? [] });
    },
    [turn, turnCards],
  );

  // ---------------------------------------------------------------- sending

  const nameFromFirstMessage = (text: string) => {
    if (named.current || !hadNoMessages.current) return;
    named.current = true;
    const topic = topicFromFirstMessage(text, session.topic);
    if (!topic) return;
    ops.updateSession({ topic }).catch(() => setInlineError(t('refresh_to_retry')));
  };

  const send = () => {
    const text = composer.trim();
    if (!text) return;
    if (sending.current || state.streaming || modeSaving) return;
    sending.current = true;
    setComposer('');
    setPending(pendingMessage(text, view.messages));
    storedUserId.current = null;
    nameFromFirstMessage(text);
    void runTurn({ message: text }, false, text).finally(() => {
      sending.current = false;
    });
  };

  const onComposerKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    if (isCompositionKey(event)) return;
    event.preventDefault();
    send();
  };

  // The text area grows with its content up to 160 px, then scrolls. Its height counts its
  // edges (the box is sized border-box, the content height is not), so that a text that fits
  // never overflows by them into a scroll bar.
  useLayoutEffect(() => {
    const element = textarea.current;
    if (!element) return;
    element.style.height = 'auto';
    const edges = element.offsetHeight - element.clientHeight;
    const needed = element.scrollHeight + edges;
    element.style.height = `${Math.min(COMPOSER_MAX_HEIGHT, needed)}px`;
    element.style.overflowY = needed > COMPOSER_MAX_HEIGHT ? 'auto' : 'hidden';
  }, [composer]);

  // Focus on open and when a turn ends, unless touch-first or the window is elsewhere.
  const focusComposer = useCallback(() => {
    if (coarsePointer() || !document.hasFocus()) return;
    textarea.current?.focus();
  }, []);
  useEffect(() => {
    focusComposer();
  }, [focusComposer]);
  const wasStreaming = useRef(false);
  useEffect(() => {
    if (wasStreaming.current && !state.streaming) focusComposer();
    wasStreaming.current = state.streaming;
  }, [state.streaming, focusComposer]);

  // ---------------------------------------------------------------- retry

  const retry = async () => {
    if (sending.current || state.streaming) return;
    sending.current = true;
    try {
      const fresh = await ops.reloadSession();
      const messages = fresh?.messages ?? view.messages;
      const targetId = state.error?.user_message_id ?? storedUserId.current;
      const stored = targetId ? messages.find((message) => message.message_id === targetId) : undefined;
      const lastUser = [...messages].reverse().find((message) => message.role === 'user');
      const text = stored?.content ?? pendingText ?? lastUser?.content ?? '';
      if (text.trim()) {
        const body: TurnRequest = { message: text.trim() };
        if (stored) body.retry_for_message_id = stored.message_id;
        if (!stored) setPending(pendingMessage(text.trim(), messages));
        await runTurn(body, false, stored ? null : text.trim());
      } else if (turn.lastOpening()) {
        await runTurn(turn.lastOpening()!, true, null);
      } else {
        turn.reset();
        void ops.reloadSession();
      }
    } finally {
      sending.current = false;
    }
  };

  // ---------------------------------------------------------------- opening turn

  const openingRan = useRef(false);
  const bootstrap = view.openedWith.get('bootstrap') === '1';
  const expansion = view.openedWith.get('mode') === 'expansion';
  useEffect(() => {
    if (openingRan.current) return;
    if (session.messages.length > 0 || session.message_total > 0 || state.streaming || state.text) return;
    if (mode !== 'coaching') return;
    if (!expansion && !session.origin_context && !bootstrap) return;
    // The anchors come from the cards: wait for their first answer (or failure).
    if (session.origin_context && view.cards.loading) return;
    openingRan.current = true;
    const seed = openingSeed({
      origin: session.origin_context,
      seedParam: view.openedWith.get('seed'),
      topic: session.topic ?? '',
      anchors: openingAnchors(view.cards.cards, originDocIds),
    });
    void runTurn({ message: '', suppress_user_message: true, system_seed: seed }, true, null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, view.cards.loading]);

  // ---------------------------------------------------------------- origin documents

  const [pinCard] = usePinCardMutation();
  const pinnedOrigin = useRef(false);
  useEffect(() => {
    if (pinnedOrigin.current || view.cards.loading || !view.cards.data) return;
    const fromQuery = (view.openedWith.get('context') ?? '')
      .split(',')
      .map((id) => id.trim())
      .filter(Boolean);
    const docs = originDocIds.length > 0 ? [...originDocIds] : fromQuery;
    pinnedOrigin.current = true;
    if (docs.length === 0) return;
    const pinned = new Set(view.cards.cards.filter((card) => card.is_pinned).map((card) => card.doc_id));
    if (docs.every((doc) => pinned.has(doc))) return;
    void Promise.all(docs.map((doc) => pinCard({ id: sessionId, doc_id: doc }).unwrap()))
      .then(() => {
        void ops.loadCards();
        writeAddress((current) => {
          const params = new URLSearchParams(current.search);
          if (!params.has('context')) return null;
          params.delete('context');
          return { search: params.toString() };
        });
      })
      .catch(() => setInlineError(t('refresh_to_retry')));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view.cards.loading, view.cards.data]);

  // ---------------------------------------------------------------- mode

  const switchMode = async (next: SessionMode) => {
    if (next === mode || modeSaving) return;
    setModeSaving(true);
    try {
      await ops.updateSession({ session_mode: next });
      const label = next === 'coaching' ? t('mode_explore') : t('mode_organize');
      setModeNotice(state.streaming ? t('mode_switched_streaming', { mode: label }) : t('mode_switched', { mode: label }));
    } catch {
      setInlineError(t('refresh_to_retry'));
    } finally {
      setModeSaving(false);
    }
  };
  useEffect(() => {
    if (!modeNotice) return;
    const timer = setTimeout(() => setModeNotice(null), 5000);
    return () => clearTimeout(timer);
  }, [modeNotice]);

  // ---------------------------------------------------------------- end

  const endNow = async () => {
    setConfirmEnd(false);
    setVoiceActive(false);
    turn.reset();
    try {
      await ops.endSession();
    } catch {
      setInlineError(t('end_failed'));
    }
  };

  // ---------------------------------------------------------------- scrolling

  const messageCount = view.messages.length;
  useEffect(() => {
    endOfList.current?.scrollIntoView?.({ behavior: prefersReducedMotion() ? 'auto' : 'smooth', block: 'end' });
  }, [messageCount]);
  useEffect(() => {
    if (state.streaming || pendingText) endOfList.current?.scrollIntoView?.({ behavior: 'auto', block: 'end' });
  }, [state.text, state.streaming, pendingText]);
  useEffect(() => {
    const hash = location.hash;
    if (!hash.startsWith('#msg-')) return;
    const reveal = () => {
      const element = document.getElementById(hash.slice(1));
      if (!element) return false;
      element.setAttribute('tabindex', '-1');
      element.scrollIntoView?.({ block: 'center' });
      element.focus({ preventScroll: true });
      return true;
    };
    if (!reveal()) {
      const frame = requestAnimationFrame(() => reveal());
      return () => cancelAnimationFrame(frame);
    }
  }, [location.hash, messageCount]);

  // ---------------------------------------------------------------- rendering

  const showPending = pending !== null && !pendingIsStored(view.messages, pending, storedUserId.current);
  const showStreaming = state.streaming || (state.error !== null && state.text !== '');
  const empty = view.messages.length === 0 && !showPending && !state.streaming && !state.error && !state.text;
  const sessionName = session.topic?.trim() || t('untitled_session');
  // A message typed while an answer streams waits for it (one turn at a time): the composer,
  // the disabled send button and a polite status say why.
  const waiting = state.streaming && composer.trim() !== '';
  const settingsHref = addQueryParam('/settings', 'returnTo', view.returnPath);

  const messageRows = view.messages.map((message: SessionMessage) => <MessageRow key={message.message_id} message={message} locale={locale} />);

  return (
    <div className={styles.conversation}>
      <div className={styles.conversationBar}>
        <div role="group" aria-label={t('mode_group')} className={styles.modeGroup}>
          <button
            type="button"
            className={styles.modeButton}
            aria-pressed={mode === 'coaching'}
            title={t('mode_explore_tooltip')}
            onClick={() => void switchMode('coaching')}
            data-testid="mode-explore"
          >
            <Compass size={14} aria-hidden="true" />
            <span className={styles.modeName}>{t('mode_explore')}</span>
            <span className={styles.modeSub}>{t('mode_explore_sub')}</span>
          </button>
          <button
            type="button"
            className={styles.modeButton}
            aria-pressed={mode === 'organize'}
            title={t('mode_organize_tooltip')}
            onClick={() => void switchMode('organize')}
            data-testid="mode-organize"
          >
            <LayoutList size={14} aria-hidden="true" />
            <span className={styles.modeName}>{t('mode_organize')}</span>
            <span className={styles.modeSub}>{t('mode_organize_sub')}</span>
          </button>
        </div>
        <span className={styles.hint}>{t('mode_hint')}</span>
        <Button size="sm" variant="secondary" onClick={() => setConfirmEnd(true)} data-testid="end-session">
          {t('end_session')}
        </Button>
      </div>
      {modeNotice ? (
        <p className={styles.notice} role="status" data-testid="mode-notice">
          {modeNotice}
        </p>
      ) : null}

      <div className={styles.messages} role="log" aria-live={state.streaming ? 'off' : 'polite'} data-testid="message-list">
        {empty ? (
          <p className={styles.empty}>{t('no_messages')}</p>
        ) : (
          <>
            {view.hasOlderMessages ? (
              <Button size="sm" variant="ghost" className={styles.older} disabled={view.loadingOlder} onClick={() => void ops.loadOlderMessages()} data-testid="load-older">
                {view.loadingOlder ? t('loading_sessions') : t('load_older')}
              </Button>
            ) : null}
            {messageRows}
            {showPending ? <MessageRow pending message={{ message_id: 'pending', role: 'user', content: pendingText!, referenced_card_ids: [], model_id: null, coaching_intent: null, coaching_question_text: null, created_at: new Date().toISOString() }} locale={locale} /> : null}
            {showStreaming ? <StreamingRow text={state.text} streaming={state.streaming} result={state.result} /> : null}
            {state.error ? (
              <div className={styles.errorBubble} role="alert" data-testid="turn-error">
                <strong>{t('turn_failed_title')}</strong>
                <span>{t('turn_failed_body')}</span>
                <span className={styles.errorActions}>
                  <Button size="sm" variant="primary" onClick={() => void retry()} data-testid="turn-retry">
                    {t('try_again')}
                  </Button>
                  <Link to={settingsHref}>{t('check_provider')}</Link>
                </span>
              </div>
            ) : null}
          </>
        )}
        <div ref={endOfList} />
      </div>

      <PinSelection view={view} />

      {inlineError ? (
        <div className={styles.inlineError} role="alert" data-testid="conversation-error">
          <span>{inlineError}</span>
          <IconButton size="sm" variant="ghost" label={`${t('dismiss_error')}: ${inlineError}`} icon={<span aria-hidden="true">×</span>} onClick={() => setInlineError(null)} />
        </div>
      ) : null}

      <div className={styles.composer}>
        {voiceActive ? (
          <VoicePanel view={view} onActiveChange={setVoiceActive} autoRefs={autoRefs} autoRefsChip={refsChip} />
        ) : (
          <div className={styles.composerRow}>
            <TextArea
              ref={textarea}
              className={styles.composerField}
              rows={1}
              value={composer}
              placeholder={t('composer_placeholder')}
              aria-label={t('composer_label')}
              aria-busy={state.streaming}
              aria-describedby={waiting ? waitId : undefined}
              onChange={(event) => setComposer(event.target.value)}
              onKeyDown={onComposerKey}
              data-testid="composer"
            />
            <div className={styles.composerControls}>
              <VoiceToggle view={view} active={voiceActive} onActiveChange={setVoiceActive} busy={state.streaming} />
              {refsChip}
              <Button
                variant="primary"
                disabled={!composer.trim() || state.streaming}
                title={waiting ? t('composer_wait') : undefined}
                aria-describedby={waiting ? waitId : undefined}
                onClick={send}
                data-testid="send-message"
              >
                {state.streaming ? t('loading') : t('send')}
              </Button>
            </div>
          </div>
        )}
        {voiceActive ? (
          <div className={styles.composerRow}>
            <VoiceToggle view={view} active={voiceActive} onActiveChange={setVoiceActive} busy={state.streaming} />
          </div>
        ) : (
          <>
            <p className={styles.hint}>{t('composer_hint')}</p>
            <p id={waitId} role="status" className={waiting ? styles.waitNote : 'sr-only'} data-testid="composer-wait">
              {waiting ? t('composer_wait') : ''}
            </p>
            <VoiceUnavailableNote />
          </>
        )}
        <MemoryChips sessionId={sessionId} />
      </div>

      <ConfirmDialog
        isOpen={confirmEnd}
        variant="danger"
        title={t('end_confirm_title', { name: sessionName })}
        description={t('end_confirm_body')}
        confirmLabel={t('end_session')}
        cancelLabel={t('cancel')}
        onConfirm={() => void endNow()}
        onCancel={() => setConfirmEnd(false)}
        testIdBase="end-session"
      />
    </div>
  );
}
