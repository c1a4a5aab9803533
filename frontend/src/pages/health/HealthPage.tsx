import { AlertTriangle, Clock, FileAudio, FileText, Globe, RotateCcw, Trash2, File as FileIcon } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Link, useLocation, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { isPermanentError } from '../../api/errors';
import { openExternalUrl } from '../../api/external';
import { useToast } from '../../api/toast';
import { Badge, type BadgeTone } from '../../components/Badge';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Dropdown } from '../../components/Dropdown';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { CardList, ItemCard } from '../../components/ItemCard';
import { PageNumbers } from '../../components/PageNumbers';
import { Pager } from '../../components/Pager';
import { LoadingCards } from '../../components/LoadingCards';
import { PageFrame, PageHeader } from '../../components/Page';
import { SectionHeader } from '../../components/SectionHeader';
import { Spinner } from '../../components/Spinner';
import { useGetQualityMetricsQuery } from '../../features/analytics';
import { useGetQualityScoreQuery } from '../../features/graph';
import {
  useDismissIssueMutation,
  useGetHealthSummaryQuery,
  useListHealthIssuesQuery,
  type HealthIssue,
  type HealthIssueType,
} from '../../features/health';
import {
  librarySourceKind,
  sourceDisplayTitle,
  sourceProcessingState,
  useDeleteSourceMutation,
  useGetLeadingSourcesQuery,
  useReprocessSourceMutation,
  type SourceItem,
} from '../../features/sources';
import { useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { useAddressChange } from '../../lib/queryState';
import { isExternalWebUrl } from '../../lib/safeLink';
import {
  HEALTH_PAGE_SIZE,
  ISSUE_TYPES,
  pressIssueCard,
  pressSourceCard,
  readHealthAddress,
  SEVERITIES,
  shortUrl,
  STATUSES,
  writeHealthAddress,
  type HealthAddress,
  type HealthUpdate,
} from './healthAddress';
import styles from './health.module.css';

/** The queue reads at most this many sources of the scope. */
export const QUEUE_SOURCE_LIMIT = 500;
export const QUEUE_REFRESH_MS = 8000;
/** Rows added to the queue per frame, so that a long queue never blocks the page. */
const QUEUE_ROWS_PER_FRAME = 25;

const SUMMARY_CARDS: { type: HealthIssueType; key: 'drift' | 'stale' | 'review_pending' | 'reprocess_candidate'; label: string }[] = [
  { type: 'memory_drift', key: 'drift', label: 'card_drift' },
  { type: 'stale_artifact', key: 'stale', label: 'card_stale' },
  { type: 'review_pending', key: 'review_pending', label: 'card_review' },
  { type: 'reprocess_candidate', key: 'reprocess_candidate', label: 'card_reprocess' },
];

const known = (value: string, list: readonly string[]) => list.includes(value);

const writeHealthParts = (search: string, _hash: string, updates: HealthUpdate) => ({ search: writeHealthAddress(search, updates) });

export function HealthPage() {
  const t = useTranslations('health');
  const [searchParams] = useSearchParams();
  const address = useMemo(() => readHealthAddress(searchParams), [searchParams]);
  const update = useAddressChange(readHealthAddress, writeHealthParts);
  const { scopeQueryParams } = useProject();

  const summary = useGetHealthSummaryQuery();
  const sources = useGetLeadingSourcesQuery(
    { limit: QUEUE_SOURCE_LIMIT, ...scopeQueryParams },
    { pollingInterval: address.queue ? QUEUE_REFRESH_MS : 0, refetchOnFocus: address.queue, skipPollingIfUnfocused: true },
  );
  const quality = useGetQualityMetricsQuery();
  const graphQuality = useGetQualityScoreQuery();

  // Only the answer for the current scope: another scope's sources never stand in for it.
  const sourceItems = sources.currentData?.items;
  const notReady = useMemo(
    () => (sourceItems ? sourceItems.filter((source) => sourceProcessingState(source) !== 'ready') : null),
    [sourceItems],
  );

  const back = address.returnTo;
  const backLabel = back.startsWith('/library') ? t('breadcrumb_library') : t('back');
  const missing = t('missing');
  const count = (value: number | undefined) => (typeof value === 'number' && Number.isFinite(value) ? String(value) : missing);
  const score = graphQuality.data?.score;
  const alignment = quality.data?.coaching_alignment_score;

  return (
    <PageFrame width="list">
      <PageHeader
        breadcrumb={[{ label: backLabel, href: back }, { label: t('title') }]}
        title={t('title')}
        subtitle={t('subtitle')}
      />
      <section aria-labelledby="health-summary" className={styles.summary}>
        <h2 id="health-summary" className="sr-only">
          {t('summary')}
        </h2>
        <div className={styles.cards} data-testid="health-summary">
          {SUMMARY_CARDS.map((card) => (
            <SummaryToggle
              key={card.type}
              label={t(card.label)}
              value={count(summary.data?.[card.key])}
              pressed={!address.queue && address.issueType === card.type}
              onPress={() => update((now) => pressIssueCard(now, card.type))}
            />
          ))}
          <SummaryToggle
            label={t('card_sources')}
            value={notReady ? String(notReady.length) : missing}
            pressed={address.queue}
            onPress={() => update(pressSourceCard)}
          />
        </div>
        <div className={styles.figures}>
          <Card as="div" tone="paper" padding="sm" className={styles.card} data-testid="graph-quality">
            <span className={styles.cardLabel}>{t('card_graph')}</span>
            <span className={styles.cardValue}>
              {typeof score === 'number' && Number.isFinite(score) ? t('graph_score', { score: Math.round(score) }) : missing}
            </span>
            <ButtonLink to="/graph#refactor" variant="link">
              {t('manage_graph')}
            </ButtonLink>
          </Card>
          <Card as="div" tone="paper" padding="sm" className={styles.card} data-testid="coaching-alignment">
            <span className={styles.cardLabel}>{t('card_coaching')}</span>
            <span className={styles.cardValue}>
              {typeof alignment === 'number' && Number.isFinite(alignment)
                ? t('coaching_value', { value: Math.round(alignment * 100) / 100 })
                : missing}
            </span>
            <span className={styles.cardHint}>{t('coaching_text')}</span>
          </Card>
        </div>
      </section>
      {address.queue ? (
        <SourceQueue sources={sources} items={notReady} onShowAll={() => update({ issue_type: null, page: null })} />
      ) : (
        <IssueList address={address} update={update} back={back} backLabel={backLabel} />
      )}
    </PageFrame>
  );
}

function SummaryToggle({ label, value, pressed, onPress }: { label: string; value: string; pressed: boolean; onPress: () => void }) {
  return (
    <Card as="button" type="button" tone="paper" padding="sm" className={[styles.card, styles.toggle].join(' ')} aria-pressed={pressed} onClick={onPress}>
      <span className={styles.cardLabel}>{label}</span>
      <span className={styles.cardValue}>{value}</span>
    </Card>
  );
}

/** The skeleton of an issue or source row: a title and a line. */
const ROW_LINES = [
  ['40%', 16],
  ['85%', 12],
] as const;

function LoadingRows() {
  const common = useTranslations('common');
  return <LoadingCards label={common('loading')} size="md" lines={ROW_LINES} />;
}

// ---------------------------------------------------------------- issue list

function IssueList({
  address,
  update,
  back,
  backLabel,
}: {
  address: HealthAddress;
  update: (updates: HealthUpdate) => void;
  back: string;
  backLabel: string;
}) {
  const t = useTranslations('health');
  const library = useTranslations('library');
  const issues = useListHealthIssuesQuery({
    issue_type: address.issueType ?? undefined,
    severity: address.severity ?? undefined,
    status: address.status ?? undefined,
    page: address.page,
    pageSize: HEALTH_PAGE_SIZE,
  });
  const filtered = Boolean(address.issueType || address.severity || address.status);
  // Only the answer for the current filters and page: the last list of other filters
  // never shows as if it were this one.
  const current = issues.currentData;
  const items = current?.items ?? [];
  const total = current?.total ?? 0;
  const totalPages = Math.max(1, Math.ceil(total / HEALTH_PAGE_SIZE));
  const shownPage = Math.min(address.page, totalPages);
  const goToPage = (next: number) => {
    update({ page: Math.min(Math.max(1, next), totalPages) });
    window.scrollTo?.({ top: 0 });
  };
  // a page past the end (the list shrank, or an old link) moves to the last page
  const pastTheEnd = Boolean(current) && total > 0 && address.page > totalPages;
  useEffect(() => {
    if (pastTheEnd) update({ page: totalPages });
  }, [pastTheEnd, totalPages, update]);

  const filter = (name: 'issue_type' | 'severity' | 'status', label: string, value: string | null, options: readonly string[], prefix: string) => (
    <label className={styles.filter}>
      <span className={styles.filterLabel}>{label}</span>
      <Dropdown
        aria-label={label}
        value={value ?? 'all'}
        items={[{ value: 'all', label: t('all') }, ...options.map((option) => ({ value: option, label: t(`${prefix}${option}`) }))]}
        onChange={(next) => update({ [name]: next, page: null })}
      />
    </label>
  );

  let body: ReactNode;
  if (issues.isError && !current) {
    body = (
      <ErrorState
        title={t('load_failed')}
        message={t('load_failed_text')}
        onRetry={() => void issues.refetch()}
        backHref={back}
        backLabel={t('back')}
      />
    );
  } else if (!current) {
    body = <LoadingRows />;
  } else if (items.length === 0 && total === 0) {
    body = (
      <EmptyState
        framed
        title={t('empty_title')}
        description={t('empty_text')}
        primaryAction={
          filtered
            ? { label: t('clear_filters'), onClick: () => update({ issue_type: null, severity: null, status: null, page: null }) }
            : { label: backLabel, href: back }
        }
        data-testid="health-empty"
      />
    );
  } else {
    body = (
      <>
        <CardList data-testid="health-issues">
          {items.map((issue) => (
            <IssueRow key={issue.issue_id} issue={issue} />
          ))}
        </CardList>
        {total > HEALTH_PAGE_SIZE ? (
          <Pager
            page={shownPage}
            totalPages={totalPages}
            previousLabel={library('previous_page')}
            nextLabel={library('next_page')}
            pageIndicator={library('page_of', { page: shownPage, totalPages })}
            onPageChange={goToPage}
          >
            <PageNumbers page={shownPage} totalPages={totalPages} onPageChange={goToPage} pageButtonLabel={(n) => library('go_to_page', { page: n })} />
          </Pager>
        ) : null}
      </>
    );
  }

  return (
    <section className={styles.block} aria-label={t('issues')}>
      <div className={styles.filters}>
        {filter('issue_type', t('filter_type'), address.issueType, ISSUE_TYPES, 'type_')}
        {filter('severity', t('filter_severity'), address.severity, SEVERITIES, 'severity_')}
        {filter('status', t('filter_status'), address.status, STATUSES, 'status_')}
      </div>
      {body}
    </section>
  );
}

const SEVERITY_TONES: Record<string, BadgeTone> = { high: 'alert', medium: 'warn', low: 'accent' };
const STATUS_TONES: Record<string, BadgeTone> = { open: 'accent', resolved: 'positive', dismissed: 'muted' };

function IssueRow({ issue }: { issue: HealthIssue }) {
  const t = useTranslations('health');
  const common = useTranslations('common');
  const toast = useToast();
  const [dismiss, { isLoading }] = useDismissIssueMutation();
  const onDismiss = async () => {
    try {
      await dismiss(issue.issue_id).unwrap();
    } catch (error) {
      // network, time-out and server failures have had their toast already
      if (isPermanentError(error)) toast.error(common('error_request_failed'));
    }
  };
  const type = known(issue.issue_type, ISSUE_TYPES) ? t(`type_${issue.issue_type}`) : t('none');
  const severityKnown = known(issue.severity, SEVERITIES);
  const statusKnown = known(issue.status, STATUSES);
  const severity = severityKnown ? issue.severity : 'low';
  const status = statusKnown ? issue.status : 'open';
  const open = issue.status === 'open';
  return (
    <Card as="li" tone="paper" padding="row" radius="md" className={styles.issue} data-testid="health-issue" data-issue-id={issue.issue_id}>
      <div className={styles.issueHead}>
        <h3 className={styles.issueTitle}>{issue.title?.trim() || common('untitled')}</h3>
        <Badge variant="filled" tone={SEVERITY_TONES[severity]}>
          {severityKnown ? t(`severity_${issue.severity}`) : t('none')}
        </Badge>
      </div>
      {issue.detail ? <p className={styles.detail}>{issue.detail}</p> : null}
      <div className={styles.badges}>
        <Badge variant="filled">{type}</Badge>
        <Badge variant="filled" tone={STATUS_TONES[status]}>
          {statusKnown ? t(`status_${issue.status}`) : t('none')}
        </Badge>
      </div>
      <p className={styles.fix}>
        <strong>{t('suggested_fix')}</strong> {issue.remediation_action?.trim() || t('none')}
      </p>
      <div>
        <Button
          size="sm"
          disabled={!open || isLoading}
          onClick={() => void onDismiss()}
          data-testid="dismiss-issue"
        >
          {isLoading ? t('dismissing') : issue.status === 'dismissed' ? t('dismissed') : t('dismiss')}
        </Button>
      </div>
    </Card>
  );
}

// ---------------------------------------------------------------- source queue

function SourceQueue({
  sources,
  items,
  onShowAll,
}: {
  sources: ReturnType<typeof useGetLeadingSourcesQuery>;
  items: SourceItem[] | null;
  onShowAll: () => void;
}) {
  const t = useTranslations('health');
  const common = useTranslations('common');
  const toast = useToast();
  const location = useLocation();
  const here = `${location.pathname}${location.search}`;
  const [reprocess] = useReprocessSourceMutation();
  const [deleteSource, deleting] = useDeleteSourceMutation();
  const [retrying, setRetrying] = useState<ReadonlySet<string>>(new Set());
  const [confirm, setConfirm] = useState<{ id: string; name: string } | null>(null);

  // a long queue is added to the page a few rows per frame
  const length = items?.length ?? 0;
  const [shown, setShown] = useState(QUEUE_ROWS_PER_FRAME);
  useEffect(() => {
    if (shown >= length) return;
    const frame = requestAnimationFrame(() => setShown((value) => value + QUEUE_ROWS_PER_FRAME));
    return () => cancelAnimationFrame(frame);
  }, [shown, length]);

  // The row callbacks stay the same from render to render, so that adding rows
  // re-renders only the new ones. A retry and a delete read the queue again
  // through the request cache's tags.
  const failedText = common('error_request_failed');
  const retry = useCallback(
    async (id: string) => {
      setRetrying((current) => new Set(current).add(id));
      try {
        await reprocess(id).unwrap();
      } catch (error) {
        if (isPermanentError(error)) toast.error(failedText);
      } finally {
        setRetrying((current) => {
          const next = new Set(current);
          next.delete(id);
          return next;
        });
      }
    },
    [reprocess, toast, failedText],
  );
  const askDelete = useCallback((id: string, name: string) => setConfirm({ id, name }), []);

  const remove = async () => {
    if (!confirm) return;
    const { id } = confirm;
    setConfirm(null);
    try {
      await deleteSource(id).unwrap();
    } catch (error) {
      if (isPermanentError(error)) toast.error(common('error_request_failed'));
    }
  };

  let body: ReactNode;
  if (sources.isError && !sources.currentData) {
    body = (
      <ErrorState
        title={t('load_failed')}
        message={t('load_failed_text')}
        onRetry={() => void sources.refetch()}
        backHref="/health"
        backLabel={t('back')}
      />
    );
  } else if (!items) {
    body = <LoadingRows />;
  } else if (items.length === 0) {
    body = (
      <EmptyState framed title={t('queue_empty')} primaryAction={{ label: t('show_all_issues'), onClick: onShowAll }} data-testid="queue-empty" />
    );
  } else {
    body = (
      <CardList data-testid="source-queue">
        {items.slice(0, shown).map((source) => {
          const name = sourceDisplayTitle(source, common('untitled'));
          return (
            <SourceRow
              key={source.doc_id}
              source={source}
              name={name}
              here={here}
              retrying={retrying.has(source.doc_id)}
              onRetry={retry}
              onDelete={askDelete}
            />
          );
        })}
      </CardList>
    );
  }

  const total = sources.currentData?.total ?? 0;
  return (
    <section className={styles.block} aria-labelledby="queue-heading">
      <div>
        <SectionHeader id="queue-heading" title={t('queue_title')} />
        <p className={styles.blockText}>{t('queue_text')}</p>
      </div>
      {body}
      {sources.currentData && total > QUEUE_SOURCE_LIMIT ? (
        <p className={styles.limitNote} data-testid="queue-limit">
          {t('showing_first', { limit: QUEUE_SOURCE_LIMIT, total })}
        </p>
      ) : null}
      <ConfirmDialog
        isOpen={confirm !== null}
        title={t('delete_title', { name: confirm?.name ?? '' })}
        description={t('delete_text')}
        confirmLabel={t('delete_source')}
        cancelLabel={common('cancel')}
        variant="danger"
        loading={deleting.isLoading}
        testIdBase="delete-source"
        onConfirm={() => void remove()}
        onCancel={() => setConfirm(null)}
      />
    </section>
  );
}

const KIND_ICONS = { pdf: FileText, audio: FileAudio, web: Globe, other: FileIcon } as const;

const SourceRow = memo(function SourceRow({
  source,
  name,
  here,
  retrying,
  onRetry,
  onDelete,
}: {
  source: SourceItem;
  name: string;
  here: string;
  retrying: boolean;
  onRetry: (id: string) => void;
  onDelete: (id: string, name: string) => void;
}) {
  const t = useTranslations('health');
  const state = sourceProcessingState(source);
  const attention = state === 'attention';
  const Icon = KIND_ICONS[librarySourceKind(source)];
  const url = source.url?.trim() || null;
  const external = url && isExternalWebUrl(url) ? url : null;
  return (
    <ItemCard
      as="li"
      tone="paper"
      radius="md"
      icon={<Icon size={18} />}
      data-testid="queue-source"
      data-state={state}
      title={
        <span className={styles.issueHead}>
          <Link to={addQueryParam(`/sources/${encodeURIComponent(source.doc_id)}`, 'returnTo', here)} className={styles.sourceTitle}>
            {name}
          </Link>
          <Badge variant="filled" tone={attention ? 'alert' : 'accent'}>
            {attention ? <AlertTriangle size={12} aria-hidden="true" /> : <Clock size={12} aria-hidden="true" />}
            {attention ? t('needs_attention') : t('processing')}
          </Badge>
        </span>
      }
      actions={
        <>
          {attention ? (
            <Button size="sm" onClick={() => onRetry(source.doc_id)} disabled={retrying} aria-label={t('retry_label', { name })} data-testid="queue-retry">
              {retrying ? <Spinner size={14} /> : <RotateCcw size={14} aria-hidden="true" />}
              {retrying ? t('retrying') : t('retry')}
            </Button>
          ) : null}
          <Button size="sm" variant="danger" onClick={() => onDelete(source.doc_id, name)} aria-label={t('delete_label', { name })} data-testid="queue-delete">
            <Trash2 size={14} aria-hidden="true" />
            {t('delete_source')}
          </Button>
        </>
      }
    >
        {source.extraction_error?.trim() ? <p className={styles.detail}>{t('extraction_failed')}</p> : null}
        {url ? (
          external ? (
            <a
              href={external}
              target="_blank"
              rel="noopener noreferrer"
              referrerPolicy="no-referrer"
              className={styles.sourceUrl}
              title={external}
              onClick={(event) => {
                event.preventDefault();
                void openExternalUrl(external);
              }}
            >
              {shortUrl(external)}
            </a>
          ) : (
            <span className={styles.sourceUrl}>{shortUrl(url)}</span>
          )
        ) : null}
    </ItemCard>
  );
});
