import { api } from '../../api/cache';
import { listTags, seg, truthyParams, withQuery, type PageParams, type ScopeParams } from '../../api/endpointHelpers';
import type { JsonValue } from '../../api/records';

export type EntityType = 'person' | 'organization' | 'concept' | 'place' | 'event' | 'work' | 'technology' | 'other';
export type RelationStatus = 'inferred' | 'accepted' | 'edited' | 'rejected';

/** The answer of the graph's write routes; `revision` only where the route reports the new one. */
export interface MutationResponse {
  success: boolean;
  revision?: number;
}

export interface GraphViewNode {
  entity_id: string;
  canonical_name: string;
  entity_type: EntityType;
  ds_kind: string;
  language_code: string;
  mention_count: number;
  is_hidden: boolean;
  is_graph_anchor: boolean;
  /** 0 for the centre, n when first reached at hop n, null for an entity that only ends an edge. */
  hop_distance: number | null;
  /** Kinds of the documents that mention the entity. */
  origin_types: string[];
}

/** Relations between two entities merged per relation type. */
export interface GraphViewEdge {
  relation_id: string;
  from_entity_id: string;
  to_entity_id: string;
  relation_type: string;
  status: RelationStatus;
  confidence: number | null;
  evidence_count: number;
  merged_relation_count: number;
  created_at: string;
  /** 0 to 1. */
  quality_score: number;
  origin_types: string[];
}

export interface GraphView {
  nodes: GraphViewNode[];
  edges: GraphViewEdge[];
}

export interface TimelineEvent {
  event_type: 'mention' | 'relation' | 'memory' | 'decision' | 'session';
  timestamp: string;
  title: string;
  description: string | null;
  doc_id: string | null;
  doc_type: string | null;
  entity_id_other: string | null;
  relation_type: string | null;
  /** Set on the vault's timeline; left out on an entity's own. */
  entity_id?: string;
}

export interface TimelineResponse {
  events: TimelineEvent[];
  total: number;
  limit: number;
  offset: number;
}

export interface BridgesRequest {
  entity_id_a: string;
  entity_id_b: string;
  /** 3 when left out, at most 4. */
  max_depth?: number | null;
}

export interface BridgeHop {
  entity_id: string;
  canonical_name: string;
  entity_type: string;
  /** How this hop was reached from the previous one; null on the first. */
  relation_type: string | null;
  relation_direction: 'forward' | 'backward' | null;
}

export interface BridgePath {
  hops: BridgeHop[];
  total_confidence: number;
  length: number;
}

export interface BridgesResponse {
  /** The shortest path, or none. */
  paths: BridgePath[];
  entity_a: BridgeHop;
  entity_b: BridgeHop;
  /** A bound (500 entities, 50 relations per entity) cut the search short: "no path" may mean "none found". */
  search_truncated: boolean;
}

export interface EntityListParams extends PageParams, ScopeParams {
  entity_type?: string;
  search?: string;
  /** Only the entities mentioned in this document. */
  doc_id?: string;
}

export interface EntityListItem {
  entity_id: string;
  canonical_name: string;
  entity_type: EntityType;
  aliases: string[];
  mention_count: number;
  created_at: string;
}

export interface EntityList {
  items: EntityListItem[];
  total: number;
  limit: number;
  offset: number;
}

export interface EntityAlias {
  alias_id: string;
  alias_text: string;
  language_code: string;
  is_verified: boolean;
}

export interface EntityMention {
  mention_id: string;
  doc_id: string;
  doc_type: string;
  doc_version_id: string | null;
  anchor_id: string | null;
  doc_title: string | null;
  quote_snippet: string | null;
}

export interface EntityDetail {
  entity_id: string;
  canonical_name: string;
  entity_type: EntityType;
  vault_id: string;
  aliases: EntityAlias[];
  /** The newest 200. */
  mentions: EntityMention[];
  mention_count: number;
  created_at: string;
  /** Raised by each rename or retype: a rename names the one it builds on (`expected_revision`). */
  revision: number;
}

export interface UpdateEntityRequest {
  canonical_name?: string | null;
  entity_type?: EntityType | null;
  /**
   * The revision the update builds on: refused (409, with the entity as stored now as `current`)
   * when the stored revision differs.
   */
  expected_revision?: number | null;
}

export interface AddAliasRequest {
  alias: string;
  /** "en" when left out. */
  language_code?: string | null;
  is_verified?: boolean | null;
}

export interface CreatedAlias {
  alias_id: string;
}

export interface AliasSuggestion {
  alias: string;
  language_code: string;
  /** Cosine similarity to the entity's name, when an embedding was available. */
  similarity?: number;
  rationale?: string;
}

export interface AliasSuggestions {
  suggestions: AliasSuggestion[];
}

export interface MergeEntitiesRequest {
  /** The entity that stays. */
  target_entity_id: string;
  /** The entity that disappears into it. */
  source_entity_id: string;
}

export interface EntitySummary {
  entity_id: string;
  canonical_name: string;
  entity_type: EntityType;
}

export interface RelationEvidenceSample {
  relation_evidence_id: string;
  anchor_id: string;
  doc_id: string;
  doc_type: string;
  doc_title: string | null;
  quote: string | null;
}

export interface RelationListItem {
  relation_id: string;
  from_entity: EntitySummary;
  relation_type: string;
  to_entity: EntitySummary;
  status: RelationStatus;
  confidence: number | null;
  evidence_count: number;
  /** Up to five, newest first. */
  evidence_samples: RelationEvidenceSample[];
  created_at: string;
}

export interface UpdateRelationStatusRequest {
  status: RelationStatus;
  expected_revision?: number | null;
}

export type RefactorActionType =
  | 'merge'
  | 'reject_relation'
  | 'hide_entity'
  | 'delete_entity'
  | 'remove_duplicate_relation'
  | 'suggest_relation'
  | 'normalize_relation_type';

export interface RefactorAction {
  action_id: string;
  action_type: RefactorActionType;
  verdict: string;
  reason: string;
  confidence: number | null;
  /** The action's parameters; their members depend on the action type. */
  details: JsonValue;
}

/** A cleanup plan as it was stored; `status` is the status it was written with. */
export interface RefactorPlan {
  plan_id: string;
  vault_id: string;
  job_id: string;
  status: string;
  actions: RefactorAction[];
  summary: string;
  snapshot_hash: string;
  model_id: string | null;
  prompt_version: string;
  action_count: number;
  auto_applied_count: number;
  auto_apply_plan_id: string | null;
  auto_applied_action_ids: string[];
  created_at: string;
  expires_at: string;
}

export interface RefactorActionResult {
  action_id: string;
  status: 'success' | 'skipped' | 'failed';
  message: string;
}

/** The outcome of executing or undoing actions of a plan. */
export interface RefactorExecutionResult {
  plan_id: string;
  total: number;
  succeeded: number;
  skipped: number;
  failed: number;
  results: RefactorActionResult[];
}

export interface QueuedJob {
  job_id: string;
}

export interface GraphQualityBreakdown {
  connection_density: number;
  evidence_coverage: number;
  duplicate_ratio: number;
  orphan_ratio: number;
  confidence_distribution: number;
  total_entities: number;
  total_relations: number;
}

export interface GraphQuality {
  /** 0 to 100. */
  score: number;
  breakdown: GraphQualityBreakdown;
}

export interface QualityTrendPoint {
  created_at: string;
  score: number;
}

/** Entities connected among themselves but not to the main body of the graph. */
export interface EntityCluster {
  entity_ids: string[];
  entity_names: string[];
  /** Entities of the main body that share a document with a member. */
  shared_mention_entity_ids: string[];
}

export interface AutoApplyPreference {
  enabled: boolean;
}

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

export interface TimelineParams {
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
    getGraph: build.query<GraphView, GraphParams | void>({
      query: (params) => graphQuery(params ?? {}),
      providesTags: [GRAPH],
    }),
    getGlobalTimeline: build.query<TimelineResponse, TimelineParams | void>({
      query: (params) => withQuery('/graph/timeline', timelineEntries(params ?? {})),
      providesTags: [GRAPH],
    }),
    discoverBridges: build.mutation<BridgesResponse, BridgesRequest>({
      query: (body) => ({ url: '/graph/bridges', method: 'POST', body }),
    }),
    promoteGraphAnchor: build.mutation<MutationResponse, string>({
      query: (id) => ({ url: `/entities/${seg(id)}/graph-anchor`, method: 'POST' }),
      invalidatesTags: [GRAPH, 'Entity'],
    }),

    listEntities: build.query<EntityList, EntityListParams | void>({
      query: (params) => {
        const p: EntityListParams = params ?? {};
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
      providesTags: (result) => listTags('Entity', 'Entities', result?.items, (entity) => entity.entity_id),
    }),
    getEntity: build.query<EntityDetail, string>({
      query: (id) => `/entities/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Entity', id }],
    }),
    updateEntity: build.mutation<MutationResponse, { id: string } & UpdateEntityRequest>({
      query: ({ id, ...body }) => ({ url: `/entities/${seg(id)}`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    deleteEntity: build.mutation<MutationResponse | null, string>({
      query: (id) => ({ url: `/entities/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    setEntityVisibility: build.mutation<MutationResponse, { id: string; hidden: boolean }>({
      query: ({ id, hidden }) => ({ url: `/entities/${seg(id)}/visibility`, method: 'PATCH', body: { hidden } }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST, GRAPH],
    }),
    addAlias: build.mutation<CreatedAlias, { id: string } & AddAliasRequest>({
      query: ({ id, ...body }) => ({ url: `/entities/${seg(id)}/aliases`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, ENTITIES_LIST],
    }),
    getAliasSuggestions: build.query<AliasSuggestions, { id: string; limit?: number }>({
      query: ({ id, limit }) => withQuery(`/entities/${seg(id)}/alias-suggestions`, truthyParams({ limit })),
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }],
    }),
    mergeEntities: build.mutation<MutationResponse, MergeEntitiesRequest>({
      query: (body) => ({ url: '/entities/merge', method: 'POST', body }),
      invalidatesTags: (_r, _e, { target_entity_id, source_entity_id }) => [
        { type: 'Entity', id: target_entity_id },
        { type: 'Entity', id: source_entity_id },
        ENTITIES_LIST,
        RELATIONS_LIST,
        GRAPH,
      ],
    }),
    getEntityRelations: build.query<RelationListItem[], { id: string; min_confidence?: number; include_rejected?: boolean }>({
      query: ({ id, min_confidence, include_rejected }) => {
        const entries: [string, string][] = [];
        if (typeof min_confidence === 'number') entries.push(['min_confidence', String(min_confidence)]);
        if (include_rejected) entries.push(['include_rejected', 'true']);
        return withQuery(`/entities/${seg(id)}/relations`, entries);
      },
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }, RELATIONS_LIST],
    }),
    getEntityTimeline: build.query<TimelineResponse, { id: string } & TimelineParams>({
      query: ({ id, ...params }) => withQuery(`/entities/${seg(id)}/timeline`, timelineEntries(params)),
      providesTags: (_r, _e, { id }) => [{ type: 'Entity', id }],
    }),

    getRelation: build.query<RelationListItem, string>({
      query: (id) => `/relations/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Relation', id }],
    }),
    updateRelationStatus: build.mutation<MutationResponse, { id: string } & UpdateRelationStatusRequest>({
      query: ({ id, ...body }) => ({ url: `/relations/${seg(id)}/status`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Relation', id }, RELATIONS_LIST, GRAPH],
    }),
    deleteRelation: build.mutation<MutationResponse | null, string>({
      query: (id) => ({ url: `/relations/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'Relation', id }, RELATIONS_LIST, GRAPH],
    }),

    startRefactor: build.mutation<QueuedJob, void>({
      query: () => ({ url: '/graph/refactor', method: 'POST', body: {} }),
    }),
    getLatestRefactorPlan: build.query<RefactorPlan, void>({
      query: () => '/graph/refactor/latest',
      providesTags: [REFACTOR_PLAN],
    }),
    executeRefactorPlan: build.mutation<RefactorExecutionResult, { plan_id: string; approved_action_ids: string[] }>({
      query: ({ plan_id, approved_action_ids }) => ({
        url: `/graph/refactor/${seg(plan_id)}/execute`,
        method: 'POST',
        body: { approved_action_ids },
      }),
      invalidatesTags: [GRAPH, ENTITIES_LIST, RELATIONS_LIST, REFACTOR_PLAN, QUALITY],
    }),
    undoRefactorActions: build.mutation<RefactorExecutionResult, { plan_id: string; action_ids: string[] }>({
      query: ({ plan_id, action_ids }) => ({
        url: `/graph/refactor/${seg(plan_id)}/undo`,
        method: 'POST',
        body: { action_ids },
      }),
      invalidatesTags: [GRAPH, ENTITIES_LIST, RELATIONS_LIST, REFACTOR_PLAN, QUALITY],
    }),
    getQualityScore: build.query<GraphQuality, void>({
      query: () => '/graph/refactor/quality-score',
      providesTags: [QUALITY],
    }),
    getQualityTrend: build.query<QualityTrendPoint[], number | void>({
      query: (days) => `/graph/refactor/quality-trend?days=${days ?? 30}`,
      providesTags: [QUALITY],
    }),
    getIsolatedClusters: build.query<EntityCluster[], void>({
      query: () => '/graph/refactor/clusters',
      providesTags: [{ type: 'Graph', id: 'CLUSTERS' }],
    }),
    getAutoApplyPreference: build.query<AutoApplyPreference, void>({
      query: () => '/graph/refactor/auto-apply',
      providesTags: [{ type: 'Graph', id: 'AUTO_APPLY' }],
    }),
    setAutoApplyPreference: build.mutation<AutoApplyPreference, AutoApplyPreference>({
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
  useLazyGetLatestRefactorPlanQuery,
  useExecuteRefactorPlanMutation,
  useUndoRefactorActionsMutation,
  useGetQualityScoreQuery,
  useGetQualityTrendQuery,
  useGetIsolatedClustersQuery,
  useGetAutoApplyPreferenceQuery,
  useSetAutoApplyPreferenceMutation,
} = graphApi;
