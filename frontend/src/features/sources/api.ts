import { api } from '../../api/cache';
import { givenParams, idField, itemsOf, listTags, seg, withQuery, type ApiRecord, type Params } from '../../api/endpointHelpers';
import type { SourcePipeline } from './status';

export interface SourceItem {
  doc_id: string;
  title?: string | null;
  file_name?: string | null;
  url?: string | null;
  extraction_status?: string | null;
  extraction_error?: string | null;
  pipeline?: SourcePipeline | null;
  [member: string]: unknown;
}

export interface SourceList {
  items: SourceItem[];
  total?: number;
  [member: string]: unknown;
}

export interface CreatedSource {
  source_id: string;
  [member: string]: unknown;
}

const projectOverview = (projectId: unknown) =>
  typeof projectId === 'string' && projectId ? [{ type: 'ProjectOverview' as const, id: projectId }] : [];

export const sourcesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getSources: build.query<SourceList, Params | void>({
      query: (params) => withQuery('/sources', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Source', 'Sources', itemsOf(result), idField('doc_id')),
    }),
    getSource: build.query<SourceItem, string>({
      query: (id) => `/sources/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Source', id }],
    }),
    createUrlSource: build.mutation<CreatedSource, { url: string; project_id?: string | null }>({
      query: ({ url, project_id }) => ({
        url: '/sources/ingest/url',
        method: 'POST',
        body: { url, project_id: project_id ?? null },
      }),
      invalidatesTags: (_r, _e, { project_id }) => [{ type: 'Sources', id: 'LIST' }, ...projectOverview(project_id)],
    }),
    uploadFile: build.mutation<CreatedSource, { file: File | Blob; project_id?: string | null }>({
      query: ({ file, project_id }) => {
        const form = new FormData();
        form.append('file', file);
        if (project_id) form.append('project_id', project_id);
        return { url: '/files/upload', method: 'POST', body: form };
      },
      invalidatesTags: (_r, _e, { project_id }) => [{ type: 'Sources', id: 'LIST' }, ...projectOverview(project_id)],
    }),
    deleteSource: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/sources/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, error, id) => [
        { type: 'Source', id },
        { type: 'Sources', id: 'LIST' },
        { type: 'ProjectOverview', id: 'LIST' },
        ...(error ? [] : (['Graph'] as const)),
      ],
    }),
    reprocessSource: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/sources/${seg(id)}/reprocess`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Source', id },
        { type: 'Sources', id: 'LIST' },
      ],
    }),
  }),
});

export const {
  useGetSourcesQuery,
  useLazyGetSourcesQuery,
  useGetSourceQuery,
  useCreateUrlSourceMutation,
  useUploadFileMutation,
  useDeleteSourceMutation,
  useReprocessSourceMutation,
} = sourcesApi;
