import { api, invalidateCache } from '../../api/cache';
import { deleteDetached } from '../../api/detached';
import { givenParams, listTags, seg, withQuery, type PageParams, type ScopeParams } from '../../api/endpointHelpers';
import type { SuccessResponse } from '../../api/records';

export type SourceType = 'web' | 'file' | 'audio' | 'video' | 'image';

/** One background job of a source, as the job table holds it. */
export interface PipelineStep {
  job_id: string;
  job_type: string;
  /** "pending", "running", "completed", "failed" or "cancelled". */
  status: string;
  error_message: string | null;
  retry_count: number;
  max_retries: number;
  /** Milliseconds since the epoch before which the job is not started. */
  not_before_ts: number | null;
}

/** Where a source stands in its processing, derived from its jobs on every read. */
export interface SourcePipeline {
  state: 'ready' | 'processing' | 'attention';
  /** The job type of the step the source is at. */
  stage: string | null;
  completed_steps: number;
  total_steps: number;
  eta_ms: number | null;
  steps: PipelineStep[];
}

export interface SourceItem {
  doc_id: string;
  source_type: SourceType;
  url: string | null;
  file_name: string | null;
  mime_type: string | null;
  file_size_bytes: number | null;
  title: string | null;
  description: string | null;
  /** The newest extracted text, else the description; cut to 5000 characters in lists. */
  content_preview: string | null;
  extraction_status: string | null;
  extraction_error: string | null;
  language_code: string | null;
  pipeline: SourcePipeline;
  project_id: string | null;
  created_at: string;
  /** Left out by the backend today; the library falls back to the creation time. */
  updated_at?: string | null;
}

export interface SourceList {
  items: SourceItem[];
  /** Matching sources, whatever the page. */
  total: number;
}

export interface SourceListParams extends PageParams, ScopeParams {
  /** "web", "file", "audio", "video" or "pdfs". */
  type?: string;
  search?: string;
}

export interface IngestUrlResult {
  source_id: string;
  title: string | null;
  description: string | null;
  extraction_status: string;
  extraction_error: string | null;
  /** The first job queued; null when the address was already a source or nothing could be read. */
  job_id: string | null;
}

export interface UploadFileResult {
  /** The new document's id, the same as `source_id`. */
  file_id: string;
  source_id: string;
  job_id: string | null;
  file_name: string;
  mime_type: string;
}

export interface ReprocessSourceResponse {
  source_id: string;
  job_id: string | null;
  /** Job type names, in queue order. */
  queued_jobs: string[];
}

/** The server answers at most this many sources a request. */
export const SOURCE_PAGE_LIMIT = 100;

export interface LeadingSourcesParams extends ScopeParams {
  /** How many sources to read at most, in requests of up to 100. */
  limit: number;
}

const projectOverview = (projectId: string | null | undefined) =>
  typeof projectId === 'string' && projectId ? [{ type: 'ProjectOverview' as const, id: projectId }] : [];

// A source that needs attention is a knowledge-health issue: a retry or a delete
// changes the health summary and the issue list.
const KNOWLEDGE_HEALTH = [
  { type: 'KnowledgeHealth' as const, id: 'SUMMARY' },
  { type: 'KnowledgeHealth' as const, id: 'LIST' },
];

export const sourcesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getSources: build.query<SourceList, SourceListParams | void>({
      query: (params) => withQuery('/sources', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Source', 'Sources', result?.items, (source) => source.doc_id),
    }),
    /** The first `limit` sources of the filters, read page by page; `total` counts all of them. */
    getLeadingSources: build.query<SourceList, LeadingSourcesParams>({
      async queryFn({ limit, ...filters }, _api, _options, fetchWithBaseQuery) {
        const items: SourceItem[] = [];
        let total = 0;
        for (let offset = 0; offset < limit; offset += SOURCE_PAGE_LIMIT) {
          const size = Math.min(SOURCE_PAGE_LIMIT, limit - offset);
          const answer = await fetchWithBaseQuery(withQuery('/sources', givenParams({ ...filters, limit: size, offset })));
          if (answer.error) return { error: answer.error };
          const page = answer.data as SourceList;
          items.push(...page.items);
          total = typeof page.total === 'number' ? page.total : items.length;
          if (page.items.length < size || items.length >= total) break;
        }
        return { data: { items, total } };
      },
      providesTags: (result) => listTags('Source', 'Sources', result?.items, (source) => source.doc_id),
    }),
    getSource: build.query<SourceItem, string>({
      query: (id) => `/sources/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Source', id }],
    }),
    createUrlSource: build.mutation<IngestUrlResult, { url: string; project_id?: string | null }>({
      query: ({ url, project_id }) => ({
        url: '/sources/ingest/url',
        method: 'POST',
        body: { url, project_id: project_id ?? null },
      }),
      invalidatesTags: (_r, _e, { project_id }) => [{ type: 'Sources', id: 'LIST' }, ...projectOverview(project_id)],
    }),
    uploadFile: build.mutation<UploadFileResult, { file: File | Blob; project_id?: string | null }>({
      query: ({ file, project_id }) => {
        const form = new FormData();
        form.append('file', file);
        if (project_id) form.append('project_id', project_id);
        return { url: '/files/upload', method: 'POST', body: form };
      },
      invalidatesTags: (_r, _e, { project_id }) => [{ type: 'Sources', id: 'LIST' }, ...projectOverview(project_id)],
    }),
    deleteSource: build.mutation<SuccessResponse | null, string>({
      query: (id) => ({ url: `/sources/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, error, id) => [
        { type: 'Source', id },
        { type: 'Sources', id: 'LIST' },
        { type: 'ProjectOverview', id: 'LIST' },
        ...KNOWLEDGE_HEALTH,
        ...(error ? [] : (['Graph'] as const)),
      ],
    }),
    reprocessSource: build.mutation<ReprocessSourceResponse, string>({
      query: (id) => ({ url: `/sources/${seg(id)}/reprocess`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [{ type: 'Source', id }, { type: 'Sources', id: 'LIST' }, ...KNOWLEDGE_HEALTH],
    }),
  }),
});

export const {
  useGetSourcesQuery,
  useGetLeadingSourcesQuery,
  useLazyGetSourcesQuery,
  useGetSourceQuery,
  useCreateUrlSourceMutation,
  useUploadFileMutation,
  useDeleteSourceMutation,
  useReprocessSourceMutation,
} = sourcesApi;

/** Deletes a source with a request that survives the page being closed or reloaded. Reports nothing. */
export async function deleteSourceDetached(id: string): Promise<void> {
  if (await deleteDetached(`/sources/${seg(id)}`)) {
    invalidateCache([{ type: 'Source', id }, { type: 'Sources', id: 'LIST' }, { type: 'ProjectOverview', id: 'LIST' }, ...KNOWLEDGE_HEALTH, 'Graph']);
  }
}
