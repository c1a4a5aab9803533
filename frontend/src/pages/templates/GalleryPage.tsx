import { useLocation } from 'react-router';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { Card } from '../../components/Card';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { PageFrame, PageHeader } from '../../components/Page';
import { useGetTemplatesQuery } from '../../features/templates';
import { addQueryParam } from '../../lib/documents';
import { TemplateIcon, TemplateLoading } from './shared';
import styles from './templates.module.css';

export function TemplatesPage() {
  const t = useTranslations('templates');
  const location = useLocation();
  const here = `${location.pathname}${location.search}`;
  const templates = useGetTemplatesQuery();
  const items = templates.data?.items ?? [];
  const newNote = addQueryParam('/notes/new', 'returnTo', here);

  let body;
  if (templates.isError && !templates.data) {
    body = (
      <ErrorState
        title={t('load_failed')}
        message={t('load_failed_text')}
        onRetry={() => void templates.refetch()}
        backHref={newNote}
        backLabel={t('create_note_instead')}
      />
    );
  } else if (!templates.data) {
    body = <TemplateLoading cards={3} />;
  } else if (items.length === 0) {
    body = (
      <EmptyState
        title={t('empty_title')}
        description={t('empty_text')}
        primaryAction={{ label: t('create_note_instead'), href: newNote }}
      />
    );
  } else {
    body = (
      <ul className={styles.grid} data-testid="template-gallery">
        {items.map((template) => (
          <li key={template.template_id}>
            <Card
              as={Link}
              to={addQueryParam(`/templates/${encodeURIComponent(template.template_id)}`, 'returnTo', here)}
              tone="paper"
              hover="accent"
              className={styles.card}
              data-testid="template-card"
            >
              <TemplateIcon templateId={template.template_id} />
              <span className={styles.cardName}>
                {template.name}
              </span>
              <span className={styles.cardDescription}>
                {template.description?.trim() || t('no_description')}
              </span>
              <span className={styles.cardAction}>
                {t('use_template')}
              </span>
            </Card>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <PageFrame width="list">
      <PageHeader title={t('title')} subtitle={t('subtitle')} />
      {body}
    </PageFrame>
  );
}
