import { lazy, Suspense } from 'react';
import { useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { LoadingState } from '../../../components';
import type { SessionViewState } from '../../../features/sessions';
import { isSafeReturnPath } from '../../../lib/returnPath';
import { ContextPanel } from '../context';
import { EndedMap } from '../map/SessionMap';

// Only ended sessions show the review: it loads with the first of them.
const EndedReview = lazy(() => import('./EndedReview').then((module) => ({ default: module.EndedReview })));

export interface EndedViewProps {
  view: SessionViewState;
}

/** The ended session's view: its review with the evidence panel and the session map. */
export function EndedView({ view }: EndedViewProps) {
  const location = useLocation();
  const returnTo = new URLSearchParams(location.search).get('returnTo');
  const backPath = isSafeReturnPath(returnTo) ? returnTo : '/sessions';
  const { ops } = view;
  const common = useTranslations('common');
  return (
    <Suspense fallback={<LoadingState label={common('loading')} />}>
      <EndedReview
        session={view.session}
        messages={view.messages}
        cards={view.cards.cards}
        hasOlderMessages={view.hasOlderMessages}
        loadingOlderMessages={view.loadingOlder}
        onLoadOlderMessages={() => void ops.loadOlderMessages()}
        onReloadSession={() => void ops.reloadSession()}
        onReloadGraph={() => void ops.reloadGraph()}
        onCreateOutput={ops.createOutput}
        onGenerateSummary={ops.generateSummary}
        onGenerateInsights={ops.generateInsights}
        backPath={backPath}
        returnPath={view.returnPath}
        evidencePanel={<ContextPanel view={view} placement="review" />}
        sessionMap={<EndedMap graph={view.graph} renames={{ open: ops.openRename, rename: ops.renameNode }} onRemove={(id) => void ops.removeNode(id)} />}
        sessionMapNodes={view.graph.nodes.length}
      />
    </Suspense>
  );
}
