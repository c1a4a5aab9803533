import type { SessionViewState } from '../../../features/sessions';

// SLOT (ended review and its tools): shown in place of the conversation when
// the session's status is not "active". Everything it needs is in `view`:
// the session detail (`summary_status`, `summary_json`, `insight_status`,
// `insight_triplet`, `output_summary`), the merged messages, the live map
// (`view.graph`, drawn with `SessionMapDrawing` of ../map), the cards and the
// operations (`generateSummary`, `generateInsights`, `createOutput`,
// `reloadSession`, ...). `EvidencePanel` is the context panel in its review
// placement.

export interface EndedViewProps {
  view: SessionViewState;
}

/** Stand-in until the review lands. */
export function EndedView({ view }: EndedViewProps) {
  return (
    <section data-testid="ended-view-slot" aria-label="Review">
      <p>{view.session.output_summary ?? ''}</p>
    </section>
  );
}
