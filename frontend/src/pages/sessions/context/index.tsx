import type { ReactNode } from 'react';
import type { SessionViewState } from '../../../features/sessions';

// SLOT (context cards panel): the panel beside the conversation and inside the
// "Evidence" section of the ended review. The page renders `ContextPanel`
// with the view state; the cards come from `view.cards` (loaded by the page,
// with `view.excluded`), `view.ops.excludeDocument` / `includeDocument`
// change the exclusions, `view.ops.loadCards` asks again. `placement` tells
// where it sits: "side" (wide windows, the map card sits under it) or
// "review" (the ended view's evidence section). `mapSlot` is the live map
// card, which the panel puts into its tray on windows up to 1024 px and under
// itself in the side column; `topics` is the topics strip.

export interface ContextPanelProps {
  view: SessionViewState;
  placement: 'side' | 'review';
  /** The live map card, placed by the panel (tray on narrow windows, side column on wide ones). */
  mapSlot?: ReactNode;
  /** The "Session topics" strip, shown under the panel. */
  topics?: ReactNode;
}

/** Stand-in until the panel lands: shows the map and topics in the side column. */
export function ContextPanel({ mapSlot, topics }: ContextPanelProps) {
  return (
    <div data-testid="context-panel-slot">
      {mapSlot}
      {topics}
    </div>
  );
}
