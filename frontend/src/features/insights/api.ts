import { api, invalidateCache } from '../../api/cache';
import { deleteDetached } from '../../api/detached';
import { listTags, seg, truthyParams, withQuery, type PageParams, type ScopeParams } from '../../api/endpointHelpers';
import type { Insight, InsightStatus, SuccessResponse } from '../../api/records';

export type { Insight, InsightOrigin, InsightStatus } from '../../api/records';

export interface InsightList {
  insights: Insight[];
  /** Matching insights, whatever the page. */
  total: number;
}

export interface InsightListParams extends PageParams, ScopeParams {
  status?: string;
  origin?: string;
  /** Matched against title and body. */
  search?: string;
}

export interface CreateInsightRequest {
  title: string;
  body?: string | null;
  tags?: string[] | null;
  /** "active" when left out. */
  status?: InsightStatus | null;
  /** "manual", "session" or "system"; "manual" when left out. */
  origin?: string | null;
  source_session_ids?: string[] | null;
  source_doc_ids?: string[] | null;
  evidence_snippets?: string[] | null;
  project_id?: string | null;
}

/** Absent and null members keep the stored value. */
export interface UpdateInsightRequest {
  title?: string | null;
  body?: string | null;
  tags?: string[] | null;
  status?: InsightStatus | null;
  source_session_ids?: string[] | null;
  source_doc_ids?: string[] | null;
  /** The stored state the save builds on: each member it writes as last read; refused (409) when one differs from what is stored. */
  base?: Partial<Insight>;
}

const insightTags = (id: string) => [
  { type: 'Insight' as const, id },
  { type: 'Insight' as const, id: 'LIST' },
];

// A project's overview counts its insights: a created one changes its project's,
// a deleted one whichever project held it.
const ANY_PROJECT_OVERVIEW = { type: 'ProjectOverview' as const, id: 'LIST' };

export const insightsApi = api.injectEndpoints({
  endpoints: (build) => ({
    listInsights: build.query<InsightList, InsightListParams | void>({
      query: (params) => withQuery('/insights', truthyParams(params ?? undefined)),
      providesTags: (result) => listTags('Insight', 'Insight', result?.insights, (insight) => insight.doc_id),
    }),
    getInsight: build.query<Insight, string>({
      query: (id) => `/insights/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Insight', id }],
    }),
    createInsight: build.mutation<Insight, CreateInsightRequest>({
      query: (body) => ({ url: '/insights', method: 'POST', body }),
      invalidatesTags: (_r, _e, body) => [
        { type: 'Insight', id: 'LIST' },
        ...(body.project_id ? [{ type: 'ProjectOverview' as const, id: body.project_id }] : []),
      ],
    }),
    updateInsight: build.mutation<Insight, { id: string } & UpdateInsightRequest>({
      query: ({ id, ...body }) => ({ url: `/insights/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id }) => insightTags(id),
    }),
    deleteInsight: build.mutation<SuccessResponse | null, string>({
      query: (id) => ({ url: `/insights/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [...insightTags(id), ANY_PROJECT_OVERVIEW],
    }),
    promoteInsight: build.mutation<Insight, string>({
      query: (id) => ({ url: `/insights/${seg(id)}/promote`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => insightTags(id),
    }),
    dismissInsight: build.mutation<Insight, { id: string; reason?: string }>({
      query: ({ id, reason }) => ({ url: `/insights/${seg(id)}/dismiss`, method: 'POST', body: { reason } }),
      invalidatesTags: (_r, _e, { id }) => insightTags(id),
    }),
  }),
});

export const {
  useListInsightsQuery,
  useGetInsightQuery,
  useCreateInsightMutation,
  useUpdateInsightMutation,
  useDeleteInsightMutation,
  usePromoteInsightMutation,
  useDismissInsightMutation,
} = insightsApi;

/** Deletes an insight with a request that survives the page being closed or reloaded. Reports nothing. */
export async function deleteInsightDetached(id: string): Promise<void> {
  if (await deleteDetached(`/insights/${seg(id)}`)) {
    invalidateCache([...insightTags(id), ANY_PROJECT_OVERVIEW]);
  }
}
