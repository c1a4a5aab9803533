import { api } from '../../api/cache';
import { listTags, seg, truthyParams, withQuery } from '../../api/endpointHelpers';

const SUMMARY = { type: 'KnowledgeHealth' as const, id: 'SUMMARY' };
const ISSUES_LIST = { type: 'KnowledgeHealth' as const, id: 'LIST' };

export type HealthIssueType = 'memory_drift' | 'stale_artifact' | 'review_pending' | 'reprocess_candidate';
export type HealthIssueSeverity = 'high' | 'medium' | 'low';
export type HealthIssueStatus = 'open' | 'resolved' | 'dismissed';

/** Something in the vault that needs attention; computed on every read, never stored. */
export interface HealthIssue {
  /** Stable for the item it is about, so that a dismissal sticks. */
  issue_id: string;
  issue_type: HealthIssueType;
  severity: HealthIssueSeverity;
  status: HealthIssueStatus;
  source_doc_id: string | null;
  source_doc_type: string | null;
  title: string;
  detail: string;
  remediation_action: string | null;
  /** "insight" or "source". */
  remediation_target: string | null;
  created_at: string;
}

export interface HealthIssueList {
  items: HealthIssue[];
  total: number;
  limit: number;
  offset: number;
}

/** Open issues by type. */
export interface HealthSummary {
  drift: number;
  stale: number;
  review_pending: number;
  reprocess_candidate: number;
}

export interface DismissedIssue {
  issue_id: string;
  status: 'dismissed';
}

export interface HealthIssueParams {
  issue_type?: string;
  severity?: string;
  status?: string;
  page?: number;
  pageSize?: number;
}

/** Page and page size to limit and offset; pages below 1 count as 1, sizes default to 20. */
export function healthIssuesQuery({ issue_type, severity, status, page, pageSize }: HealthIssueParams = {}): string {
  const size = Math.max(1, Math.floor(pageSize ?? 20) || 20);
  const current = Math.max(1, Math.floor(page ?? 1) || 1);
  const entries = truthyParams({ issue_type, severity, status });
  entries.push(['limit', String(size)], ['offset', String((current - 1) * size)]);
  return withQuery('/knowledge-health/issues', entries);
}

export const healthApi = api.injectEndpoints({
  endpoints: (build) => ({
    getHealthSummary: build.query<HealthSummary, void>({
      query: () => '/knowledge-health/summary',
      providesTags: [SUMMARY],
    }),
    listHealthIssues: build.query<HealthIssueList, HealthIssueParams | void>({
      query: (params) => healthIssuesQuery(params ?? {}),
      providesTags: (result) => listTags('KnowledgeHealth', 'KnowledgeHealth', result?.items, (issue) => issue.issue_id),
    }),
    dismissIssue: build.mutation<DismissedIssue, string>({
      query: (id) => ({ url: `/knowledge-health/issues/${seg(id)}/dismiss`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'KnowledgeHealth', id }, ISSUES_LIST, SUMMARY],
    }),
  }),
});

export const { useGetHealthSummaryQuery, useListHealthIssuesQuery, useDismissIssueMutation } = healthApi;
