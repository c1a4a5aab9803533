import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, truthyParams, withQuery, type ApiRecord } from '../../api/endpointHelpers';

const SUMMARY = { type: 'KnowledgeHealth' as const, id: 'SUMMARY' };
const ISSUES_LIST = { type: 'KnowledgeHealth' as const, id: 'LIST' };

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
    getHealthSummary: build.query<ApiRecord, void>({
      query: () => '/knowledge-health/summary',
      providesTags: [SUMMARY],
    }),
    listHealthIssues: build.query<ApiRecord, HealthIssueParams | void>({
      query: (params) => healthIssuesQuery(params ?? {}),
      providesTags: (result) => listTags('KnowledgeHealth', 'KnowledgeHealth', itemsOf(result), idField('issue_id')),
    }),
    dismissIssue: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/knowledge-health/issues/${seg(id)}/dismiss`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'KnowledgeHealth', id }, ISSUES_LIST, SUMMARY],
    }),
  }),
});

export const { useGetHealthSummaryQuery, useListHealthIssuesQuery, useDismissIssueMutation } = healthApi;
