import type { HealthIssueSeverity, HealthIssueStatus, HealthIssueType } from '../../features/health';
import { updateSearch, type QueryValue } from '../../lib/queryState';
import { safeReturnPath } from '../../lib/returnPath';

// The knowledge health page keeps its mode, filters and page in the address.
// `issue_type=source_processing` is the source queue; anything not known
// reads as "all"; a page below 1 or not a number reads as 1.

export const ISSUE_TYPES: readonly HealthIssueType[] = ['memory_drift', 'stale_artifact', 'review_pending', 'reprocess_candidate'];
export const SEVERITIES: readonly HealthIssueSeverity[] = ['high', 'medium', 'low'];
export const STATUSES: readonly HealthIssueStatus[] = ['open', 'resolved', 'dismissed'];
export const QUEUE_MODE = 'source_processing';
export const HEALTH_PAGE_SIZE = 20;

export interface HealthAddress {
  /** The issue type filter; null for all (and in queue mode). */
  issueType: HealthIssueType | null;
  queue: boolean;
  severity: HealthIssueSeverity | null;
  status: HealthIssueStatus | null;
  page: number;
  returnTo: string;
}

const oneOf = <T extends string>(value: string | null, allowed: readonly T[]): T | null =>
  value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : null;

export function readHealthAddress(search: string | URLSearchParams): HealthAddress {
  const params = typeof search === 'string' ? new URLSearchParams(search) : search;
  const type = params.get('issue_type');
  const rawPage = params.get('page') ?? '';
  const page = /^\d+$/.test(rawPage) ? Number.parseInt(rawPage, 10) : 1;
  return {
    issueType: oneOf(type, ISSUE_TYPES),
    queue: type === QUEUE_MODE,
    severity: oneOf(params.get('severity'), SEVERITIES),
    status: oneOf(params.get('status'), STATUSES),
    page: Number.isSafeInteger(page) && page > 0 ? page : 1,
    returnTo: safeReturnPath(params.get('returnTo'), '/library'),
  };
}

export type HealthUpdate = Partial<Record<'issue_type' | 'severity' | 'status' | 'page', QueryValue>>;

/** The query string after the updates: empty values, "all" and page 1 leave the address. */
export function writeHealthAddress(search: string | URLSearchParams, updates: HealthUpdate): string {
  const cleaned: Record<string, QueryValue> = {};
  for (const [name, value] of Object.entries(updates)) cleaned[name] = value === 'all' ? null : value;
  return updateSearch(search, cleaned, { page: 1 });
}

/** Pressing an issue card: filter by its type and open issues, or clear the type when it is pressed already. */
export function pressIssueCard(address: HealthAddress, type: HealthIssueType): HealthUpdate {
  if (!address.queue && address.issueType === type) return { issue_type: null, page: null };
  return { issue_type: type, status: 'open', page: null };
}

/** Pressing the source card: enter the queue or leave it; the status filter is cleared. */
export function pressSourceCard(address: HealthAddress): HealthUpdate {
  return { issue_type: address.queue ? null : QUEUE_MODE, status: null, page: null };
}

/** Cuts a long address for display: its first `max` characters and "…". */
export function shortUrl(url: string, max = 60): string {
  const chars = [...url];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : url;
}
