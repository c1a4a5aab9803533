import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { isPermanentError } from '../../../api/errors';
import type { ContextCard } from '../../../api/records';
import { isDesktop } from '../../../api/runtime';
import { useToast } from '../../../api/toast';
import { Badge, Button, ButtonLink, Card, IconButton, Spinner } from '../../../components';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { useGetUserPreferencesQuery } from '../../../features/analytics';
import {
  useFileBackFromSessionMutation,
  useSaveInsightsAsNoteMutation,
  type SessionDetail,
  type SessionMessage,
  doneHint,
  doneWithoutContent,
  insightsWaitingText,
  messageIdOfHash,
  reviewState,
  stepView,
  structuredSummary,
  summaryWaitingText,
  transcriptOpensAtFirst,
  fileBackRequest,
  trayCount,
  type FileBackSuggestion,
} from '../../../features/sessions';
import { recoverFocus } from '../../../lib/focus';
import { Disclosure } from './Disclosure';
import { FollowUpAnalysis } from './FollowUpAnalysis';
import { useDoneWait, usePolling } from './hooks';
import { InsightsPanel } from './InsightsPanel';
import { REVEAL_MESSAGE_EVENT, revealMessage } from './reveal';
import { ReviewTools } from './ReviewTools';
import { Transcript } from './Transcript';
import { useReviewBundle } from './useReviewBundle';
import { VaultExport } from './VaultExport';
import styles from './review.module.css';

/** What the session page hands to the review of an ended session. */
export interface EndedReviewProps {
  session: SessionDetail;
  /** The merged message list, oldest first. */
  messages: readonly SessionMessage[];
  /** The current context cards (for the citation lists) and their number. */
  cards: readonly ContextCard[];
  hasOlderMessages: boolean;
  loadingOlderMessages: boolean;
  onLoadOlderMessages: () => void;
  onReloadSession: () => void;
  onReloadGraph: () => void;
  onCreateOutput: () => void;
  /** Generate the summary (the session reloads afterwards) or the insights; both throw on failure. */
  onGenerateSummary: () => Promise<void>;
  onGenerateInsights: () => Promise<void>;
  backPath: string;
  /** The session page with its query and fragment, handed to pages opened from here. */
  returnPath: string;
  /** The context panel in its review form (no exclude buttons, with the contradiction check). */
  evidencePanel?: ReactNode;
  /** The session map. */
  sessionMap?: ReactNode;
  /** How many themes the session map holds (counted in the section's header). */
  sessionMapNodes?: number;
}

type SectionName = 'transcript' | 'evidence' | 'map' | 'tools' | 'export' | 'followUp';

function Inner(props: EndedReviewProps) {
  const { session, messages, backPath, returnPath } = props;
  const sessionId = session.session_id;
  const t = useTranslations('session_review');
  const toast = useToast();
  const navigate = useNavigate();
  const [saveInsights] = useSaveInsightsAsNoteMutation();
  const [fileBack] = useFileBackFromSessionMutation();
  const preferences = useGetUserPreferencesQuery();
  const includeCitations = preferences.data?.include_citations ?? true;
  const bundle = useReviewBundle(sessionId);

  const [requestingSummary, setRequestingSummary] = useState(false);
  const [requestingInsights, setRequestingInsights] = useState(false);
  const [inlineError, setInlineError] = useState<string | null>(null);
  // "Save insights" and "Save to knowledge" share one busy flag: one save at a time
  const [saving, setSaving] = useState<string | null>(null);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [pendingReveal, setPendingReveal] = useState<string | null>(null);

  const summary = session.output_summary ?? '';
  const triplet = session.insight_triplet;
  const messageCount = Math.max(messages.length, session.messages?.length ?? 0);
  const summaryWait = useDoneWait(doneWithoutContent(session.summary_status, summary.trim() !== ''), `${session.summary_status}|${summary}`);
  const insightsWait = useDoneWait(doneWithoutContent(session.insight_status, Boolean(triplet)), `${session.insight_status}|${Boolean(triplet)}`);
  const state = reviewState({
    messageCount,
    outputSummary: summary,
    summaryStatus: session.summary_status,
    insightStatus: session.insight_status,
    hasTriplet: Boolean(triplet),
    summaryDoneWaitMs: summaryWait,
    insightsDoneWaitMs: insightsWait,
    requestingSummary,
    requestingInsights,
  });
  const step = stepView(state, state.primaryStep === 'summary' ? requestingSummary : requestingInsights);

  // Each step's button is an element of its own: the one pressed for a summary never turns
  // into "Generate insights" under the focus. Once a step is done, the focus it held goes to
  // what the step made (the summary, the insights), unless the person is elsewhere.
  const summaryHeading = useRef<HTMLHeadingElement>(null);
  const insightsHeading = useRef<HTMLHeadingElement>(null);
  const stepBefore = useRef(state.primaryStep);
  useEffect(() => {
    const before = stepBefore.current;
    stepBefore.current = state.primaryStep;
    if (before === state.primaryStep || !before) return;
    recoverFocus((before === 'summary' ? summaryHeading : insightsHeading).current);
  }, [state.primaryStep]);

  const { onReloadSession, onReloadGraph } = props;
  usePolling(state.polling, () => {
    onReloadSession();
    onReloadGraph();
  });

  const [open, setOpen] = useState<Record<SectionName, boolean>>(() => ({
    transcript: transcriptOpensAtFirst(session.output_summary, session.summary_status),
    evidence: true,
    map: true,
    tools: false,
    export: false,
    followUp: false,
  }));
  const toggle = (name: SectionName, value: boolean) => setOpen((prev) => ({ ...prev, [name]: value }));

  // the transcript also opens by itself once no summary is coming
  const transcriptDue = transcriptOpensAtFirst(session.output_summary, session.summary_status);
  useEffect(() => {
    if (transcriptDue) setOpen((prev) => (prev.transcript ? prev : { ...prev, transcript: true }));
  }, [transcriptDue]);

  const sheetRef = useRef<HTMLElement>(null);
  const toolsRef = useRef<HTMLElement>(null);
  useEffect(() => {
    sheetRef.current?.scrollIntoView?.({ block: 'start' });
  }, []);

  // a summary that arrives during the visit opens the review tools, once
  const lastSummaryStatus = useRef(session.summary_status);
  const toolsRevealed = useRef(false);
  useEffect(() => {
    const before = lastSummaryStatus.current;
    lastSummaryStatus.current = session.summary_status;
    if (before === 'generating' && session.summary_status === 'done' && state.summaryPresent && !toolsRevealed.current) {
      toolsRevealed.current = true;
      setOpen((prev) => ({ ...prev, tools: true }));
      window.setTimeout(() => toolsRef.current?.scrollIntoView?.({ block: 'nearest' }), 0);
    }
  }, [session.summary_status, state.summaryPresent]);

  // sticky done bar: shown once the review's top has scrolled away
  const [topVisible, setTopVisible] = useState(true);
  useEffect(() => {
    const target = sheetRef.current;
    if (!target || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(([entry]) => setTopVisible(!entry || entry.isIntersecting || entry.boundingClientRect.top > 0));
    observer.observe(target);
    return () => observer.disconnect();
  }, []);

  const runGeneration = async (which: 'summary' | 'insights') => {
    setInlineError(null);
    const setBusy = which === 'summary' ? setRequestingSummary : setRequestingInsights;
    setBusy(true);
    try {
      await (which === 'summary' ? props.onGenerateSummary() : props.onGenerateInsights());
    } catch {
      setInlineError(t(which === 'summary' ? 'summary_error' : 'insights_error'));
    } finally {
      setBusy(false);
    }
  };

  const onSaveInsights = async () => {
    if (saving) return;
    setSaving('insights');
    try {
      await saveInsights({ id: sessionId, body: {} }).unwrap();
      toast.success(t('insights_saved'));
      onReloadSession();
    } catch (error) {
      if (isPermanentError(error)) toast.error(t('save_failed'));
    } finally {
      setSaving(null);
    }
  };

  const onFileBack = async (suggestion: FileBackSuggestion, key: string) => {
    if (saving) return;
    setSaving(key);
    try {
      await fileBack({ id: sessionId, body: fileBackRequest(sessionId, suggestion) }).unwrap();
      toast.success(t('saved_to_knowledge'));
    } catch (error) {
      if (isPermanentError(error)) toast.error(t('save_to_knowledge_failed'));
    } finally {
      setSaving(null);
    }
  };

  const runReview = () => {
    setOpen((prev) => ({ ...prev, tools: true }));
    void bundle.run();
  };

  // revealing a message: open the transcript, load older pages until it shows
  const highlight = useCallback((id: string) => {
    setHighlighted(id);
    window.setTimeout(() => setHighlighted((current) => (current === id ? null : current)), 2_000);
  }, []);
  const onJumpToMessage = (id: string) => {
    if (!revealMessage(id, highlight)) window.dispatchEvent(new CustomEvent(REVEAL_MESSAGE_EVENT, { detail: { messageId: id } }));
  };
  useEffect(() => {
    const onReveal = (event: Event) => {
      const id = (event as CustomEvent<{ messageId?: string }>).detail?.messageId;
      if (id) setPendingReveal(id);
    };
    window.addEventListener(REVEAL_MESSAGE_EVENT, onReveal);
    return () => window.removeEventListener(REVEAL_MESSAGE_EVENT, onReveal);
  }, []);
  // a "#msg-…" fragment, on load or when it changes, reveals that message
  const { hash } = useLocation();
  useEffect(() => {
    const id = messageIdOfHash(hash);
    if (id) setPendingReveal(id);
  }, [hash]);
  const lastLoadAt = useRef(-1);
  const { hasOlderMessages, loadingOlderMessages, onLoadOlderMessages } = props;
  useEffect(() => {
    if (!pendingReveal) return;
    if (!open.transcript) {
      setOpen((prev) => ({ ...prev, transcript: true }));
      return;
    }
    if (revealMessage(pendingReveal, highlight, { focus: true })) {
      setPendingReveal(null);
      return;
    }
    if (loadingOlderMessages) return;
    if (hasOlderMessages && lastLoadAt.current !== messages.length) {
      lastLoadAt.current = messages.length;
      onLoadOlderMessages();
      return;
    }
    setPendingReveal(null);
    toast.info(t('message_not_visible'));
  }, [pendingReveal, open.transcript, messages.length, hasOlderMessages, loadingOlderMessages, onLoadOlderMessages, highlight, toast, t]);

  const structured = structuredSummary(session.summary_json);
  const generatingSummary = requestingSummary || session.summary_status === 'generating' || session.summary_status === 'pending';
  const doneButton = state.ready ? (
    <ButtonLink to={backPath} variant="primary" data-testid="review-done">
      {t('done')}
    </ButtonLink>
  ) : (
    <ButtonLink to={backPath} variant="secondary" data-testid="review-done">
      {t('finish_later')}
    </ButtonLink>
  );

  return (
    <div className={styles.review} data-testid="ended-review">
      <section ref={sheetRef} className={styles.sheet} aria-labelledby="review-title">
        <div className={styles.sheetHead} data-testid="review-head">
          <div>
            <h2 id="review-title" className={styles.sheetTitle}>
              {t('title')}
            </h2>
            <p className={styles.muted}>{t('subtitle')}</p>
          </div>
          <div className={styles.doneBox}>
            {doneButton}
            <p className={styles.muted}>{t(doneHint(state))}</p>
          </div>
        </div>

        {step ? (
          <Card key={state.primaryStep} tone="wash" padding="md" className={styles.stepCard} data-testid="review-step">
            <h3 className={styles.cardTitle}>{t(step.title)}</h3>
            <p>{t(step.text)}</p>
            <Button variant="primary" disabled={step.disabled} onClick={() => void runGeneration(state.primaryStep === 'summary' ? 'summary' : 'insights')}>
              {t(step.button)}
            </Button>
          </Card>
        ) : null}
        {inlineError ? (
          <div role="alert" className={styles.inlineError}>
            <span>{inlineError}</span>
            <IconButton label={`${t('dismiss_error')}: ${inlineError}`} icon="×" onClick={() => setInlineError(null)} />
          </div>
        ) : null}

        <Card tone="raised" padding="md" className={styles.reviewCard} data-testid="review-summary">
          <h3 ref={summaryHeading} tabIndex={-1} className={styles.cardTitle}>
            {t('summary')}
          </h3>
          {!state.hasMessages ? (
            <p className={styles.muted}>{t('no_messages')}</p>
          ) : state.summaryPresent ? (
            structured ? (
              <div className={styles.structured}>
                {structured.key_points[0] ? <p className={styles.lead}>{structured.key_points[0]}</p> : null}
                {structured.key_points.length > 1 ? (
                  <ul className={styles.plainList}>
                    {structured.key_points.slice(1).map((point, i) => (
                      <li key={i}>{point}</li>
                    ))}
                  </ul>
                ) : null}
                {(
                  [
                    ['decisions', structured.decisions],
                    ['assumptions', structured.assumptions],
                    ['open_questions', structured.open_questions],
                    ['next_steps', structured.next_actions],
                    ['references', structured.references],
                  ] as const
                ).map(([label, items]) =>
                  items.length ? (
                    <div key={label}>
                      <h4 className={styles.groupTitle}>{t(label)}</h4>
                      {label === 'open_questions' ? (
                        items.map((item, i) => <p key={i}>{item}</p>)
                      ) : (
                        <ul className={styles.plainList}>
                          {items.map((item, i) => (
                            <li key={i}>{item}</li>
                          ))}
                        </ul>
                      )}
                    </div>
                  ) : null,
                )}
              </div>
            ) : (
              <MarkdownContent text={summary} />
            )
          ) : generatingSummary ? (
            <div role="status" className={styles.generating}>
              <Spinner /> {t('generating')}
              <ul className={styles.plainList}>
                <li>{t('summary_generating')}</li>
                <li>{t('summary_finalizing')}</li>
              </ul>
            </div>
          ) : state.summary === 'failed' ? (
            <p role="alert">{t(summaryWaitingText(state))}</p>
          ) : (
            <p className={styles.muted}>{t(summaryWaitingText(state))}</p>
          )}
        </Card>

        <Card tone="raised" padding="md" className={styles.reviewCard} data-testid="review-insights">
          <h3 ref={insightsHeading} tabIndex={-1} className={styles.cardTitle}>
            {t('insights')}
          </h3>
          {!state.hasMessages ? (
            <p className={styles.muted}>{t('no_messages')}</p>
          ) : triplet ? (
            <InsightsPanel sessionId={sessionId} triplet={triplet} saving={saving !== null} onSaveInsights={() => void onSaveInsights()} onJumpToMessage={onJumpToMessage} />
          ) : state.insights === 'failed' && state.summaryPresent && !state.summaryBusy ? (
            <p role="alert">{t(insightsWaitingText(state))}</p>
          ) : (
            <p className={styles.muted}>{t(insightsWaitingText(state))}</p>
          )}
        </Card>

        <Card tone="raised" padding="md" className={styles.reviewCard} data-testid="review-actions">
          <div className={styles.cardTitleRow}>
            <h3 className={styles.cardTitle}>{t('next_moves')}</h3>
            <Badge tone="muted">{t('optional')}</Badge>
          </div>
          <div className={styles.formRow}>
            {state.hasMessages ? (
              <Button variant="secondary" onClick={props.onCreateOutput}>
                {t('create_output')}
              </Button>
            ) : (
              <Button variant="secondary" onClick={() => navigate(`/sessions?${new URLSearchParams({ start: '1', returnTo: returnPath }).toString()}`)}>
                {t('start_session')}
              </Button>
            )}
            <Button variant="ghost" onClick={() => navigate(`/search?returnTo=${encodeURIComponent(returnPath)}`)}>
              {t('search_knowledge')}
            </Button>
          </div>
        </Card>
      </section>

      <div className={styles.supports}>
        {state.hasMessages ? (
          <Disclosure title={t('conversation')} hint={t('conversation_hint')} count={session.message_total ?? messages.length} open={open.transcript} onToggle={(v) => toggle('transcript', v)} data-testid="section-transcript">
            <Transcript
              sessionId={sessionId}
              messages={messages}
              cards={props.cards}
              includeCitations={includeCitations}
              returnPath={returnPath}
              hasOlder={hasOlderMessages}
              loadingOlder={loadingOlderMessages}
              onLoadOlder={onLoadOlderMessages}
              highlightedId={highlighted}
            />
          </Disclosure>
        ) : null}
        <Disclosure title={t('evidence')} hint={t('evidence_hint')} tag={t('reference')} count={trayCount(props.cards, sessionId)} open={open.evidence} onToggle={(v) => toggle('evidence', v)} data-testid="section-evidence">
          {props.evidencePanel ?? null}
        </Disclosure>
        {props.sessionMap !== undefined ? (
          <Disclosure
            title={t('session_map')}
            hint={t('session_map_hint')}
            count={props.sessionMapNodes ? props.sessionMapNodes : undefined}
            open={open.map}
            onToggle={(v) => toggle('map', v)}
            data-testid="section-map"
          >
            {props.sessionMap}
          </Disclosure>
        ) : null}
        <Disclosure
          ref={toolsRef}
          title={t('review_tools')}
          hint={t('review_tools_hint')}
          tag={t('advanced')}
          open={open.tools}
          onToggle={(v) => toggle('tools', v)}
          data-testid="section-tools"
          action={
            <Button size="sm" variant="secondary" disabled={bundle.running} onClick={runReview} data-testid="generate-review">
              {bundle.running ? t('generating_review') : t('generate_review')}
            </Button>
          }
        >
          <ReviewTools sessionId={sessionId} summaryPresent={state.summaryPresent} returnPath={returnPath} bundle={bundle} saving={saving} onFileBack={(s, k) => void onFileBack(s, k)} />
        </Disclosure>
        {isDesktop() ? (
          <Disclosure title={t('export_vault')} hint={t('export_hint')} tag={t('optional')} open={open.export} onToggle={(v) => toggle('export', v)} data-testid="section-export">
            <VaultExport sessionId={sessionId} />
          </Disclosure>
        ) : null}
        <Disclosure title={t('follow_up')} hint={t('follow_up_hint')} tag={t('advanced')} open={open.followUp} onToggle={(v) => toggle('followUp', v)} data-testid="section-follow-up">
          <FollowUpAnalysis sessionId={sessionId} hasMessages={state.hasMessages} triplet={triplet} bundle={bundle} />
        </Disclosure>
      </div>

      {state.hasMessages && state.summaryPresent && !topVisible ? (
        <div className={styles.stickyBar} data-testid="sticky-done">
          <ButtonLink to={backPath} variant="primary">
            {t('done')}
          </ButtonLink>
        </div>
      ) : null}
    </div>
  );
}

/** The review of an ended session; everything resets when another session is shown. */
export function EndedReview(props: EndedReviewProps) {
  return <Inner key={props.session.session_id} {...props} />;
}
