import { useCallback, useMemo, type ReactNode } from 'react';
import { trayCount, type SessionViewState } from '../../../features/sessions';
import { ContextCardsPanel } from './ContextPanel';
import { ReferencesTray } from './ReferencesTray';

export interface ContextPanelProps {
  view: SessionViewState;
  /** "side": beside the active conversation; "review": the ended view's evidence section. */
  placement: 'side' | 'review';
  /** The live map card: at the head of the side column, inside the tray on windows up to 1024 px. */
  mapSlot?: ReactNode;
  /** The "Session topics" strip, shown under the panel. */
  topics?: ReactNode;
}

/** The context cards panel of a session page, with the map and topics that share its column. */
export function ContextPanel({ view, placement, mapSlot, topics }: ContextPanelProps) {
  const { sessionId, cards, ops } = view;
  const lastUserMessageId = useMemo(() => {
    for (let at = view.messages.length - 1; at >= 0; at -= 1) {
      if (view.messages[at]?.role === 'user') return view.messages[at]?.message_id ?? null;
    }
    return null;
  }, [view.messages]);
  const reload = useCallback(() => void ops.loadCards(), [ops]);

  const panel = (
    <ContextCardsPanel
      sessionId={sessionId}
      cards={cards.data ? cards.cards : undefined}
      loading={cards.loading}
      refreshing={cards.refreshing}
      failed={cards.error}
      reload={reload}
      variant={placement === 'side' ? 'active' : 'ended'}
      onExclude={placement === 'side' ? ops.excludeDocument : undefined}
      onRestore={placement === 'side' ? ops.includeDocument : undefined}
      lastUserMessageId={placement === 'side' ? lastUserMessageId : undefined}
    />
  );
  if (placement === 'review') return panel;
  return (
    <ReferencesTray count={trayCount(cards.cards, sessionId)}>
      {/* the map first: a long list of cards would push it out of sight */}
      {mapSlot}
      {panel}
      {topics}
    </ReferencesTray>
  );
}
