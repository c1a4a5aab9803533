import { FileText, Scale, Sun } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { isNotFoundError } from '../../api/errors';
import { Skeleton } from '../../components/Controls';
import { ErrorState } from '../../components/ErrorState';
import { PageFrame } from '../../components/Page';
import { templateAppearance, useGetTemplateQuery } from '../../features/templates';
import styles from './templates.module.css';

export function TemplateIcon({ templateId, size = 20 }: { templateId: string; size?: number }) {
  const appearance = templateAppearance(templateId);
  const Icon = appearance === 'sun' ? Sun : appearance === 'scales' ? Scale : FileText;
  return (
    <span className={[styles.icon, styles[`icon_${appearance}`]].join(' ')} data-appearance={appearance} aria-hidden="true">
      <Icon size={size} />
    </span>
  );
}

export function TemplateLoading({ cards = 1 }: { cards?: number }) {
  const t = useTranslations('templates');
  return (
    <div role="status" aria-label={t('loading')} className={cards > 1 ? styles.grid : styles.loading}>
      {Array.from({ length: cards }, (_, index) => (
        <div key={index} className={styles.placeholder}>
          <Skeleton width={40} height={40} />
          <Skeleton width="60%" height={18} />
          <Skeleton width="90%" height={14} />
        </div>
      ))}
      <span className={styles.srOnly}>{t('loading')}</span>
    </div>
  );
}

/**
 * A template page while its template is not there: the load failure with retry, "not
 * found" (also for an answer without a template), or the placeholders while it loads.
 */
export function TemplateUnavailable({ query, back }: { query: ReturnType<typeof useGetTemplateQuery>; back: string }) {
  const t = useTranslations('templates');
  const notFound = query.isError ? isNotFoundError(query.error) : query.isSuccess && !query.isFetching;
  if (!query.isError && !notFound) {
    return (
      <PageFrame width="detail">
        <TemplateLoading />
      </PageFrame>
    );
  }
  return (
    <PageFrame width="detail">
      <ErrorState
        title={notFound ? t('not_found') : t('load_failed')}
        message={notFound ? undefined : t('load_failed_text')}
        onRetry={notFound ? undefined : () => void query.refetch()}
        backHref={back}
        backLabel={t('back_to_templates')}
      />
    </PageFrame>
  );
}
