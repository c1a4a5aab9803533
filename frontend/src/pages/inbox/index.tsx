import { Activity, Camera, Library } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../../api/windowEvents';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { PageFrame, PageHeader } from '../../components/Page';
import { SectionHeader } from '../../components/SectionHeader';
import { stripStepPrefix } from './steps';
import styles from './inbox.module.css';

const STEPS = ['step_1', 'step_2', 'step_3'] as const;

/** The capture start page: how to capture material, and the capture sheet of the layout. */
export function InboxPage() {
  const t = useTranslations('inbox');
  return (
    <PageFrame width="narrow">
      <PageHeader title={t('title')} subtitle={t('capture_hint')} />
      <Card as="section" className={styles.panel} aria-labelledby="capture-quick-start">
        <SectionHeader id="capture-quick-start" title={t('quick_start')} />
        <p className={styles.lead}>{t('recent_empty')}</p>
        <ol className={styles.steps}>
          {STEPS.map((step) => (
            <li key={step}>{stripStepPrefix(t(step))}</li>
          ))}
        </ol>
        <div className={styles.actions}>
          <Button variant="primary" onClick={() => dispatchWindowEvent(OPEN_CAPTURE_EVENT, {})}>
            <Camera size={16} aria-hidden="true" />
            {t('open_capture')}
          </Button>
          <ButtonLink to="/health?issue_type=source_processing&returnTo=%2Finbox">
            <Activity size={16} aria-hidden="true" />
            {t('knowledge_health')}
          </ButtonLink>
          <ButtonLink to="/library?returnTo=%2Finbox">
            <Library size={16} aria-hidden="true" />
            {t('view_in_library')}
          </ButtonLink>
        </div>
      </Card>
    </PageFrame>
  );
}
