import { useLocation } from 'react-router';
import type { SessionViewState } from '../../../features/sessions';
import { isSafeReturnPath } from '../../../lib/returnPath';
import { ContextPanel } from '../context';
import { SessionMapDrawing } from '../map/SessionMap';
import { EndedReview } from './EndedReview';

export interface EndedViewProps {
  view: SessionViewState;
}

/** The ended session's view: its review with the evidence panel and the session map. */
export function EndedView({ view }: EndedViewProps) {
  const location = useLocation();
  const returnTo = new URLSearchParams(location.search).get('returnTo');
  const backPath = isSafeReturnPath(returnTo) ? returnTo : '/sessions';
  const { ops } = view;
  return (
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
      sessionMap={<SessionMapDrawing nodes={view.graph.nodes} edges={view.graph.edges} onRename={(id, name) => void ops.renameNode(id, name)} onRemove={(id) => void ops.removeNode(id)} />}
    />
  );
}
