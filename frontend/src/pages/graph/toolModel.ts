// Rules of the cleanup drawer and the timelines.
import type { RefactorAction, RefactorActionType, RefactorPlan, TimelineEvent } from '../../features/graph';

export const ACTION_GROUPS: { type: RefactorActionType; title: string; open: boolean; approved: boolean }[] = [
  { type: 'merge', title: 'group_merge', open: true, approved: true },
  { type: 'reject_relation', title: 'group_reject_relation', open: true, approved: true },
  { type: 'remove_duplicate_relation', title: 'group_remove_duplicate_relation', open: true, approved: true },
  { type: 'suggest_relation', title: 'group_suggest_relation', open: false, approved: true },
  { type: 'normalize_relation_type', title: 'group_normalize_relation_type', open: false, approved: true },
  { type: 'hide_entity', title: 'group_hide_entity', open: false, approved: false },
  { type: 'delete_entity', title: 'group_delete_entity', open: false, approved: false },
];

/** The actions approved when a plan arrives: all but hiding and deleting entities. */
export function initialApproval(plan: Pick<RefactorPlan, 'actions'>): Set<string> {
  return new Set(plan.actions.filter((action) => action.action_type !== 'hide_entity' && action.action_type !== 'delete_entity').map((action) => action.action_id));
}

export function groupActions(actions: readonly RefactorAction[]) {
  return ACTION_GROUPS.map((group) => ({ ...group, actions: actions.filter((action) => action.action_type === group.type) })).filter((group) => group.actions.length > 0);
}

/** The message a failed execute carried: the error object's message, a text error, or a text body. */
export function failureMessage(error: unknown): string {
  const data = (error as { data?: unknown } | null)?.data;
  if (typeof data === 'string') return data;
  if (data && typeof data === 'object') {
    const inner = (data as { error?: unknown; message?: unknown }).error;
    if (typeof inner === 'string') return inner;
    if (inner && typeof inner === 'object' && typeof (inner as { message?: unknown }).message === 'string') return (inner as { message: string }).message;
    if (typeof (data as { message?: unknown }).message === 'string') return (data as { message: string }).message;
  }
  return '';
}

/** Key of the text shown for a failed execute: only three texts are ever shown. */
export function executeFailureKey(error: unknown): 'error_changed' | 'error_expired' | 'error_analysis' {
  const message = failureMessage(error).toLowerCase();
  if (message.includes('changed')) return 'error_changed';
  if (message.includes('expired')) return 'error_expired';
  return 'error_analysis';
}

/** Points of the 60 × 20 sparkline, or null below two scores. */
export function sparklinePoints(scores: readonly number[], width = 60, height = 20): string | null {
  if (scores.length < 2) return null;
  const low = Math.min(...scores);
  const high = Math.max(...scores);
  const span = high - low || 1;
  return scores
    .map((score, index) => {
      const x = (index / (scores.length - 1)) * width;
      const y = height - ((score - low) / span) * height;
      return `${Number(x.toFixed(2))},${Number(y.toFixed(2))}`;
    })
    .join(' ');
}

export function trendTone(scores: readonly number[]): 'up' | 'down' | 'flat' {
  const first = scores[0] ?? 0;
  const last = scores[scores.length - 1] ?? 0;
  return last > first ? 'up' : last < first ? 'down' : 'flat';
}

export function qualityTone(score: number): 'good' | 'fair' | 'poor' {
  return score >= 80 ? 'good' : score >= 50 ? 'fair' : 'poor';
}

export function confidenceTone(value: number, high: number, medium: number): 'high' | 'medium' | 'low' {
  return value >= high ? 'high' : value >= medium ? 'medium' : 'low';
}

export const TIMELINE_TYPES = ['mention', 'relation', 'memory', 'decision', 'session'] as const;
export type TimelineType = (typeof TIMELINE_TYPES)[number];
export const TIMELINE_PAGE = 15;

/** Toggling a type chip; removing the last chosen type chooses all again. */
export function toggleTimelineType(chosen: readonly TimelineType[], type: TimelineType): TimelineType[] {
  const next = chosen.includes(type) ? chosen.filter((item) => item !== type) : TIMELINE_TYPES.filter((item) => item === type || chosen.includes(item));
  return next.length === 0 ? [...TIMELINE_TYPES] : next;
}

/** Loaded events plus a new page: de-duplicated by type, time and title, newest first. */
export function mergeTimeline(loaded: readonly TimelineEvent[], page: readonly TimelineEvent[]): TimelineEvent[] {
  const seen = new Set<string>();
  const out: TimelineEvent[] = [];
  for (const event of [...loaded, ...page]) {
    const key = `${event.event_type}\u0000${event.timestamp}\u0000${event.title}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(event);
  }
  const time = (event: TimelineEvent) => {
    const parsed = Date.parse(event.timestamp);
    return Number.isNaN(parsed) ? -Infinity : parsed;
  };
  return out.sort((a, b) => time(b) - time(a));
}

const DOC_TYPE_KEYS: Record<string, string> = {
  note: 'timeline_doc_note',
  source: 'timeline_doc_source',
  think_session: 'timeline_doc_session',
  insight: 'timeline_doc_insight',
  memory: 'timeline_doc_insight',
  decision: 'timeline_doc_insight',
  output: 'timeline_doc_output',
  message: 'timeline_doc_message',
  local_vault: 'timeline_doc_local_vault',
};
const INSIGHT_STATUS_KEYS: Record<string, string> = { active: 'insight_status_active', archived: 'insight_status_archived', draft: 'insight_status_draft' };

/** The description line of an event: a key with its values, or the raw description. */
export function timelineDescription(event: TimelineEvent): { key: string } | { text: string } | null {
  const docKey = (value: string | null | undefined) => DOC_TYPE_KEYS[(value ?? '').trim().toLowerCase()];
  const statusKey = (value: string | null | undefined) => INSIGHT_STATUS_KEYS[(value ?? '').trim().toLowerCase()];
  switch (event.event_type) {
    case 'mention':
      return { key: docKey(event.doc_type) ?? docKey(event.description) ?? 'timeline_doc_source' };
    case 'memory':
      return { key: docKey(event.description) ?? statusKey(event.description) ?? 'insight_status_draft' };
    case 'decision':
      return { key: statusKey(event.description) ?? 'insight_status_draft' };
    case 'session':
    case 'relation':
      return event.description ? { text: event.description } : null;
    default:
      return event.description ? { text: event.description } : null;
  }
}
