import { FileText, Scale, Sun } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { isNotFoundError } from '../../api/errors';
import { ErrorState } from '../../components/ErrorState';
import { LoadingCards } from '../../components/LoadingCards';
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

/** The skeleton of a template card: its icon, name and description. */
const CARD_LINES = [
  [40, 40],
  ['60%', 18],
  ['90%', 14],
] as const;

export function TemplateLoading({ cards = 1 }: { cards?: number }) {
  const t = useTranslations('templates');
  return <LoadingCards label={t('loading')} count={cards} lines={CARD_LINES} className={cards > 1 ? styles.grid : undefined} />;
}

/**
 * A template page while its template is not there: the load failure with retry, "not
 * found" (also for an answer without a template), or the placeholders while it loads.
 */
export function TemplateUnavailable({ query, back }: { query: ReturnType<typeof useGetTemplateQuery>; back: string }) {
  const t = useTranslations('templates');
  // a copy cached by an earlier visit waits for its read (`useStoredNow`), which answers it or fails
  const notFound = query.isError ? isNotFoundError(query.error) : query.isSuccess && !query.isFetching && !query.currentData;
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
        level={1}
        title={notFound ? t('not_found') : t('load_failed')}
        message={notFound ? undefined : t('load_failed_text')}
        onRetry={notFound ? undefined : () => void query.refetch()}
        backHref={back}
        backLabel={t('back_to_templates')}
      />
    </PageFrame>
  );
}
