import { Download, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { useTranslations } from 'use-intl';
import { fetchVaultExport } from '../../../api/exportData';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { ProgressBar, Skeleton, Switch } from '../../../components/Controls';
import {
  exportFileName,
  searchCoverage,
  useGetStorageStatsQuery,
  useGetUserPreferencesQuery,
  useTriggerReindexMutation,
} from '../../../features/analytics';
import { useLocale } from '../../../i18n';
import { downloadText } from '../../../lib/download';
import { formatFileSize } from '../../../lib/text';
import { ActionRow, LoadError, SettingsSection, useSettingsAlert } from '../frame';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';
import { usePreferenceSwitch } from './usePreferenceSwitch';

function formatDate(value: string | null | undefined, locale: string): string | null {
  if (!value) return null;
  const time = new Date(value).getTime();
  if (!Number.isFinite(time)) return null;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(time));
}

export function StorageSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const { locale } = useLocale();
  const toast = useToast();
  const alert = useSettingsAlert();
  const stats = useGetStorageStatsQuery();
  const preferences = useGetUserPreferencesQuery();
  const [reindex, { isLoading: reindexing }] = useTriggerReindexMutation();
  const [confirmRefresh, setConfirmRefresh] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const citations = usePreferenceSwitch(preferences.data, 'include_citations', t('citations_failed'));
  const autoPromote = usePreferenceSwitch(preferences.data, 'auto_promote_session_artifacts', t('auto_promote_failed'));

  const onRefresh = async () => {
    alert.clear();
    setConfirmRefresh(false);
    setRefreshing(true);
    try {
      await reindex().unwrap();
      toast.success(common('saved'));
    } catch {
      alert.report(t('reindex_failed'));
    } finally {
      setRefreshing(false);
    }
  };

  const onExport = async () => {
    alert.clear();
    setExporting(true);
    try {
      const answer = await fetchVaultExport();
      if (answer.ok) {
        downloadText(exportFileName(), JSON.stringify(answer.document, null, 2));
        toast.success(t('export_started'));
      } else if (!answer.unauthorized) {
        alert.report(t('export_failed'));
      }
    } finally {
      setExporting(false);
    }
  };

  const data = stats.data;
  const coverage = searchCoverage(data);
  const vectorDate = formatDate(data?.last_vector_indexed_at, locale);
  const indexedDate = formatDate(data?.last_indexed_at, locale);

  let figures;
  if (stats.isLoading) {
    figures = (
      <div className={styles.skeletons} aria-busy="true">
        <div className={styles.stats}>
          {[0, 1, 2, 3].map((n) => (
            <Skeleton key={n} height={56} />
          ))}
        </div>
        <Skeleton height={8} />
      </div>
    );
  } else if (stats.isError || !data) {
    figures = <LoadError title={t('storage_load_failed')} onRetry={() => void stats.refetch()} />;
  } else {
    figures = (
      <>
        <dl className={styles.stats}>
          <div>
            <dt>{common('notes')}</dt>
            <dd>{data.total_notes}</dd>
          </div>
          <div>
            <dt>{common('sources')}</dt>
            <dd>{data.total_sources}</dd>
          </div>
          <div>
            <dt>{common('sessions')}</dt>
            <dd>{data.total_sessions}</dd>
          </div>
          <div>
            <dt>{t('storage_used')}</dt>
            <dd>{formatFileSize(data.storage_used_bytes)}</dd>
          </div>
        </dl>
        <div className={styles.coverage}>
          <p className={styles.muted}>
            {coverage.hasChunks
              ? t('coverage_text', { embedded: coverage.embedded, total: coverage.total, pct: coverage.percent })
              : t('coverage_empty')}
          </p>
          <ProgressBar value={coverage.percent} label={t('coverage_label')} />
          <p className={styles.muted}>{vectorDate ? t('last_vector_update', { date: vectorDate }) : t('vector_not_available')}</p>
        </div>
      </>
    );
  }

  return (
    <SettingsSection id="storage" title={t('storage_title')} description={t('storage_description')} open={open} onToggle={onToggle}>
      {figures}
      <ActionRow
        title={stats.data ? (indexedDate ? t('last_indexed', { date: indexedDate }) : t('never_indexed')) : t('refresh_search')}
        description={refreshing || reindexing ? t('refreshing') : undefined}
        action={
          <Button onClick={() => setConfirmRefresh(true)} loading={refreshing}>
            {refreshing ? (
              common('loading')
            ) : (
              <>
                <RefreshCw size={14} aria-hidden="true" /> {t('refresh_search')}
              </>
            )}
          </Button>
        }
      />
      {preferences.isLoading ? (
        <Skeleton height={80} />
      ) : preferences.isError ? (
        <LoadError title={t('switches_load_failed')} onRetry={() => void preferences.refetch()} />
      ) : (
        <div className={styles.switchBlock}>
          <Switch
            id="include-citations"
            label={t('include_citations')}
            description={t('include_citations_description')}
            checked={citations.checked}
            busy={citations.saving}
            onChange={citations.toggle}
          />
          <p className={styles.saveStatus} role="status">
            {citations.saving ? t('saving_citations') : citations.saved ? common('saved') : ''}
          </p>
          <Switch
            id="auto-promote"
            label={t('auto_promote')}
            description={t('auto_promote_description')}
            checked={autoPromote.checked}
            busy={autoPromote.saving}
            onChange={autoPromote.toggle}
          />
          <p className={styles.saveStatus} role="status">
            {autoPromote.saving ? t('saving_auto_promote') : autoPromote.saved ? common('saved') : ''}
          </p>
        </div>
      )}
      <ActionRow
        title={t('export_title')}
        description={exporting ? t('export_preparing') : t('export_description')}
        action={
          <Button onClick={() => void onExport()} loading={exporting}>
            {exporting ? (
              t('exporting')
            ) : (
              <>
                <Download size={14} aria-hidden="true" /> {t('export')}
              </>
            )}
          </Button>
        }
      />
      <ConfirmDialog
        isOpen={confirmRefresh}
        title={t('refresh_title')}
        description={t('refresh_description')}
        confirmLabel={t('refresh_search')}
        cancelLabel={common('cancel')}
        testIdBase="refresh-search"
        onConfirm={() => void onRefresh()}
        onCancel={() => setConfirmRefresh(false)}
      />
    </SettingsSection>
  );
}
