import { Camera, FilePlus, MessageSquarePlus } from 'lucide-react';
import { useLocation, useNavigate, useParams, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../../api/windowEvents';
import { Button } from '../../components/Button';
import { Badge } from '../../components/Badge';
import { Card } from '../../components/Card';
import { Skeleton } from '../../components/Controls';
import { ErrorState } from '../../components/ErrorState';
import { MetaLine } from '../../components/ItemCard';
import { LoadingState } from '../../components/LoadingState';
import { PageFrame, PageHeader } from '../../components/Page';
import { SectionHeader } from '../../components/SectionHeader';
import { useGetProjectOverviewQuery, useGetProjectQuery, type ProjectOverview } from '../../features/projects';
import { useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { safeReturnPath } from '../../lib/returnPath';
import { formatProjectDate, ProjectMark } from './ProjectMark';
import styles from './projects.module.css';

const COUNTS: { key: keyof ProjectOverview; label: string; href: string }[] = [
  { key: 'note_count', label: 'count_notes', href: '/library?tab=notes' },
  { key: 'source_count', label: 'count_sources', href: '/library?tab=sources' },
  { key: 'decision_count', label: 'count_insights', href: '/library?tab=insights' },
  { key: 'session_count', label: 'count_sessions', href: '/sessions' },
  { key: 'output_count', label: 'count_outputs', href: '/writer' },
];

export function ProjectDetailPage() {
  const { id = '' } = useParams();
  const t = useTranslations('projects');
  const common = useTranslations('common');
  const locale = useLocale();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const back = safeReturnPath(params.get('returnTo'), '/projects');
  const here = `${location.pathname}${location.search}`;
  const { setScope } = useProject();
  const project = useGetProjectQuery(id, { skip: !id });
  const overview = useGetProjectOverviewQuery(id, { skip: !id });

  const data = project.currentData;
  if (!data) {
    if (project.isError || (project.isSuccess && !project.isFetching)) {
      return (
        <PageFrame width="detail">
          <ErrorState
            level={1}
            title={t('detail_load_failed')}
            message={common('error_request_failed')}
            onRetry={() => void project.refetch()}
            backHref={back}
            backLabel={t('title')}
          />
        </PageFrame>
      );
    }
    return (
      <PageFrame width="detail">
        <LoadingState label={common('loading')} />
      </PageFrame>
    );
  }

  // Work started here happens inside this project: the scope is set first.
  const enter = (target: string) => {
    setScope({ scopeMode: 'project', projectId: data.project_id, projectIds: [] });
    navigate(target);
  };
  const capture = () => {
    setScope({ scopeMode: 'project', projectId: data.project_id, projectIds: [] });
    dispatchWindowEvent(OPEN_CAPTURE_EVENT, {});
  };

  const created = formatProjectDate(data.created_at, locale);
  const counts = overview.currentData;
  return (
    <PageFrame width="detail">
      <PageHeader
        breadcrumb={[{ label: t('title'), href: back }, { label: data.name }]}
        title={
          <span className={styles.titleRow}>
            <ProjectMark color={data.color} icon={data.icon} />
            <span>{data.name}</span>
          </span>
        }
        subtitle={data.description?.trim() || undefined}
      >
        <MetaLine className={styles.headerMeta}>
          {data.archived_at ? <Badge>{t('archived_badge')}</Badge> : null}
          {created ? <span>{t('created', { date: created })}</span> : null}
        </MetaLine>
      </PageHeader>

      <section className={styles.section} aria-labelledby="project-info">
        <SectionHeader id="project-info" title={t('info')} />
        {overview.isError && !counts ? (
          <ErrorState title={common('error_request_failed')} onRetry={() => void overview.refetch()} />
        ) : (
          <div className={styles.counts}>
            {COUNTS.map(({ key, label, href }) => (
              <Card key={key} as="div" padding="sm" radius="md" className={styles.count} data-testid={`project-count-${key}`}>
                <span className={styles.countLabel}>{t(label)}</span>
                {counts ? <span className={styles.countValue}>{counts[key]}</span> : <Skeleton width="40%" height={24} />}
                <Button variant="link" className={styles.countView} aria-label={`${t('view')}: ${t(label)}`} onClick={() => enter(href)}>
                  {t('view')}
                </Button>
              </Card>
            ))}
          </div>
        )}
      </section>

      <section className={styles.section} aria-labelledby="project-actions">
        <SectionHeader id="project-actions" title={t('actions')} />
        <Card as="div" className={styles.actionPanel}>
          <div className={styles.actionText}>
            <span className={styles.actionTitle}>{t('new_session')}</span>
            <span>{t('new_session_hint')}</span>
          </div>
          <Button variant="primary" onClick={() => enter(addQueryParam('/sessions?start=1', 'returnTo', here))}>
            <MessageSquarePlus size={16} aria-hidden="true" />
            {t('new_session')}
          </Button>
        </Card>
        <div className={styles.actionRow}>
          <Button onClick={() => enter(addQueryParam('/notes/new', 'returnTo', here))}>
            <FilePlus size={16} aria-hidden="true" />
            {t('new_note')}
          </Button>
          <Button onClick={capture}>
            <Camera size={16} aria-hidden="true" />
            {t('capture')}
          </Button>
        </div>
      </section>
    </PageFrame>
  );
}
