import { useParams, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { CardList } from '../../components/ItemCard';
import { Badge } from '../../components/Badge';
import { ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { PageFrame, PageHeader } from '../../components/Page';
import { useGetTemplateQuery } from '../../features/templates';
import { addQueryParam } from '../../lib/documents';
import { safeReturnPath } from '../../lib/returnPath';
import { TemplateUnavailable } from './shared';
import styles from './templates.module.css';

export function TemplatePreviewPage() {
  const { id = '' } = useParams();
  const t = useTranslations('templates');
  const [params] = useSearchParams();
  const back = safeReturnPath(params.get('returnTo'), '/templates');
  const template = useGetTemplateQuery(id, { skip: !id });
  const data = template.currentData;

  if (!data) return <TemplateUnavailable query={template} back={back} />;

  const templatePage = addQueryParam(`/templates/${encodeURIComponent(data.template_id)}`, 'returnTo', back);
  return (
    <PageFrame width="detail">
      <PageHeader
        breadcrumb={[
          { label: t('title'), href: back },
          { label: data.name, href: templatePage },
          { label: t('preview') },
        ]}
        title={t('preview_heading', { name: data.name })}
        subtitle={t('preview_subtitle')}
      />
      {data.sections.length === 0 ? (
        <div className={styles.emptySections}>
          <p>{t('no_sections')}</p>
          <ButtonLink to={templatePage} variant="link">
            {t('back_to_template')}
          </ButtonLink>
        </div>
      ) : (
        <CardList as="ol" gap="3" data-testid="template-preview">
          {data.sections.map((section, index) => (
            <Card key={section.id} as="li" tone="paper" className={styles.previewItem}>
              <Badge variant="filled" tone="accent" size="md" className={styles.sectionNumber} aria-hidden="true">
                {index + 1}
              </Badge>
              <div className={styles.previewText}>
                <h2 className={styles.sectionTitle}>{section.title}</h2>
                <p className={styles.promptLabel}>{t('prompt')}</p>
                {section.prompt ? (
                  <p className={styles.sectionPrompt}>{section.prompt}</p>
                ) : (
                  <p className={styles.noPrompt}>{t('no_prompt')}</p>
                )}
              </div>
            </Card>
          ))}
        </CardList>
      )}
    </PageFrame>
  );
}
