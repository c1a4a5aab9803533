import { useCallback, useState } from 'react';
import { useLocation, useParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { Breadcrumb } from '../../../components/Page';
import { ErrorState } from '../../../components/ErrorState';
import { Skeleton } from '../../../components/Controls';
import type { GraphStatus, SessionViewState } from '../../../features/sessions';
import { isSafeReturnPath } from '../../../lib/returnPath';
import { ContextPanel } from '../context';
import { Conversation } from '../conversation/Conversation';
import { LiveMapCard, TopicsStrip } from '../map/SessionMap';
import { EndedView } from '../review';
import styles from '../sessions.module.css';
import { SessionHeader } from './SessionHeader';
import { useSessionPage } from './useSessionPage';

function SessionSkeleton({ label }: { label: string }) {
  return (
    <div className={styles.skeleton} role="status" aria-label={label} data-testid="session-loading">
      <Skeleton width="30%" height={14} />
      <Skeleton width="60%" height={28} />
      <div className={styles.skeletonBody}>
        <div className={styles.skeletonMain}>
          <Skeleton width="70%" height={48} />
          <Skeleton width="55%" height={48} />
          <Skeleton width="65%" height={48} />
          <Skeleton width="100%" height={56} />
        </div>
        <Skeleton width="100%" height={320} />
      </div>
    </div>
  );
}

/** The active session: the conversation beside the context panel and the live map. */
function ActiveView({ view, setPageGraphStatus, invalidateExtraction }: { view: SessionViewState; setPageGraphStatus: (status: GraphStatus | null) => void; invalidateExtraction: () => void }) {
  const t = useTranslations('session_context');
  const [stream, setStream] = useState<{ streaming: boolean; graphStatus: GraphStatus | null }>({ streaming: false, graphStatus: null });
  const onStreamState = useCallback((next: { streaming: boolean; graphStatus: GraphStatus | null }) => setStream(next), []);
  const onTurnStart = useCallback(() => invalidateExtraction(), [invalidateExtraction]);
  const onTurnFailed = useCallback(() => setPageGraphStatus(null), [setPageGraphStatus]);
  const map = (
    <LiveMapCard
      graph={view.graph}
      streaming={stream.streaming}
      streamStatus={stream.graphStatus}
      pageStatus={view.graphStatus}
      renames={{ open: view.ops.openRename, rename: view.ops.renameNode }}
      onRemove={(id) => void view.ops.removeNode(id)}
    />
  );
  return (
    <div className={styles.activeLayout} data-testid="session-active">
      <Conversation key={view.sessionId} view={view} onTurnStart={onTurnStart} onTurnFailed={onTurnFailed} onStreamState={onStreamState} />
      {/* named, as the frame's sidebar is a complementary region too */}
      <aside className={styles.side} aria-label={t('references')}>
        <ContextPanel view={view} placement="side" mapSlot={map} topics={<TopicsStrip graph={view.graph} />} />
      </aside>
    </div>
  );
}

export function SessionViewPage() {
  const t = useTranslations('sessions');
  const { id = '' } = useParams();
  const location = useLocation();
  const returnTo = new URLSearchParams(location.search).get('returnTo');
  const backPath = isSafeReturnPath(returnTo) ? returnTo : '/sessions';
  const page = useSessionPage(id, backPath);

  if (!page.view) {
    if (page.failed) {
      return (
        <div className={styles.page}>
          <ErrorState
            level={1}
            title={page.notFound ? t('not_found_title') : t('turn_failed_title')}
            message={t('refresh_to_retry')}
            onRetry={page.retry}
            backHref={backPath}
            backLabel={t('back_to_sessions')}
          />
        </div>
      );
    }
    return (
      <div className={styles.page}>
        <SessionSkeleton label={t('loading_sessions')} />
      </div>
    );
  }

  const view = page.view;
  const name = view.session.topic?.trim() || t('untitled_session');
  return (
    <div className={styles.page} data-testid="session-page" data-session-status={view.session.status}>
      <Breadcrumb items={[{ label: t('title'), href: backPath }, { label: name }]} />
      {/* another session is another header: its title field and what it knows of the stored title start afresh */}
      <SessionHeader key={view.sessionId} view={view} />
      {view.session.status === 'active' ? (
        <ActiveView view={view} setPageGraphStatus={page.setPageGraphStatus} invalidateExtraction={page.invalidateExtraction} />
      ) : (
        <EndedView view={view} />
      )}
    </div>
  );
}
