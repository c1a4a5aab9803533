import { api } from '../../api/cache';
import type { ApiRecord, ScopeParams } from '../../api/endpointHelpers';

export interface SearchCard {
  card_id?: string;
  doc_id: string;
  doc_type?: string | null;
  title?: string | null;
  note_type?: string | null;
  session_id?: string | null;
  decision_id?: string | null;
  [member: string]: unknown;
}

export interface SearchResult {
  cards: SearchCard[];
  [member: string]: unknown;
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
  filters?: ApiRecord;
  mode?: string;
  skip_query_rewrite?: boolean;
}

export interface AnswerRequest extends ScopeParams {
  query: string;
  limit?: number;
  filters?: ApiRecord;
  mode?: string;
  include_memory?: boolean;
  include_personal_memory?: boolean;
}

/** The caller's filters with the scope added; a comma-separated id text becomes a list. */
export function scopedFilters(filters: ApiRecord | undefined, scope: ScopeParams): ApiRecord {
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
    answerSearch: build.mutation<ApiRecord, AnswerRequest>({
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
