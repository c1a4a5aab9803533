import { AlertTriangle, ExternalLink, RotateCcw, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Link, useLocation, useNavigate, useParams, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError, isPermanentError } from '../../api/errors';
import { openExternalUrl } from '../../api/external';
import { useToast } from '../../api/toast';
import { Badge } from '../../components/Badge';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { InlineList } from '../../components/ItemCard';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Notice, Skeleton } from '../../components/Controls';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { MarkdownContent } from '../../components/markdown/MarkdownContent';
import { Breadcrumb, PageFrame } from '../../components/Page';
import { DetailHeader } from '../../components/DetailHeader';
import { Spinner } from '../../components/Spinner';
import { useListEntitiesQuery } from '../../features/graph';
import { ProjectMoveMenu } from '../../features/projects';
import { providerSettingsPath } from '../../features/providers';
import { ThinkAboutButton } from '../../features/sessions';
import {
  isUnreadFileKind,
  pipelineStageKey,
  sizeInKilobytes,
  sourceDetailKind,
  sourceAttentionReason,
  sourceAttentionText,
  sourceDisplayTitle,
  sourceProcessingState,
  sourceTextMode,
  useGetSourceQuery,
  useReprocessSourceMutation,
} from '../../features/sources';
import { addQueryParam } from '../../lib/documents';
import { safeReturnPath } from '../../lib/returnPath';
import { languageName } from '../../lib/text';
import { formatDurationMs, formatRelativeTime } from '../../lib/time';
import styles from './sources.module.css';

export const SOURCE_REFRESH_MS = 5000;
const LIBRARY_SOURCE_TABS = new Set(['sources', 'pdfs', 'web', 'audio']);

/** Where a deleted source is handed to: the library on a tab that shows sources. */
export function librarySourcesTarget(returnTo: string | null): string {
  if (!returnTo) return '/library';
  const url = new URL(returnTo, 'http://app.invalid');
  if (url.pathname !== '/library') return '/library';
  const tab = url.searchParams.get('tab') ?? url.searchParams.get('type');
  if (tab === null || LIBRARY_SOURCE_TABS.has(tab)) return returnTo;
  url.searchParams.delete('tab');
  url.searchParams.delete('type');
  const query = url.searchParams.toString();
  return `${url.pathname}${query ? `?${query}` : ''}${url.hash}`;
}

export function SourceDetailPage() {
  const { id = '' } = useParams();
  const t = useTranslations('sources');
  const common = useTranslations('common');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const returnParam = params.get('returnTo');
  const returnTo = safeReturnPath(returnParam, '');
  const back = returnTo || '/library';
  const here = `${location.pathname}${location.search}${location.hash}`;

  const [retried, setRetried] = useState(false);
  const [polling, setPolling] = useState(0);
  const source = useGetSourceQuery(id, { skip: !id, pollingInterval: polling, refetchOnFocus: true, refetchOnReconnect: true });
  const concepts = useListEntitiesQuery({ limit: 8, doc_id: id }, { skip: !id });
  const [reprocess, { isLoading: retrying }] = useReprocessSourceMutation();
  /** A retry on its way: a second press (a double click) sends nothing. */
  const retryRunning = useRef(false);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const data = source.currentData;
  const state = data ? sourceProcessingState(data) : null;

  // The interval is set again after each answer: five seconds while processing, none otherwise.
  useEffect(() => {
    if (!data) return;
    setPolling(state === 'processing' || retried ? SOURCE_REFRESH_MS : 0);
    if (retried) setRetried(false);
    // after each answer only
  }, [source.fulfilledTimeStamp]);

  if (!data) {
    if (source.isError) {
      return (
        <PageFrame width="detail">
          <ErrorState
            level={1}
            title={isNotFoundError(source.error) ? t('not_found') : t('load_failed')}
            onRetry={() => void source.refetch()}
            backHref={back}
            backLabel={t('back_to_library')}
          />
        </PageFrame>
      );
    }
    if (!source.isFetching && source.isSuccess) {
      return (
        <PageFrame width="detail">
          <ErrorState level={1} title={t('not_found')} backHref={back} backLabel={t('back_to_library')} />
        </PageFrame>
      );
    }
    return (
      <PageFrame width="detail">
        <div role="status" aria-label={t('loading_source')} className={styles.loading}>
          <Skeleton width="30%" height={14} />
          <Skeleton width="70%" height={36} />
          <Skeleton height={200} />
        </div>
      </PageFrame>
    );
  }

  const title = sourceDisplayTitle(data, common('untitled'));
  const kind = sourceDetailKind(data);
  const url = data.url?.trim() || null;
  const stageKey = pipelineStageKey(data.pipeline?.stage);
  const stage = stageKey ? common(stageKey) : null;
  const steps = data.pipeline && data.pipeline.total_steps > 0 ? `${data.pipeline.completed_steps}/${data.pipeline.total_steps}` : null;
  const etaMs = data.pipeline?.eta_ms;
  const eta = typeof etaMs === 'number' && Number.isFinite(etaMs) && etaMs > 0 ? formatDurationMs(etaMs, common) : null;
  const kb = sizeInKilobytes(data.file_size_bytes);
  const language = languageName(data.language_code, locale);
  const text = data.content_preview?.trim() ? data.content_preview : null;
  const unreadKind = state !== null && isUnreadFileKind(data, state);
  const reason = state === 'attention' ? sourceAttentionReason(data) : undefined;
  const reasonText = reason ? sourceAttentionText(reason, common) : null;

  const retry = async () => {
    if (retryRunning.current) return;
    retryRunning.current = true;
    try {
      await reprocess(id).unwrap();
      setRetried(true);
      setPolling(SOURCE_REFRESH_MS);
      void source.refetch();
      toast.success(t('retry_queued', { name: title }));
    } catch (error) {
      if (isPermanentError(error)) toast.error(common('error_request_failed'));
    } finally {
      retryRunning.current = false;
    }
  };

  const retryButton = (label: string) => (
    <Button onClick={() => void retry()} disabled={retrying} data-testid="source-retry">
      {retrying ? <Spinner size={14} /> : <RotateCcw size={14} aria-hidden="true" />}
      {retrying ? t('retrying') : label}
    </Button>
  );

  const progressLines = (
    <>
      {stage ? <p>{stage}</p> : null}
      {steps ? <p>{t('progress', { steps })}</p> : null}
      {eta ? <p>{t('time_remaining', { eta })}</p> : null}
    </>
  );

  return (
    <PageFrame width="detail">
      <div className={styles.page} data-state={state}>
        <Breadcrumb items={[{ label: t('library'), href: back }, { label: title }]} />
        <DetailHeader
          title={title}
          actions={
            <>
                <ProjectMoveMenu docId={id} currentProjectId={data.project_id} />
                {url ? (
                  <Button onClick={() => void openExternalUrl(url)}>
                    <ExternalLink size={14} aria-hidden="true" />
                    {t('open_original')}
                  </Button>
                ) : null}
                <ThinkAboutButton itemId={id} contentType="source" title={data.title ?? ''} size="md" />
                <Button variant="danger" onClick={() => setConfirmDelete(true)}>
                  <Trash2 size={14} aria-hidden="true" />
                  {t('delete_source')}
                </Button>
            </>
          }
        />

        <div className={styles.layout}>
          <div className={styles.main}>
            {state === 'processing' ? (
              <Notice tone="info" role="status" title={common('source_state.processing')} data-testid="processing-banner">
                <p>{t('processing_text')}</p>
                {progressLines}
              </Notice>
            ) : null}
            {text ? (
              <Card tone="rail" as="div">
                <MarkdownContent text={text} mode={sourceTextMode(data)} />
              </Card>
            ) : state === 'processing' ? (
              <div aria-hidden="true" className={styles.loading}>
                <Skeleton height={14} />
                <Skeleton width="90%" height={14} />
                <Skeleton width="75%" height={14} />
              </div>
            ) : (
              <EmptyState
                title={state === 'attention' ? common('source_state.attention') : unreadKind ? t('unread_kind') : t('no_content')}
                description={state === 'attention' ? (reasonText ?? t('attention_text')) : unreadKind ? t('unread_kind_text') : t('no_content_text')}
                primaryAction={{ label: retrying ? t('retrying') : common('try_again'), onClick: () => void retry() }}
                secondaryAction={{ label: t('back_to_library'), href: back }}
              />
            )}
            {(concepts.data?.items ?? []).length > 0 ? (
              <section className={styles.concepts}>
                <h2>{t('top_concepts')}</h2>
                <InlineList>
                  {(concepts.data?.items ?? []).slice(0, 8).map((entity) => (
                    <li key={entity.entity_id}>
                      <Badge as={Link} to={`/graph?q=${encodeURIComponent(entity.canonical_name)}`} variant="filled" size="md">
                        {entity.canonical_name}
                      </Badge>
                    </li>
                  ))}
                </InlineList>
              </section>
            ) : null}
          </div>

          <div className={styles.side}>
            <Card as="section" tone="bare" padding="sm" radius="md" className={styles.sideCard}>
              <h2>{t('source_info')}</h2>
              <dl>
                <dt>{t('kind_label')}</dt>
                <dd>
                  {t(`kind_${kind}`)}
                  {data.mime_type ? <span className={styles.muted}>{data.mime_type}</span> : null}
                </dd>
                {url ? (
                  <>
                    <dt>{t('url')}</dt>
                    <dd>
                      <Button variant="link" className={styles.url} onClick={() => void openExternalUrl(url)}>
                        {url}
                      </Button>
                    </dd>
                  </>
                ) : null}
                {kb !== null ? (
                  <>
                    <dt>{t('file_size')}</dt>
                    <dd>{t('size_kb', { count: kb })}</dd>
                  </>
                ) : null}
                {language ? (
                  <>
                    <dt>{t('language')}</dt>
                    <dd>{language}</dd>
                  </>
                ) : null}
              </dl>
            </Card>
            <Card as="section" tone="bare" padding="sm" radius="md" className={styles.sideCard} data-testid="processing-status">
              <h2>{t('processing_status')}</h2>
              {stage || steps || eta ? progressLines : <p>{common(`source_state.${state ?? 'ready'}`)}</p>}
              {state === 'attention' ? (
                <div role="alert" className={styles.alert}>
                  <p className={styles.alertTitle}>
                    <AlertTriangle size={14} aria-hidden="true" />
                    {t('processing_failed')}
                  </p>
                  {reasonText ? <p data-testid="attention-reason">{reasonText}</p> : <p>{t('attention_text')}</p>}
                  {reason?.known === 'no_model' ? <Link to={providerSettingsPath(here)}>{t('set_up_model')}</Link> : null}
                  {data.extraction_error?.trim() ? <p>{t('extraction_error')}</p> : null}
                  {retryButton(common('try_again'))}
                </div>
              ) : null}
              {state === 'ready' ? retryButton(common('try_again')) : null}
              {state === 'processing' ? (
                <Link to={addQueryParam('/health?issue_type=source_processing', 'returnTo', here)}>{t('view_queue')}</Link>
              ) : null}
            </Card>
            <Card as="section" tone="bare" padding="sm" radius="md" className={styles.sideCard}>
              <h2>{t('created')}</h2>
              <p>{formatRelativeTime(data.created_at, common, locale)}</p>
            </Card>
          </div>
        </div>
      </div>

      <ConfirmDialog
        isOpen={confirmDelete}
        variant="danger"
        title={t('confirm_delete_title', { name: title })}
        description={t('confirm_delete_description', { name: title })}
        confirmLabel={t('delete_source')}
        cancelLabel={common('cancel')}
        testIdBase="confirm-delete-source"
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => {
          setConfirmDelete(false);
          navigate(librarySourcesTarget(returnTo || null), { replace: true, state: { pendingDeleteSource: { doc_id: id, title } } });
        }}
      />
    </PageFrame>
  );
}
