import { api } from '../../api/cache';
import { listTags, seg, truthyParams, withQuery } from '../../api/endpointHelpers';

export type OutputType = 'short' | 'standard' | 'deep';
export type OutputStatus = 'draft' | 'generating' | 'complete';

export interface OutlineItem {
  id: string;
  title: string;
  level: number;
  description: string | null;
}

/** A numbered source of a draft. */
export interface Citation {
  id: string;
  number?: number;
  doc_id: string;
  title: string;
  snippet: string;
  anchor_id: string | null;
  doc_version_id?: string;
  chunk_id?: string;
  doc_type?: string;
}

export interface OutputVersion {
  version_id: string;
  version_number: number;
  outline: OutlineItem[];
  body: string | null;
  citations: Citation[];
  model_id?: string;
  prompt_version?: string;
  /** The stored text as it is, not parsed. */
  metadata_json?: string;
  created_at: string;
}

export interface Output {
  output_id: string;
  /** The same id again. */
  doc_id: string;
  vault_id: string;
  source_session_id?: string;
  output_type: OutputType;
  title: string;
  goal: string | null;
  tags: string[];
  status: OutputStatus;
  /** The version with the highest number; null before the first. */
  latest_version: OutputVersion | null;
  created_at: string;
  updated_at: string;
}

/** The answer of every route that answers one output. */
export interface OutputResponse {
  output: Output;
}

export interface OutputList {
  outputs: Output[];
  total: number;
}

export interface OutputListParams {
  status?: string;
  output_type?: string;
  limit?: number;
  offset?: number;
  scope_mode?: string;
  project_id?: string | null;
  project_ids?: string | string[] | null;
}

export interface CreateOutputRequest {
  /** "short", "standard" or "deep"; memo, brief, article and report are read as their depth. */
  output_type: string;
  title: string;
  goal?: string | null;
  tags?: string[];
  project_id?: string | null;
  source_session_id?: string | null;
}

/** Absent and null members keep the stored value. */
export interface UpdateOutputRequest {
  title?: string | null;
  goal?: string | null;
  tags?: string[] | null;
  status?: string | null;
  /** The stored state the save builds on: each member it writes as last read; refused (409) when one differs from what is stored. */
  base?: Partial<Output>;
}

export interface CreateVersionRequest {
  outline?: OutlineItem[] | null;
  body?: string | null;
  citations?: Citation[] | null;
  metadata_json?: string | null;
  /** The number of the newest version the content builds on (0: none yet); refused (409) when a newer one is stored. */
  base_version_number?: number;
}

export interface VersionResponse {
  version: OutputVersion;
}

export interface VersionSummary {
  version_id: string;
  version_number: number;
  created_at: string;
}

export interface VersionList {
  /** Newest first. */
  versions: VersionSummary[];
}

export interface RetrieveEvidenceRequest {
  /** Searched instead of the output's title and goal. */
  query?: string | null;
  limit?: number | null;
}

export interface EvidenceItem {
  doc_id: string;
  doc_type: string;
  title: string;
  snippet: string;
  score: number;
  /** Which search found it. */
  source: string;
  anchor_id: string | null;
  doc_version_id?: string;
  chunk_id?: string;
}

export interface RetrieveEvidenceResponse {
  evidence: EvidenceItem[];
  has_sufficient_evidence: boolean;
  warning: string | null;
}

/** The answer of a stop of the output's running generation. */
export interface StopGenerationResponse {
  output_id: string;
  /** A generation was stopped: nothing of it is stored. False when none ran (or it had stored its version). */
  stopped: boolean;
  status: OutputStatus;
}

export interface SuggestionSourceRef {
  label: string;
  ref_id: string;
  /** "session" or "entity". */
  ref_type: string;
}

export interface WritingSuggestion {
  description: string;
  id: string;
  score: number;
  source_refs: SuggestionSourceRef[];
  suggested_goal: string;
  suggested_tags: string[];
  suggested_type: OutputType;
  suggestion_type: 'unexplored_session' | 'knowledge_gap' | 'connection';
  title: string;
}

export interface SuggestionsResponse {
  suggestions: WritingSuggestion[];
}

const LIST_MEMBERS = ['status', 'output_type', 'limit', 'offset', 'scope_mode', 'project_id', 'project_ids'] as const;

const outputTags = (id: string) => [
  { type: 'Output' as const, id },
  { type: 'Outputs' as const, id: 'LIST' },
];

export const outputsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getOutputs: build.query<OutputList, OutputListParams | void>({
      query: (params) => {
        const picked = Object.fromEntries(LIST_MEMBERS.map((member) => [member, params?.[member]]));
        return withQuery('/outputs', truthyParams(picked));
      },
      providesTags: (result) => listTags('Output', 'Outputs', result?.outputs, (output) => output.output_id),
    }),
    getOutput: build.query<OutputResponse, string>({
      query: (id) => `/outputs/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Output', id }],
    }),
    createOutput: build.mutation<OutputResponse, CreateOutputRequest>({
      query: (body) => ({ url: '/outputs', method: 'POST', body }),
      invalidatesTags: (_r, _e, body) => [
        { type: 'Outputs', id: 'LIST' },
        { type: 'Outputs', id: 'SUGGESTIONS' },
        ...(typeof body.project_id === 'string' && body.project_id
          ? [{ type: 'ProjectOverview' as const, id: body.project_id }]
          : []),
      ],
    }),
    updateOutput: build.mutation<OutputResponse, { id: string } & UpdateOutputRequest>({
      query: ({ id, ...body }) => ({ url: `/outputs/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id }) => outputTags(id),
    }),
    createVersion: build.mutation<VersionResponse, { id: string } & CreateVersionRequest>({
      query: ({ id, ...body }) => ({ url: `/outputs/${seg(id)}/versions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => outputTags(id),
    }),
    getVersions: build.query<VersionList, string>({
      query: (id) => `/outputs/${seg(id)}/versions`,
      providesTags: (_r, _e, id) => [{ type: 'Output', id }],
    }),
    getVersion: build.query<VersionResponse, { output_id: string; version_id: string }>({
      query: ({ output_id, version_id }) => `/outputs/${seg(output_id)}/versions/${seg(version_id)}`,
    }),
    retrieveEvidence: build.mutation<RetrieveEvidenceResponse, { id: string; body?: RetrieveEvidenceRequest }>({
      query: ({ id, body }) => ({ url: `/outputs/${seg(id)}/retrieve-evidence`, method: 'POST', body: body ?? {} }),
    }),
    stopGeneration: build.mutation<StopGenerationResponse, string>({
      query: (id) => ({ url: `/outputs/${seg(id)}/stop-generation`, method: 'POST', body: {} }),
      invalidatesTags: (_r, _e, id) => outputTags(id),
    }),
    getSuggestions: build.query<SuggestionsResponse, void>({
      query: () => '/outputs/suggestions',
      providesTags: [{ type: 'Outputs', id: 'SUGGESTIONS' }],
    }),
  }),
});

export const {
  useGetOutputsQuery,
  useGetOutputQuery,
  useLazyGetOutputQuery,
  useCreateOutputMutation,
  useUpdateOutputMutation,
  useCreateVersionMutation,
  useGetVersionsQuery,
  useLazyGetVersionsQuery,
  useGetVersionQuery,
  useLazyGetVersionQuery,
  useRetrieveEvidenceMutation,
  useStopGenerationMutation,
  useGetSuggestionsQuery,
} = outputsApi;
