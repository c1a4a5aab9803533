import { AlertTriangle, ChevronDown, ChevronRight, Info, X } from 'lucide-react';
import { createContext, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Link } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Badge } from '../../../components/Badge';
import { Button, IconButton } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { EmptyState } from '../../../components/EmptyState';
import { ErrorState } from '../../../components/ErrorState';
import { CardList, MetaLine } from '../../../components/ItemCard';
import { LoadingState } from '../../../components/LoadingState';
import { TabList, TabPanel, Tabs } from '../../../components/Tabs';
import { reviewListKey, reviewWaits, type ClaimCandidate, type Output, type ReviewApi, type ReviewList } from '../../../features/outputs';
import { shortDate } from '../shared';
import styles from '../writer.module.css';

// The review of a complete output: claims to keep, conflicts and the voice
// check. A complete output's new latest version is reviewed by itself once
// per visit. The module is loaded with its endpoints when an output is
// complete (see `ReviewSection`).

const ReviewContext = createContext<ReviewApi | null>(null);

function useReviewApi(): ReviewApi {
  const value = useContext(ReviewContext);
  if (!value) throw new Error('the review endpoints are not loaded');
  return value;
}

/** The panel with its endpoints, for `React.lazy`. */
export function reviewPanelWith(review: ReviewApi) {
  return function LoadedReviewPanel({ output }: { output: Output }) {
    return (
      <ReviewContext.Provider value={review}>
        <AutomaticReview output={output} />
        <ReviewPanel output={output} />
      </ReviewContext.Provider>
    );
  };
}

function AutomaticReview({ output }: { output: Output }) {
  useAutomaticReview(output);
  return null;
}

/** Sends one automatic review for each complete version seen during the visit. */
function useAutomaticReview(output: Output | null) {
  const [trigger] = useReviewApi().useTriggerReviewMutation();
  const sent = useRef<string | null>(null);
  const versionId = output?.latest_version?.version_id ?? null;
  const complete = output?.status === 'complete';
  const outputId = output?.output_id ?? '';
  useEffect(() => {
    if (!complete || !versionId || sent.current === versionId) return;
    sent.current = versionId;
    trigger({ id: outputId, force: false })
      .unwrap()
      .catch(() => {
        if (sent.current === versionId) sent.current = null;
      });
  }, [complete, versionId, outputId, trigger]);
}

type ReviewTab = 'promote' | 'conflicts' | 'voice';

function ReviewPanel({ output }: { output: Output }) {
  const review = useReviewApi();
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const locale = useLocale();
  const toast = useToast();
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<ReviewTab>('promote');
  const summary = review.useGetReviewSummaryQuery(output.output_id);
  const [trigger, triggering] = review.useTriggerReviewMutation();
  const data = summary.data;
  const exists = Boolean(data?.review_input_hash);
  const findings = (data?.conflicts_count ?? 0) + (data?.voice_findings_count ?? 0);

  const rerun = async () => {
    try {
      await trigger({ id: output.output_id, force: true }).unwrap();
      // the run stored fresh lists: they are read from them, with no wait
      reviewWaits.clearOutput(output.output_id);
      toast.success(t('review_complete'));
    } catch {
      toast.error(t('review_failed'));
    }
  };

  let body = null;
  if (open) {
    if (summary.isError && !data) {
      body = <ErrorState variant="inline" title={t('review_unavailable')} message={common('error_request_failed')} onRetry={() => void summary.refetch()} data-testid="review-error" />;
    } else if (!data) {
      body = <LoadingState label={common('loading')} />;
    } else if (!exists) {
      body = triggering.isLoading ? null : <EmptyState title={t('review_empty')} />;
    } else {
      const count = (value: number) => (value > 0 ? ` (${value})` : '');
      body = (
        <Tabs value={tab} onValueChange={setTab}>
          <TabList
            size="sm"
            label={t('review_sections')}
            items={[
              { value: 'promote', label: `${t('review_promote')}${count(data.claims_count)}` },
              { value: 'conflicts', label: `${t('review_conflicts')}${count(data.conflicts_count)}` },
              { value: 'voice', label: `${t('review_voice')}${count(data.voice_findings_count)}` },
            ]}
          />
          <TabPanel value={tab}>
            {tab === 'promote' ? <PromoteTab output={output} /> : tab === 'conflicts' ? <ConflictsTab outputId={output.output_id} /> : <VoiceTab output={output} />}
          </TabPanel>
        </Tabs>
      );
    }
  }

  return (
    <Card as="section" tone="raised" className={styles.review} aria-label={t('review_toggle')} data-testid="review-panel">
      <div className={styles.selectionBar}>
        <Button variant="ghost" aria-expanded={open} onClick={() => setOpen((value) => !value)} data-testid="review-toggle">
          {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
          {t('review_toggle')}
        </Button>
        {exists && findings > 0 ? (
          <Badge tone="warn" size="sm">
            {findings}
          </Badge>
        ) : null}
        {exists && (data?.claims_count ?? 0) > 0 ? (
          <Badge tone="accent" size="sm">
            {t('claim_count', { count: data!.claims_count })}
          </Badge>
        ) : null}
        {open ? (
          <span className={styles.reviewHead}>
            {data?.review_auto_triggered_at ? <MetaLine>{t('last_reviewed', { date: shortDate(data.review_auto_triggered_at, locale) })}</MetaLine> : null}
            <Button size="sm" disabled={triggering.isLoading} onClick={() => void rerun()} data-testid="review-run">
              {triggering.isLoading ? t('running') : exists ? t('rerun') : t('run_review')}
            </Button>
          </span>
        ) : null}
      </div>
      {body}
    </Card>
  );
}

const CLAIM_KINDS = ['principle', 'belief', 'preference', 'constraint', 'hypothesis', 'decision', 'fact'];

interface ListQuery {
  isError: boolean;
  error?: unknown;
  requestId?: string;
  refetch: () => unknown;
}

/**
 * The wait after a failed read of a review list (see `reviewWaits`): the list
 * is not asked for while a time is kept; before it, the panel says when a new
 * attempt can work, after it "Try again" asks again.
 */
function useListWait(outputId: string, versionId: string | null, list: ReviewList) {
  const key = reviewListKey(outputId, versionId, list);
  useSyncExternalStore(reviewWaits.subscribe, reviewWaits.version);
  const until = reviewWaits.get(key);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until === null) return;
    const left = until - Date.now();
    if (left <= 0) {
      setNow(Date.now());
      return;
    }
    const timer = setTimeout(() => setNow(Date.now()), left);
    return () => clearTimeout(timer);
  }, [until]);
  return {
    key,
    /** While a time is kept the list is not asked for. */
    skip: until !== null,
    until,
    waiting: until !== null && now < until,
  };
}

/** Keeps the wait after each failed answer of the list, once per request. */
function useFailureWait(key: string, query: ListQuery) {
  const { isError, error, requestId } = query;
  useEffect(() => {
    if (isError && error !== undefined) reviewWaits.failed(key, error, Date.now(), requestId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, isError, requestId]);
}

/** A failed list: when a new attempt can work, or "Try again" once it can. */
function ListFailure({ wait, query }: { wait: ReturnType<typeof useListWait>; query: ListQuery }) {
  const t = useTranslations('outputs');
  const locale = useLocale();
  if (wait.waiting && wait.until !== null) {
    const time = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(wait.until));
    return <ErrorState variant="inline" title={t('review_unavailable')} message={t('review_wait', { time })} data-testid="review-wait" />;
  }
  const retry = () => {
    if (wait.skip) reviewWaits.clear(wait.key);
    else void query.refetch();
  };
  return <ErrorState variant="inline" title={t('review_unavailable')} onRetry={retry} data-testid="review-list-error" />;
}

function PromoteTab({ output }: { output: Output }) {
  const review = useReviewApi();
  const t = useTranslations('outputs');
  const toast = useToast();
  const versionId = output.latest_version?.version_id ?? null;
  const wait = useListWait(output.output_id, versionId, 'claims');
  const claims = review.useGetReviewClaimsQuery(output.output_id, { skip: wait.skip });
  useFailureWait(wait.key, claims);
  const [confirm] = review.useConfirmClaimMutation();
  const [dismiss] = review.useDismissClaimMutation();
  // claims saved here, by candidate id: the insight made and the claim as it was shown
  const [saved, setSaved] = useState<Record<string, { insightId: string; claim: ClaimCandidate; index: number }>>({});
  const [hidden, setHidden] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);

  if (wait.skip || (claims.isError && !claims.data)) return <ListFailure wait={wait} query={claims} />;
  if (!claims.data) return <LoadingState label={t('extracting_claims')} />;
  const shown = shownClaims(claims.data.candidates, saved, hidden);
  if (shown.length === 0) return <EmptyState title={t('no_claims')} />;

  const save = async (claim: ClaimCandidate, index: number) => {
    if (!versionId) {
      toast.info(t('review_version_loading'));
      return;
    }
    setBusy(claim.candidate_id);
    try {
      const answer = await confirm({ id: output.output_id, candidate: claim, expected_version_id: versionId }).unwrap();
      setSaved((current) => ({ ...current, [claim.candidate_id]: { insightId: answer.insight_id, claim, index } }));
      toast.success(t('saved_to_memory'));
    } catch {
      toast.error(t('failed_to_save'));
    } finally {
      setBusy(null);
    }
  };

  const drop = async (claim: ClaimCandidate) => {
    setHidden((current) => new Set(current).add(claim.signature));
    try {
      await dismiss({ id: output.output_id, signature: claim.signature }).unwrap();
    } catch {
      setHidden((current) => {
        const next = new Set(current);
        next.delete(claim.signature);
        return next;
      });
      toast.error(t('failed_to_dismiss'));
    }
  };

  return (
    <CardList>
      {shown.map((claim, index) => {
        const insightId = saved[claim.candidate_id]?.insightId;
        return (
          <Card key={claim.candidate_id} as="li" tone="paper" padding="sm" className={styles.stack} data-testid="claim-card">
            <span className={styles.cardTop}>
              <Badge size="sm" tone="accent">
                {CLAIM_KINDS.includes(claim.kind) ? t(`kind_${claim.kind}`) : claim.kind}
              </Badge>
              <IconButton size="sm" variant="ghost" label={t('dismiss_claim')} icon={<X size={14} aria-hidden="true" />} onClick={() => void drop(claim)} />
            </span>
            <p>{claim.statement}</p>
            <blockquote className={styles.quote}>{claim.draft_span_quote}</blockquote>
            {insightId ? (
              <MetaLine>
                {t('saved_to_memory')} <Link to={`/insights/${encodeURIComponent(insightId)}`}>{t('view')}</Link>
              </MetaLine>
            ) : (
              <div className={styles.formActions}>
                <Button size="sm" disabled={busy === claim.candidate_id || !versionId} onClick={() => void save(claim, index)}>
                  {t('save_to_memory')}
                </Button>
              </div>
            )}
          </Card>
        );
      })}
    </CardList>
  );
}

/**
 * The claims to show: the open ones of the list that were not dismissed here,
 * and those saved here. The list read again after saving leaves a saved claim
 * out (or marks it suppressed); it stays where it was, with its link.
 */
export function shownClaims(
  candidates: readonly ClaimCandidate[],
  saved: Readonly<Record<string, { claim: ClaimCandidate; index: number }>>,
  hidden: ReadonlySet<string>,
): ClaimCandidate[] {
  const out = candidates.filter((claim) => !hidden.has(claim.signature) && (!claim.already_suppressed || saved[claim.candidate_id]));
  const listed = new Set(candidates.map((claim) => claim.candidate_id));
  const missing = Object.values(saved)
    .filter((entry) => !listed.has(entry.claim.candidate_id))
    .sort((a, b) => a.index - b.index);
  for (const entry of missing) out.splice(Math.min(entry.index, out.length), 0, entry.claim);
  return out;
}

function ConflictsTab({ outputId }: { outputId: string }) {
  const review = useReviewApi();
  const t = useTranslations('outputs');
  const toast = useToast();
  const conflicts = review.useGetReviewConflictsQuery(outputId);
  const [resolve] = review.useResolveConflictMutation();
  const [dismiss] = review.useDismissConflictMutation();
  const [gone, setGone] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<Set<string>>(new Set());

  if (conflicts.isError && !conflicts.data) return <ErrorState variant="inline" title={t('review_unavailable')} onRetry={() => void conflicts.refetch()} />;
  if (!conflicts.data) return <LoadingState label={t('checking_conflicts')} />;
  const shown = conflicts.data.conflicts.filter((conflict) => conflict.status === 'pending' && !gone.has(conflict.conflict_id));
  if (shown.length === 0) return <EmptyState title={t('no_conflicts')} />;

  const act = async (conflictId: string, reason: string | null) => {
    setBusy((current) => new Set(current).add(conflictId));
    try {
      if (reason) await resolve({ id: outputId, conflict_id: conflictId, reason }).unwrap();
      else await dismiss({ id: outputId, conflict_id: conflictId }).unwrap();
      setGone((current) => new Set(current).add(conflictId));
      if (reason) toast.success(t('conflict_resolved'));
    } catch {
      toast.error(reason ? t('resolve_failed') : t('dismiss_conflict_failed'));
    } finally {
      setBusy((current) => {
        const next = new Set(current);
        next.delete(conflictId);
        return next;
      });
    }
  };

  return (
    <CardList>
      {shown.map((conflict) => {
        const disabled = busy.has(conflict.conflict_id);
        return (
          <Card key={conflict.conflict_id} as="li" tone="paper" padding="sm" className={styles.stack} data-testid="conflict-card">
            <span className={styles.cardTop}>
              <Badge size="sm" tone="warn">
                {t('potential_conflict')}
              </Badge>
            </span>
            <p>{conflict.summary}</p>
            <MetaLine>{t('draft_label')}</MetaLine>
            <blockquote className={styles.quote}>{conflict.evidence_a?.snippet_text}</blockquote>
            <MetaLine>{conflict.source_kind === 'memory' ? t('memory_label') : t('decision_label')}</MetaLine>
            <blockquote className={styles.quote}>{conflict.evidence_b?.snippet_text}</blockquote>
            {conflict.coaching?.question ? (
              <p>
                <strong>{t('question_prefix')}</strong> {conflict.coaching.question}
              </p>
            ) : null}
            <div className={styles.formActions}>
              <Button size="sm" disabled={disabled} onClick={() => void act(conflict.conflict_id, 'past_is_correct')}>
                {t('past_is_correct')}
              </Button>
              <Button size="sm" disabled={disabled} onClick={() => void act(conflict.conflict_id, 'draft_supersedes')}>
                {t('draft_supersedes')}
              </Button>
              <Button size="sm" variant="ghost" disabled={disabled} onClick={() => void act(conflict.conflict_id, null)}>
                {t('not_a_conflict')}
              </Button>
            </div>
          </Card>
        );
      })}
    </CardList>
  );
}

function VoiceTab({ output }: { output: Output }) {
  const review = useReviewApi();
  const t = useTranslations('outputs');
  const wait = useListWait(output.output_id, output.latest_version?.version_id ?? null, 'voice');
  const voice = review.useGetReviewVoiceQuery(output.output_id, { skip: wait.skip });
  useFailureWait(wait.key, voice);
  if (wait.skip || (voice.isError && !voice.data)) return <ListFailure wait={wait} query={voice} />;
  if (!voice.data) return <LoadingState label={t('checking_voice')} />;
  if (voice.data.findings.length === 0) return <EmptyState title={t('voice_consistent')} />;
  return (
    <CardList>
      {voice.data.findings.map((finding) => {
        const warning = finding.severity === 'warning';
        return (
          <Card key={finding.finding_id} as="li" tone={warning ? 'wash' : 'paper'} padding="sm" className={styles.stack} data-severity={finding.severity} data-testid="voice-finding">
            <span className={styles.formActions}>
              {warning ? <AlertTriangle size={16} aria-hidden="true" /> : <Info size={16} aria-hidden="true" />}
              <span>{finding.finding}</span>
            </span>
            <blockquote className={styles.quote}>{finding.draft_span_quote}</blockquote>
            {finding.conflicting_principle_label ? (
              <MetaLine>
                {t('conflicts_with')} <em>{finding.conflicting_principle_label}</em>
              </MetaLine>
            ) : null}
            {finding.general_signal_only ? <MetaLine>{t('advisory')}</MetaLine> : null}
          </Card>
        );
      })}
    </CardList>
  );
}
