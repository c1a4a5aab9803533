import { api } from '../../api/cache';
import { listTags, seg } from '../../api/endpointHelpers';
import type { SuccessResponse } from '../../api/records';

export interface Project {
  project_id: string;
  vault_id: string;
  name: string;
  description: string | null;
  color: string | null;
  icon: string | null;
  sort_order: number;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  archived_at: string | null;
}

export interface ProjectList {
  items: Project[];
}

export interface CreateProjectRequest {
  name: string;
  description?: string | null;
  color?: string | null;
  icon?: string | null;
}

/** Absent and null members keep the stored value. */
export interface UpdateProjectRequest {
  name?: string | null;
  description?: string | null;
  color?: string | null;
  icon?: string | null;
  sort_order?: number | null;
  /** The stored state the save builds on: each member it writes as last read; refused (409) when one differs from what is stored. */
  base?: Partial<Project>;
}

export interface ProjectOverview {
  note_count: number;
  source_count: number;
  decision_count: number;
  output_count: number;
  session_count: number;
}

export const projectsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getProjects: build.query<ProjectList, { include_archived?: boolean } | void>({
      query: (params) =>
        params && typeof params.include_archived === 'boolean'
          ? `/projects?include_archived=${params.include_archived ? 'true' : 'false'}`
          : '/projects',
      providesTags: (result) => listTags('Project', 'Projects', result?.items, (project) => project.project_id),
    }),
    getProject: build.query<Project, string>({
      query: (id) => `/projects/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Project', id }],
    }),
    createProject: build.mutation<Project, CreateProjectRequest>({
      query: (body) => ({ url: '/projects', method: 'POST', body }),
      invalidatesTags: [{ type: 'Projects', id: 'LIST' }],
    }),
    updateProject: build.mutation<Project, { id: string } & UpdateProjectRequest>({
      query: ({ id, ...body }) => ({ url: `/projects/${seg(id)}`, method: 'PUT', body }),
      // The answer is the project as stored: every read of it (the project, each list holding
      // it) shows it at once, never the words from before the save until they are read again
      // (an edit opened meanwhile starts from it).
      async onQueryStarted({ id }, { dispatch, getState, queryFulfilled }) {
        const stored = await queryFulfilled.then(({ data }) => data).catch(() => null);
        if (!stored) return;
        for (const read of projectsApi.util.selectInvalidatedBy(getState(), [{ type: 'Project', id }])) {
          if (read.endpointName === 'getProject') dispatch(projectsApi.util.updateQueryData('getProject', id, () => stored));
          if (read.endpointName !== 'getProjects') continue;
          const args = read.originalArgs as { include_archived?: boolean } | undefined;
          dispatch(
            projectsApi.util.updateQueryData('getProjects', args, (list) => {
              list.items = list.items.map((project) => (project.project_id === id ? stored : project));
            }),
          );
        }
      },
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    deleteProject: build.mutation<SuccessResponse | null, string>({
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
    archiveProject: build.mutation<SuccessResponse, string>({
      query: (id) => ({ url: `/projects/${seg(id)}/archive`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    unarchiveProject: build.mutation<SuccessResponse, string>({
      query: (id) => ({ url: `/projects/${seg(id)}/unarchive`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [
        { type: 'Project', id },
        { type: 'Projects', id: 'LIST' },
      ],
    }),
    getProjectOverview: build.query<ProjectOverview, string>({
      query: (id) => `/projects/${seg(id)}/overview`,
      providesTags: (_r, _e, id) => [
        { type: 'ProjectOverview', id },
        { type: 'ProjectOverview', id: 'LIST' },
      ],
    }),
    moveDocumentToProject: build.mutation<SuccessResponse, { doc_id: string; project_id: string | null }>({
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
