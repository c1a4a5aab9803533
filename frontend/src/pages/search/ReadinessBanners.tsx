import { useState } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { useToast } from '../../api/toast';
import { Button } from '../../components/Button';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Notice } from '../../components/Controls';
import { useGetStorageStatsQuery, useTriggerReindexMutation } from '../../features/analytics';
import { useGetReadinessQuery } from '../../features/providers';
import { pipelineEtaText, pipelineStageKey, sourceDisplayTitle, useScopedSourceStatus, type SourceListParams } from '../../features/sources';
import { useGetCapabilitiesQuery } from '../../features/system';
import { addQueryParam } from '../../lib/documents';
import { coverage, vectorBanner } from './readiness';
import styles from './search.module.css';

export const SOURCES_REFRESH_MS = 6000;
export const COVERAGE_REFRESH_MS = 8000;

export interface ReadinessBannersProps {
  scope: Omit<SourceListParams, 'limit'>;
  resultsUseVectors: boolean;
  returnTo: string;
}

/** The banners above the results: meaning-based search, index coverage, sources still processing or failed. */
export function ReadinessBanners({ scope, resultsUseVectors, returnTo }: ReadinessBannersProps) {
  const t = useTranslations('search');
  const common = useTranslations('common');
  const toast = useToast();
  const capabilities = useGetCapabilitiesQuery();
  const readiness = useGetReadinessQuery();
  const stats = useGetStorageStatsQuery(undefined, { pollingInterval: COVERAGE_REFRESH_MS, refetchOnFocus: true, refetchOnReconnect: true });
  const sources = useScopedSourceStatus(scope, {
    limit: 100,
    pollingInterval: SOURCES_REFRESH_MS,
    refetchOnFocus: true,
    refetchOnReconnect: true,
  });
  const [reindex, reindexing] = useTriggerReindexMutation();
  const [confirming, setConfirming] = useState(false);

  const vector = vectorBanner({
    capabilities: capabilities.data,
    readiness: readiness.data,
    readinessLoading: readiness.isLoading,
    resultsUseVectors,
  });
  const covered = coverage(stats.data, vector);
  const { processing, attention } = sources.summary;
  if (!vector && processing === 0 && attention === 0) return null;

  const refresh = async () => {
    setConfirming(false);
    try {
      await reindex().unwrap();
      toast.success(t('refresh_confirm'));
    } catch {
      toast.error(t('refresh_failed'));
    }
  };

  return (
    <div className={styles.banners} data-testid="readiness-banners">
      {vector ? (
        <Notice tone="warn" data-testid="vector-banner">
          <span>
            <strong>{t('vector_title')}</strong> {t(vector === 'embeddings_missing' ? 'vector_embeddings' : 'vector_keyword')}
          </span>
        </Notice>
      ) : null}
      {covered ? (
        <Notice tone="info" data-testid="coverage-banner">
          <span>
            <strong>{t('coverage_title')}</strong> {t('coverage_text', covered)}
          </span>
          <div>
            <Button size="sm" onClick={() => setConfirming(true)} disabled={reindexing.isLoading}>
              {reindexing.isLoading ? common('loading') : t('refresh_now')}
            </Button>
          </div>
        </Notice>
      ) : null}
      {processing > 0 ? (
        <Notice tone="info" data-testid="processing-banner">
          <span>
            <strong>{sources.isSampled ? t('processing_sampled_title') : t('processing_title', { count: processing })}</strong>{' '}
            {sources.isSampled ? t('processing_sampled_text') : t('processing_text')}
          </span>
          {sources.processingItems.length > 0 ? (
            <ul className={styles.bannerList}>
              {sources.processingItems.map((item) => {
                const stageKey = pipelineStageKey(item.pipeline?.stage);
                const parts = [stageKey ? common(stageKey) : null, pipelineEtaText(item.pipeline?.eta_ms, common) ?? null].filter(Boolean);
                return (
                  <li key={item.doc_id}>
                    <Link to={addQueryParam(`/sources/${encodeURIComponent(item.doc_id)}`, 'returnTo', returnTo)}>
                      {sourceDisplayTitle(item, common('untitled'))}
                    </Link>
                    {parts.length > 0 ? <span className={styles.kindLabel}>{parts.join(' · ')}</span> : null}
                  </li>
                );
              })}
            </ul>
          ) : null}
        </Notice>
      ) : null}
      {attention > 0 ? (
        <Notice tone="error" role="alert" data-testid="attention-banner">
          <span>
            <strong>{sources.isSampled ? t('attention_sampled_title') : t('attention_title', { count: attention })}</strong>{' '}
            {sources.isSampled ? t('attention_sampled_text') : t('attention_text')}
          </span>
        </Notice>
      ) : null}
      <ConfirmDialog
        isOpen={confirming}
        title={t('refresh_title')}
        description={t('refresh_description')}
        confirmLabel={t('refresh_confirm')}
        cancelLabel={common('cancel')}
        onConfirm={() => void refresh()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}
