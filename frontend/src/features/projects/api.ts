import { api } from '../../api/cache';
import { idField, itemsOf, listTags, seg, type ApiRecord } from '../../api/endpointHelpers';

export interface Project {
  project_id: string;
  name: string;
  color?: string | null;
  archived_at?: string | null;
  deleted_at?: string | null;
  [member: string]: unknown;
}

export interface ProjectList {
  items: Project[];
  [member: string]: unknown;
}

export const projectsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getProjects: build.query<ProjectList, { include_archived?: boolean } | void>({
      query: (params) =>
        params && typeof params.include_archived === 'boolean'
          ? `/projects?include_archived=${params.include_archived ? 'true' : 'false'}`
          : '/projects',
      providesTags: (result) => listTags('Project', 'Projects', itemsOf(result), idField('project_id')),
    }),
    getProject: build.query<Project, string>({
      query: (id) => `/projects/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Project', id }],
    }),
    createProject: build.mutation<Project, ApiRecord>({
      query: (body) => ({ url: '/projects', method: 'POST', body }),
      invalidatesTags: [{ type: 'Projects', id: 'LIST' }],
    }),
    updateProject: build.mutation<Project, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/projects/${seg(id)}`, method: 'PUT', body }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    deleteProject: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/projects/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
        { type: 'ProjectOverview', id },
        { type: 'Notes', id: 'LIST' },
        { type: 'Sources', id: 'LIST' },
        { type: 'Outputs', id: 'LIST' },
        { type: 'Insight', id: 'LIST' },
        { type: 'Sessions', id: 'LIST' },
      ],
    }),
    archiveProject: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/projects/${seg(id)}/archive`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    unarchiveProject: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/projects/${seg(id)}/unarchive`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    getProjectOverview: build.query<ApiRecord, string>({
      query: (id) => `/projects/${seg(id)}/overview`,
      providesTags: (_r, _e, id) => [
        { type: 'ProjectOverview', id },
        { type: 'ProjectOverview', id: 'LIST' },
      ],
    }),
    moveDocumentToProject: build.mutation<ApiRecord, { doc_id: string; project_id: string | null }>({
      query: ({ doc_id, project_id }) => ({
        url: `/documents/${seg(doc_id)}/project`,
        method: 'PATCH',
        body: { project_id },
      }),
      invalidatesTags: (_r, _e, { doc_id, project_id }) => [
        { type: 'Note', id: doc_id },
        { type: 'Source', id: doc_id },
        { type: 'Output', id: doc_id },
        { type: 'Insight', id: doc_id },
        { type: 'Notes', id: 'LIST' },
        { type: 'Sources', id: 'LIST' },
        { type: 'Outputs', id: 'LIST' },
        { type: 'Insight', id: 'LIST' },
        { type: 'ProjectOverview', id: 'LIST' },
        ...(project_id ? [{ type: 'ProjectOverview' as const, id: project_id }] : []),
      ],
    }),
  }),
});

export const {
  useGetProjectsQuery,
  useGetProjectQuery,
  useCreateProjectMutation,
  useUpdateProjectMutation,
  useDeleteProjectMutation,
  useArchiveProjectMutation,
  useUnarchiveProjectMutation,
  useGetProjectOverviewQuery,
  useMoveDocumentToProjectMutation,
} = projectsApi;
