import { api } from '../../api/cache';
import type { ScopeParams } from '../../api/endpointHelpers';
import type { CardsResponse, ContextCard } from '../../api/records';

export type SearchCard = ContextCard;
export type SearchResult = CardsResponse;

/** Filters of a search or an answer; dates are "YYYY-MM-DD" or RFC 3339 texts. */
export interface SearchFilters {
  doc_types?: string[] | null;
  language_codes?: string[] | null;
  date_from?: string | null;
  date_to?: string | null;
  tags?: string[] | null;
  source_type?: string | null;
  exclude_source_type?: string | null;
  project_id?: string | null;
  scope_mode?: string | null;
  project_ids?: string[] | null;
  verified_only?: boolean;
}

export interface SearchRequest extends ScopeParams {
  query: string;
  session_id?: string;
  session_mode?: string;
  pinned_doc_ids?: string[];
  excluded_doc_ids?: string[];
  limit?: number;
  include_memory?: boolean;
  include_personal_memory?: boolean;
  filters?: SearchFilters;
  mode?: string;
  skip_query_rewrite?: boolean;
}

export interface AnswerRequest extends ScopeParams {
  query: string;
  limit?: number;
  filters?: SearchFilters;
  mode?: string;
  skip_query_rewrite?: boolean;
  include_memory?: boolean;
  include_personal_memory?: boolean;
}

export interface AnswerCitation {
  doc_id: string;
  doc_type: string;
  title: string;
  score: number;
}

/** A grounded answer; `used_fallback` marks the fixed text given when no usable answer came back. */
export interface AnswerResponse {
  answer: string;
  citations: AnswerCitation[];
  query_id: string;
  /** "high", "medium" or "low" when the model said. */
  confidence?: string;
  model?: string;
  used_fallback: boolean;
}

/** The caller's filters with the scope added; a comma-separated id text becomes a list. */
export function scopedFilters(filters: SearchFilters | undefined, scope: ScopeParams): SearchFilters {
  const projectIds =
    typeof scope.project_ids === 'string'
      ? scope.project_ids.split(',').map((id) => id.trim()).filter(Boolean)
      : (scope.project_ids ?? undefined);
  return {
    ...(filters ?? {}),
    ...(scope.scope_mode !== undefined ? { scope_mode: scope.scope_mode } : {}),
    ...(scope.project_id !== undefined ? { project_id: scope.project_id } : {}),
    ...(projectIds !== undefined ? { project_ids: projectIds } : {}),
  };
}

export const retrievalApi = api.injectEndpoints({
  endpoints: (build) => ({
    search: build.mutation<SearchResult, SearchRequest>({
      query: ({ scope_mode, project_id, project_ids, filters, limit, mode, ...rest }) => ({
        url: '/retrieval/search',
        method: 'POST',
        body: {
          ...rest,
          limit: limit ?? 30,
          mode: mode ?? 'default',
          filters: scopedFilters(filters, { scope_mode, project_id, project_ids }),
        },
      }),
    }),
    answerSearch: build.mutation<AnswerResponse, AnswerRequest>({
      query: ({ scope_mode, project_id, project_ids, filters, limit, mode, ...rest }) => ({
        url: '/retrieval/answer',
        method: 'POST',
        body: {
          ...rest,
          limit: limit ?? 8,
          mode: mode ?? 'default',
          filters: scopedFilters(filters, { scope_mode, project_id, project_ids }),
        },
      }),
    }),
  }),
});

export const { useSearchMutation, useAnswerSearchMutation } = retrievalApi;
