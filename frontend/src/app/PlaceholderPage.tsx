import { Hammer } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { PageFrame, PageHeader } from '../components/Page';
import styles from './PlaceholderPage.module.css';

/** Stands in for a page that a later version builds. */
export function PlaceholderPage({ namespace, titleKey }: { namespace: string; titleKey: string }) {
  const title = useTranslations(namespace)(titleKey);
  const t = useTranslations('common');
  return (
    <PageFrame width="detail">
      <PageHeader title={title} />
      <section className={styles.notice} data-testid="not-built-yet">
        <Hammer size={28} aria-hidden="true" />
        <h2 className={styles.heading}>{t('not_built_title')}</h2>
        <p className={styles.text}>{t('not_built_description')}</p>
      </section>
    </PageFrame>
  );
}
