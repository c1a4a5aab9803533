import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, truthyParams, withQuery, type ApiRecord } from '../../api/endpointHelpers';

export interface OutputListParams {
  status?: string;
  output_type?: string;
  limit?: number;
  offset?: number;
  scope_mode?: string;
  project_id?: string | null;
  project_ids?: string | string[] | null;
}

const LIST_MEMBERS = ['status', 'output_type', 'limit', 'offset', 'scope_mode', 'project_id', 'project_ids'] as const;

const outputTags = (id: string) => [
  { type: 'Output' as const, id },
  { type: 'Outputs' as const, id: 'LIST' },
];

export const outputsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getOutputs: build.query<ApiRecord, OutputListParams | void>({
      query: (params) => {
        const picked: Record<string, unknown> = {};
        for (const member of LIST_MEMBERS) picked[member] = params?.[member];
        return withQuery('/outputs', truthyParams(picked));
      },
      providesTags: (result) => listTags('Output', 'Outputs', itemsOf(result, 'outputs'), idField('output_id')),
    }),
    getOutput: build.query<ApiRecord, string>({
      query: (id) => `/outputs/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Output', id }],
    }),
    createOutput: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/outputs', method: 'POST', body }),
      invalidatesTags: (_r, _e, body) => [
        { type: 'Outputs', id: 'LIST' },
        { type: 'Outputs', id: 'SUGGESTIONS' },
        ...(typeof body.project_id === 'string' && body.project_id
          ? [{ type: 'ProjectOverview' as const, id: body.project_id }]
          : []),
      ],
    }),
    updateOutput: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/outputs/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id }) => outputTags(id),
    }),
    createVersion: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/outputs/${seg(id)}/versions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => outputTags(id),
    }),
    getVersions: build.query<ApiRecord, string>({
      query: (id) => `/outputs/${seg(id)}/versions`,
      providesTags: (_r, _e, id) => [{ type: 'Output', id }],
    }),
    getVersion: build.query<ApiRecord, { output_id: string; version_id: string }>({
      query: ({ output_id, version_id }) => `/outputs/${seg(output_id)}/versions/${seg(version_id)}`,
    }),
    retrieveEvidence: build.mutation<ApiRecord, { id: string; body?: ApiRecord }>({
      query: ({ id, body }) => ({ url: `/outputs/${seg(id)}/retrieve-evidence`, method: 'POST', body: body ?? {} }),
    }),
    getSuggestions: build.query<ApiRecord, void>({
      query: () => '/outputs/suggestions',
      providesTags: [{ type: 'Outputs', id: 'SUGGESTIONS' }],
    }),
  }),
});

export const {
  useGetOutputsQuery,
  useGetOutputQuery,
  useCreateOutputMutation,
  useUpdateOutputMutation,
  useCreateVersionMutation,
  useGetVersionsQuery,
  useGetVersionQuery,
  useLazyGetVersionQuery,
  useRetrieveEvidenceMutation,
  useGetSuggestionsQuery,
} = outputsApi;
