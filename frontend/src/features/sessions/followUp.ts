import type { PerspectiveAnchor } from './api';
import type { ReviewBundle } from './reviewTools';

// The follow-up analysis of an ended session: the suggested questions, the
// interview's point of view and the labels of the two tools' results.

export const QUESTION_MAX = 500;
export const MAX_CHIPS = 8;
export const QUOTE_PREVIEW = 200;
export const EVIDENCE_SHOWN = 6;

export type ChipTarget = 'reason' | 'perspective';

export interface FollowUpChip {
  text: string;
  target: ChipTarget;
}

type TextItems = readonly ({ text?: string | null } | string)[] | null | undefined;

interface TripletTexts {
  assumptions?: TextItems;
  tensions?: TextItems;
  next_steps?: TextItems;
}

function texts(items: TextItems): string[] {
  return (items ?? []).map((item) => (typeof item === 'string' ? item : (item?.text ?? '')));
}

/** Chips from the bundle, else from the session's insights; none without a bundle. */
export function followUpChips(bundle: ReviewBundle | null | undefined, sessionTriplet: TripletTexts | null | undefined): FollowUpChip[] {
  if (!bundle) return [];
  const collect = (candidates: FollowUpChip[]) => {
    const seen = new Set<string>();
    const out: FollowUpChip[] = [];
    for (const chip of candidates) {
      const text = chip.text.trim();
      if (!text || seen.has(text)) continue;
      seen.add(text);
      out.push({ text, target: chip.target });
      if (out.length === MAX_CHIPS) break;
    }
    return out;
  };
  const as = (target: ChipTarget) => (text: string) => ({ text: typeof text === 'string' ? text : '', target });
  const fromBundle = collect([
    ...(bundle.follow_up_questions ?? []).map(as('reason')),
    ...(bundle.knowledge_gaps ?? []).map(as('reason')),
    ...texts(bundle.insight_triplet?.tensions).map(as('perspective')),
    ...texts(bundle.insight_triplet?.next_steps).map(as('reason')),
  ]);
  if (fromBundle.length) return fromBundle;
  return collect([
    ...texts(sessionTriplet?.assumptions).map(as('reason')),
    ...texts(sessionTriplet?.tensions).map(as('perspective')),
    ...texts(sessionTriplet?.next_steps).map(as('reason')),
  ]);
}

export function cutQuestion(text: string): string {
  return text.slice(0, QUESTION_MAX);
}

export type AnchorKind = 'opinion_profile' | 'claim_cluster' | 'entity_by_name' | 'entity';
export const ANCHOR_KINDS: readonly AnchorKind[] = ['opinion_profile', 'claim_cluster', 'entity_by_name', 'entity'];
export const CLAIM_KINDS = ['principle', 'belief', 'preference', 'constraint', 'hypothesis', 'decision', 'fact'] as const;

/** The interview's point of view; null while the chosen anchor lacks its name or reference. */
export function perspectiveOf(kind: AnchorKind, fields: { claimKind: string; name: string; entityId: string }): PerspectiveAnchor | null {
  switch (kind) {
    case 'claim_cluster':
      return { type: 'claim_cluster', data: { claim_kind: fields.claimKind } };
    case 'entity_by_name': {
      const name = fields.name.trim();
      return name ? { type: 'entity_by_name', data: { name } } : null;
    }
    case 'entity': {
      const entityId = fields.entityId.trim();
      return entityId ? { type: 'entity', data: { entity_id: entityId } } : null;
    }
    default:
      return { type: 'opinion_profile' };
  }
}

export function toolKey(tool: string): string {
  switch (tool) {
    case 'focused_search':
    case 'historical_claims':
    case 'broad_search':
      return `tool_${tool}`;
    case 'graph_path':
      return 'tool_graph_path';
    default:
      return 'tool_other';
  }
}

export function signalKey(signal: string): string {
  switch (signal) {
    case 'insufficient_focused_results':
    case 'no_historical_claims_found':
    case 'weak_graph_connectivity':
    case 'limited_broad_results':
      return `signal_${signal}`;
    default:
      return 'signal_other';
  }
}

export function tierKey(tier: string | null | undefined): string {
  return tier === 'high' ? 'tier_high' : tier === 'medium' ? 'tier_medium' : 'tier_low';
}

/** The label key of a confidence; null for other values. */
export function confidenceKey(confidence: string | null | undefined): string | null {
  return confidence === 'high' || confidence === 'medium' || confidence === 'low' ? `confidence_${confidence}` : null;
}

export function verificationKey(state: string | null | undefined): string | null {
  if (state === 'verified') return 'verification_verified';
  if (state === 'needs_verification') return 'verification_needed';
  return null;
}

export function claimKindKey(kind: string | null | undefined): string | null {
  return (CLAIM_KINDS as readonly string[]).includes(kind ?? '') ? `kind_${kind}` : null;
}

export function interviewSourceKey(sourceType: string | null | undefined): string {
  switch (sourceType) {
    case 'session':
    case 'think_session':
      return 'source_session';
    case 'source':
    case 'note':
    case 'output':
    case 'message':
      return `source_${sourceType}`;
    case 'insight':
    case 'decision':
      return 'source_insight';
    default:
      return 'source_unknown';
  }
}

/** A quote's visible part: whole up to 200 characters, else the first 200 and "...". */
export function quotePreview(text: string, expanded: boolean): { text: string; long: boolean } {
  const long = text.length > QUOTE_PREVIEW;
  if (!long || expanded) return { text, long };
  return { text: `${text.slice(0, QUOTE_PREVIEW)}...`, long };
}
