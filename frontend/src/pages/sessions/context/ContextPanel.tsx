import { AlertTriangle, ChevronDown, ChevronRight, Filter, RefreshCw, SearchCheck } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { isPermanentError } from '../../../api/errors';
import type { ContextCard, EvidenceRef } from '../../../api/records';
import { useToast } from '../../../api/toast';
import { Button, EmptyState, ErrorState, IconButton, LoadingState, UndoBar } from '../../../components';
import {
  conflictActionBody,
  isConflictCard,
  isPrincipleCard,
  useActOnConflictMutation,
  useDetectConflictsMutation,
  cardKey,
  usePinCardMutation,
  useSavedCardInsights,
  useUnpinCardMutation,
  visibleCards,
  type ResolutionChoiceId,
} from '../../../features/sessions';
import { addQueryParam, documentPath } from '../../../lib/documents';
import { restingPlace } from '../../../lib/focus';
import { ConflictCard } from './ConflictCard';
import { ContextCardItem } from './ContextCardItem';
import styles from './ContextPanel.module.css';
import { SaveInsightDialog } from './SaveInsightDialog';
import { useCardEvents } from './useCardEvents';

export const UNDO_EXCLUDE_MS = 15_000;
export const CARD_RELOAD_DELAY_MS = 500;

export interface ContextCardsPanelProps {
  sessionId: string;
  /** The loaded cards; undefined before the first answer. */
  cards: readonly ContextCard[] | undefined;
  /** The first load runs. */
  loading: boolean;
  /** A later load runs (the progress bar and the spinning refresh). */
  refreshing: boolean;
  /** The last load failed. */
  failed: boolean;
  /** Loads the cards again at once. */
  reload: () => void;
  /** "active" beside the conversation, "ended" in the review's evidence section. */
  variant: 'active' | 'ended';
  /** Adds a document to the page's excluded documents (active conversation only). */
  onExclude?: (docId: string) => void;
  /** Takes a document off the excluded list again. */
  onRestore?: (docId: string) => void;
  /** The id of the conversation's last user message: a change reloads the cards shortly after. */
  lastUserMessageId?: string | null;
}

/** The context cards of a session: pin, exclude, open, explain, save as insight and settle conflicts. */
export function ContextCardsPanel({
  sessionId,
  cards,
  loading,
  refreshing,
  failed,
  reload,
  variant,
  onExclude,
  onRestore,
  lastUserMessageId,
}: ContextCardsPanelProps) {
  const t = useTranslations('session_context');
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const { send, sendScoped } = useCardEvents(sessionId);
  const [highOnly, setHighOnly] = useState(false);
  const [resolvedOpen, setResolvedOpen] = useState(false);
  const [insightCard, setInsightCard] = useState<ContextCard | null>(null);
  const savedInsights = useSavedCardInsights(sessionId);
  const panelRef = useRef<HTMLElement>(null);
  /** The card of the dialog last opened: once its insight is saved, its "Saved" takes the focus back. */
  const dialogCard = useRef<ContextCard | null>(null);
  const openInsightDialog = useCallback((card: ContextCard) => {
    dialogCard.current = card;
    setInsightCard(card);
  }, []);
  const savedFocus = useCallback(() => {
    const card = dialogCard.current;
    if (!card) return null;
    const item = [...(panelRef.current?.querySelectorAll<HTMLElement>('[data-card-key]') ?? [])].find((element) => element.dataset.cardKey === cardKey(card));
    return restingPlace(item?.querySelector<HTMLElement>('[data-testid="card-insight-saved"]'));
  }, []);
  const [excluded, setExcluded] = useState<string | null>(null);
  // the pinned flags changed here, until the reloaded cards tell
  const [pinnedHere, setPinnedHere] = useState<Record<string, boolean>>({});
  const [pinBusy, setPinBusy] = useState<string | null>(null);
  const [pinCard] = usePinCardMutation();
  const [unpinCard] = useUnpinCardMutation();
  const [detectConflicts, { isLoading: checking }] = useDetectConflictsMutation();
  const [actOnConflict] = useActOnConflictMutation();

  useEffect(() => setPinnedHere({}), [cards]);

  // the undo bar of the newest exclusion stays for 15 s
  useEffect(() => {
    if (!excluded) return;
    const timer = setTimeout(() => setExcluded(null), UNDO_EXCLUDE_MS);
    return () => clearTimeout(timer);
  }, [excluded]);

  // a new user message reloads the cards half a second later; the first one seen does not count
  const seenMessage = useRef(lastUserMessageId);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  useEffect(() => {
    if (seenMessage.current === lastUserMessageId) return;
    seenMessage.current = lastUserMessageId;
    const timer = setTimeout(() => reloadRef.current(), CARD_RELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, [lastUserMessageId]);

  // conflicts whose panel holds words not stored yet: they stay where the person types, settled or not
  const [held, setHeld] = useState<ReadonlySet<string>>(() => new Set());
  const holdConflict = useCallback((docId: string, holding: boolean) => {
    setHeld((current) => {
      if (current.has(docId) === holding) return current;
      const next = new Set(current);
      if (holding) next.add(docId);
      else next.delete(docId);
      return next;
    });
  }, []);
  const shown = useMemo(() => visibleCards(cards ?? [], sessionId, highOnly, held), [cards, sessionId, highOnly, held]);
  const isPinned = useCallback((card: ContextCard) => pinnedHere[card.doc_id] ?? Boolean(card.is_pinned), [pinnedHere]);

  const togglePin = async (card: ContextCard) => {
    if (pinBusy) return;
    const pinned = isPinned(card);
    setPinBusy(card.doc_id);
    send(pinned ? 'card_unpinned' : 'card_added_to_context', { doc_id: card.doc_id });
    try {
      await (pinned ? unpinCard : pinCard)({ id: sessionId, doc_id: card.doc_id }).unwrap();
      setPinnedHere((current) => ({ ...current, [card.doc_id]: !pinned }));
      reload();
    } catch {
      toast.error(t('save_failed'));
    } finally {
      setPinBusy(null);
    }
  };

  const exclude = (card: ContextCard) => {
    if (!onExclude) return;
    onExclude(card.doc_id);
    const metadata = { doc_id: card.doc_id };
    sendScoped('card_excluded', metadata);
    if (isPrincipleCard(card)) sendScoped('principle_card_dismissed', metadata);
    setExcluded(card.doc_id);
  };

  const undoExclude = () => {
    if (excluded) onRestore?.(excluded);
    setExcluded(null);
  };

  const open = (docId: string, docType: string, link: string | undefined) => {
    send('card_opened', { doc_id: docId, doc_type: docType });
    if (!link) {
      toast.error(t('cannot_open'));
      return;
    }
    navigate(link);
  };

  const conflictFailed = (error: unknown) => {
    if (isPermanentError(error)) toast.error(t('save_failed'));
  };

  const settle = async (card: ContextCard, action: 'dismiss' | 'defer') => {
    const metadata = { conflict_id: card.doc_id };
    sendScoped(action === 'dismiss' ? 'conflict_dismiss' : 'conflict_defer', metadata);
    if (action === 'dismiss') sendScoped('conflict_card_dismissed', metadata);
    try {
      await actOnConflict({ id: sessionId, conflict_id: card.doc_id, ...conflictActionBody(action) }).unwrap();
      reload();
    } catch (error) {
      conflictFailed(error);
    }
  };

  const resolve = async (card: ContextCard, choice: ResolutionChoiceId, note: string, again: boolean) => {
    try {
      await actOnConflict({ id: sessionId, conflict_id: card.doc_id, ...conflictActionBody('resolve', { choice, note }) }).unwrap();
      if (!again) send('conflict_resolved', { card_id: card.card_id });
      reload();
      return true;
    } catch (error) {
      conflictFailed(error);
      return false;
    }
  };

  const checkConflicts = async () => {
    send('check_conflicts_triggered', {});
    try {
      await detectConflicts({ id: sessionId, scope: 'phase2' }).unwrap();
      reload();
    } catch (error) {
      conflictFailed(error);
    }
  };

  const toggleFilter = () => {
    const enabled = !highOnly;
    setHighOnly(enabled);
    sendScoped('evidence_high_only_toggle_used', { enabled });
  };

  const here = `${location.pathname}${location.search}${location.hash}`;
  const savedInsightHref = (card: ContextCard) => {
    const id = savedInsights.insightOf(card);
    const path = id ? documentPath('insight', id) : undefined;
    return path ? addQueryParam(path, 'returnTo', here) : undefined;
  };
  const title = t('title');
  const renderCard = (card: ContextCard) =>
    isConflictCard(card) ? (
      <ConflictCard
        key={card.card_id || `${card.doc_id}:${card.chunk_id ?? ''}`}
        card={card}
        sessionId={sessionId}
        onOpenEvidence={(_card, evidence: EvidenceRef, link) => open(evidence.source_id, evidence.source_type, link)}
        onDismiss={(c) => void settle(c, 'dismiss')}
        onDefer={(c) => void settle(c, 'defer')}
        onResolve={resolve}
        onHolding={holdConflict}
      />
    ) : (
      <ContextCardItem
        key={`${card.doc_id}:${card.chunk_id ?? ''}`}
        card={card}
        sessionId={sessionId}
        pinned={isPinned(card)}
        pinBusy={pinBusy === card.doc_id}
        onTogglePin={(c) => void togglePin(c)}
        onOpen={(c, link) => open(c.doc_id, c.doc_type, link)}
        onSaveInsight={openInsightDialog}
        savedInsightHref={savedInsightHref(card)}
        onExclude={variant === 'active' && onExclude ? exclude : undefined}
      />
    );

  let body;
  if (loading && !cards) {
    body = <LoadingState label={t('loading')} />;
  } else if (failed && !refreshing) {
    body = <ErrorState variant="inline" title={t('error_title')} message={t('error_body')} retryLabel={t('retry')} onRetry={reload} />;
  } else if (!shown.active.length && !shown.settled.length && !highOnly) {
    body = (
      <EmptyState
        title={t('empty_title')}
        description={t('empty_body')}
        primaryAction={{ label: t('add_note'), href: addQueryParam('/notes/new', 'returnTo', here) }}
        secondaryAction={{ label: t('add_sources'), href: addQueryParam('/library', 'returnTo', here) }}
      />
    );
  } else {
    body = (
      <>
        {shown.active.length ? (
          <ul className={styles.list}>{shown.active.map(renderCard)}</ul>
        ) : highOnly ? (
          <EmptyState title={t('filtered_title')} description={t('filtered_body')} />
        ) : null}
        {shown.settled.length ? (
          <div className={styles.resolvedSection}>
            <Button size="sm" variant="ghost" aria-expanded={resolvedOpen} onClick={() => setResolvedOpen((open) => !open)}>
              {resolvedOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
              {t('resolved_section', { count: shown.settled.length })}
            </Button>
            {resolvedOpen ? <ul className={styles.list}>{shown.settled.map(renderCard)}</ul> : null}
          </div>
        ) : null}
      </>
    );
  }

  return (
    <section ref={panelRef} className={styles.panel} aria-label={title} data-testid="context-panel">
      <header className={styles.header}>
        <h2 className={styles.title}>
          {title} <span className={styles.count}>{shown.active.length}</span>
          {shown.pendingConflicts ? (
            <span className={styles.conflictCount} title={t('pending_conflicts', { count: shown.pendingConflicts })}>
              <AlertTriangle size={13} aria-hidden="true" />
              <span aria-hidden="true">{shown.pendingConflicts}</span>
              <span className="sr-only">{t('pending_conflicts', { count: shown.pendingConflicts })}</span>
            </span>
          ) : null}
        </h2>
        <div className={styles.headerActions}>
          <IconButton
            label={`${t('filter_high')}: ${title}`}
            icon={<Filter size={14} />}
            aria-pressed={highOnly}
            variant={highOnly ? 'secondary' : 'ghost'}
            onClick={toggleFilter}
          />
          {variant === 'ended' ? (
            <Button size="sm" variant="ghost" disabled={loading || refreshing || checking} onClick={() => void checkConflicts()}>
              <SearchCheck size={14} aria-hidden="true" />
              {t('check_conflicts')}
            </Button>
          ) : null}
          <IconButton
            label={`${t('refresh')}: ${title}`}
            icon={<RefreshCw size={14} className={refreshing ? styles.spinning : undefined} />}
            onClick={reload}
          />
        </div>
      </header>
      {refreshing && cards ? <div className={styles.progress} role="presentation" /> : null}
      <div className={styles.body}>{body}</div>
      {variant === 'active' ? <UndoBar message={excluded ? t('excluded') : null} undoLabel={t('undo')} onUndo={undoExclude} className={styles.undo} data-testid="card-undo" /> : null}
      <SaveInsightDialog card={insightCard} onClose={() => setInsightCard(null)} onSaved={savedInsights.remember} returnFocus={savedFocus} />
    </section>
  );
}
