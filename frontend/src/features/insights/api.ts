import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, truthyParams, withQuery, type ApiRecord, type Params } from '../../api/endpointHelpers';

const insightTags = (id: string) => [
  { type: 'Insight' as const, id },
  { type: 'Insight' as const, id: 'LIST' },
];

export const insightsApi = api.injectEndpoints({
  endpoints: (build) => ({
    listInsights: build.query<ApiRecord, Params | void>({
      query: (params) => withQuery('/insights', truthyParams(params ?? undefined)),
      providesTags: (result) => listTags('Insight', 'Insight', itemsOf(result, 'insights'), idField('doc_id')),
    }),
    getInsight: build.query<ApiRecord, string>({
      query: (id) => `/insights/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Insight', id }],
    }),
    createInsight: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/insights', method: 'POST', body }),
      invalidatesTags: [{ type: 'Insight', id: 'LIST' }],
    }),
    updateInsight: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/insights/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id }) => insightTags(id),
    }),
    deleteInsight: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/insights/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => insightTags(id),
    }),
    promoteInsight: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/insights/${seg(id)}/promote`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => insightTags(id),
    }),
    dismissInsight: build.mutation<ApiRecord, { id: string; reason?: string }>({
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
