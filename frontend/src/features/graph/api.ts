import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, truthyParams, withQuery, type ApiRecord } from '../../api/endpointHelpers';

const GRAPH = 'Graph' as const;
const ENTITIES_LIST = { type: 'Entities' as const, id: 'LIST' };
const RELATIONS_LIST = { type: 'Relations' as const, id: 'LIST' };
const REFACTOR_PLAN = { type: 'Graph' as const, id: 'REFACTOR_PLAN' };
const QUALITY = { type: 'Graph' as const, id: 'QUALITY' };

export interface GraphParams {
  center?: string;
  anchor?: string;
  depth?: number;
  min_confidence?: number;
  min_quality?: number;
  include_rejected?: boolean;
  include_hidden?: boolean;
  scope_mode?: string;
  project_id?: string | null;
  project_ids?: string | string[] | null;
}

/** Query of the graph view: confidence and quality are sent also when 0, flags only when set. */
export function graphQuery(params: GraphParams = {}): string {
  const entries: [string, string][] = truthyParams({ center: params.center, anchor: params.anchor, depth: params.depth });
  for (const member of ['min_confidence', 'min_quality'] as const) {
    const value = params[member];
    if (typeof value === 'number' && Number.isFinite(value)) entries.push([member, String(value)]);
  }
  if (params.include_rejected) entries.push(['include_rejected', 'true']);
  if (params.include_hidden) entries.push(['include_hidden', 'true']);
  entries.push(
    ...truthyParams({ scope_mode: params.scope_mode, project_id: params.project_id, project_ids: params.project_ids }),
  );
  return withQuery('/graph', entries);
}

interface TimelineParams {
  limit?: number;
  offset?: number;
  event_types?: string[];
}

function timelineEntries({ limit, offset, event_types }: TimelineParams): [string, string][] {
  const entries: [string, string][] = [];
  if (typeof limit === 'number') entries.push(['limit', String(limit)]);
  if (typeof offset === 'number') entries.push(['offset', String(offset)]);
  if (event_types && event_types.length > 0) entries.push(['event_types', event_types.join(',')]);
  return entries;
}

export const graphApi = api.injectEndpoints({
  endpoints: (build) => ({
    getGraph: build.query<ApiRecord, GraphParams | void>({
      query: (params) => graphQuery(params ?? {}),
      providesTags: [GRAPH],
    }),
    getGlobalTimeline: build.query<ApiRecord, TimelineParams | void>({
      query: (params) => withQuery('/graph/timeline', timelineEntries(params ?? {})),
      providesTags: [GRAPH],
    }),
    discoverBridges: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/graph/bridges', method: 'POST', body }),
    }),
    promoteGraphAnchor: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/entities/${seg(id)}/graph-anchor`, method: 'POST' }),
      invalidatesTags: [GRAPH, 'Entity'],
    }),

    listEntities: build.query<ApiRecord, ApiRecord | void>({
      query: (params) => {
        const p = params ?? {};
        return withQuery(
          '/entities',
          truthyParams({
            limit: p.limit,
            offset: p.offset,
            entity_type: p.entity_type,
            search: p.search,
            doc_id: p.doc_id,
            scope_mode: p.scope_mode,
            project_id: p.project_id,
            project_ids: p.project_ids,
          }),
        );
      },
      providesTags: (result) => listTags('Entity', 'Entities', itemsOf(result), idField('entity_id')),
    }),
    getEntity: build.query<ApiRecord, string>({
      query: (id) => `/entities/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Entity', id }],
    }),
    updateEntity: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/entities/${seg(id)}`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    deleteEntity: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/entities/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    setEntityVisibility: build.mutation<ApiRecord, { id: string; hidden: boolean }>({
      query: ({ id, hidden }) => ({ url: `/entities/${seg(id)}/visibility`, method: 'PATCH', body: { hidden } }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    addAlias: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/entities/${seg(id)}/aliases`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST],
    }),
    getAliasSuggestions: build.query<ApiRecord, { id: string; limit?: number }>({
      query: ({ id, limit }) => withQuery(`/entities/${seg(id)}/alias-suggestions`, truthyParams({ limit })),
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }],
    }),
    mergeEntities: build.mutation<ApiRecord, { target_entity_id: string; source_entity_id: string } & ApiRecord>({
      query: (body) => ({ url: '/entities/merge', method: 'POST', body }),
      invalidatesTags: (_r, _e, { target_entity_id, source_entity_id }) => [
        { type: 'Entity', id: target_entity_id },
        { type: 'Entity', id: source_entity_id },
        ENTITIES_LIST,
        RELATIONS_LIST,
        GRAPH,
      ],
    }),
    getEntityRelations: build.query<ApiRecord, { id: string; min_confidence?: number; include_rejected?: boolean }>({
      query: ({ id, min_confidence, include_rejected }) => {
        const entries: [string, string][] = [];
        if (typeof min_confidence === 'number') entries.push(['min_confidence', String(min_confidence)]);
        if (include_rejected) entries.push(['include_rejected', 'true']);
        return withQuery(`/entities/${seg(id)}/relations`, entries);
      },
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, RELATIONS_LIST],
    }),
    getEntityTimeline: build.query<ApiRecord, { id: string } & TimelineParams>({
      query: ({ id, ...params }) => withQuery(`/entities/${seg(id)}/timeline`, timelineEntries(params)),
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }],
    }),

    getRelation: build.query<ApiRecord, string>({
      query: (id) => `/relations/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Relation', id }],
    }),
    updateRelationStatus: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/relations/${seg(id)}/status`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Relation', id }, RELATIONS_LIST, GRAPH],
    }),
    deleteRelation: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/relations/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'Relation', id }, RELATIONS_LIST, GRAPH],
    }),

    startRefactor: build.mutation<ApiRecord, ApiRecord | void>({
      query: (body) => ({ url: '/graph/refactor', method: 'POST', body: body ?? {} }),
    }),
    getLatestRefactorPlan: build.query<ApiRecord, void>({
      query: () => '/graph/refactor/latest',
      providesTags: [REFACTOR_PLAN],
    }),
    executeRefactorPlan: build.mutation<ApiRecord, { plan_id: string; approved_action_ids: string[] }>({
      query: ({ plan_id, approved_action_ids }) => ({
        url: `/graph/refactor/${seg(plan_id)}/execute`,
        method: 'POST',
        body: { approved_action_ids },
      }),
      invalidatesTags: [GRAPH, ENTITIES_LIST, RELATIONS_LIST, REFACTOR_PLAN, QUALITY],
    }),
    undoRefactorActions: build.mutation<ApiRecord, { plan_id: string; action_ids: string[] }>({
      query: ({ plan_id, action_ids }) => ({
        url: `/graph/refactor/${seg(plan_id)}/undo`,
        method: 'POST',
        body: { action_ids },
      }),
      invalidatesTags: [GRAPH, ENTITIES_LIST, RELATIONS_LIST, REFACTOR_PLAN, QUALITY],
    }),
    getQualityScore: build.query<ApiRecord, void>({
      query: () => '/graph/refactor/quality-score',
      providesTags: [QUALITY],
    }),
    getQualityTrend: build.query<ApiRecord, number | void>({
      query: (days) => `/graph/refactor/quality-trend?days=${days ?? 30}`,
      providesTags: [QUALITY],
    }),
    getIsolatedClusters: build.query<ApiRecord, void>({
      query: () => '/graph/refactor/clusters',
      providesTags: [{ type: 'Graph', id: 'CLUSTERS' }],
    }),
    getAutoApplyPreference: build.query<ApiRecord, void>({
      query: () => '/graph/refactor/auto-apply',
      providesTags: [{ type: 'Graph', id: 'AUTO_APPLY' }],
    }),
    setAutoApplyPreference: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/graph/refactor/auto-apply', method: 'PUT', body }),
      invalidatesTags: [{ type: 'Graph', id: 'AUTO_APPLY' }],
    }),
  }),
});

export const {
  useGetGraphQuery,
  useGetGlobalTimelineQuery,
  useDiscoverBridgesMutation,
  usePromoteGraphAnchorMutation,
  useListEntitiesQuery,
  useLazyListEntitiesQuery,
  useGetEntityQuery,
  useUpdateEntityMutation,
  useDeleteEntityMutation,
  useSetEntityVisibilityMutation,
  useAddAliasMutation,
  useGetAliasSuggestionsQuery,
  useMergeEntitiesMutation,
  useGetEntityRelationsQuery,
  useGetEntityTimelineQuery,
  useGetRelationQuery,
  useUpdateRelationStatusMutation,
  useDeleteRelationMutation,
  useStartRefactorMutation,
  useGetLatestRefactorPlanQuery,
  useExecuteRefactorPlanMutation,
  useUndoRefactorActionsMutation,
  useGetQualityScoreQuery,
  useGetQualityTrendQuery,
  useGetIsolatedClustersQuery,
  useGetAutoApplyPreferenceQuery,
  useSetAutoApplyPreferenceMutation,
} = graphApi;
