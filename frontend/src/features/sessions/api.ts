import { api } from '../../api/cache';
import { givenParams, idField, itemsOf, listTags, seg, withQuery, type ApiRecord, type Params } from '../../api/endpointHelpers';

// The tag ("Session", id) stands for a session and everything shown with it
// (its graph and its improvement bundle): any change to one refetches all.

const session = (id: string) => ({ type: 'Session' as const, id });
const SESSIONS_LIST = { type: 'Sessions' as const, id: 'LIST' };
const OVERVIEW_LIST = { type: 'ProjectOverview' as const, id: 'LIST' };
const NOTES_LIST = { type: 'Notes' as const, id: 'LIST' };

export interface SessionMemory {
  ck_doc_id?: string;
  [member: string]: unknown;
}

function memoryList(draft: unknown): SessionMemory[] | null {
  if (Array.isArray(draft)) return draft as SessionMemory[];
  if (draft && typeof draft === 'object') {
    for (const member of ['items', 'memories']) {
      const list = (draft as Record<string, unknown>)[member];
      if (Array.isArray(list)) return list as SessionMemory[];
    }
  }
  return null;
}

export const sessionsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getSessions: build.query<ApiRecord, Params | void>({
      query: (params) => withQuery('/think-sessions', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Session', 'Sessions', itemsOf(result), idField('session_id')),
    }),
    getSession: build.query<ApiRecord, { id: string; message_limit?: number; message_offset?: number }>({
      query: ({ id, message_limit, message_offset }) =>
        withQuery(`/think-sessions/${seg(id)}`, givenParams({ message_limit, message_offset })),
      providesTags: (_r, _e, { id }) => [session(id)],
    }),
    createSession: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/think-sessions', method: 'POST', body }),
      invalidatesTags: [SESSIONS_LIST, OVERVIEW_LIST],
    }),
    updateSession: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id, ...body }) => [
        session(id),
        SESSIONS_LIST,
        ...('scope_project_ids' in body ? [OVERVIEW_LIST] : []),
      ],
    }),
    endSession: build.mutation<ApiRecord, { id: string; output_summary?: string }>({
      query: ({ id, output_summary }) => ({
        url: `/think-sessions/${seg(id)}/end`,
        method: 'POST',
        body: { output_summary },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id), SESSIONS_LIST],
    }),
    deleteSession: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/think-sessions/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [session(id), SESSIONS_LIST, OVERVIEW_LIST],
    }),

    getMessages: build.query<ApiRecord, { id: string; limit?: number; offset?: number }>({
      query: ({ id, limit, offset }) => withQuery(`/think-sessions/${seg(id)}/messages`, givenParams({ limit, offset })),
      providesTags: (_r, _e, { id }) => [{ type: 'Messages', id }],
    }),
    createMessage: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}/messages`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Messages', id }, session(id), SESSIONS_LIST],
    }),

    getSessionGraph: build.query<ApiRecord, string>({
      query: (id) => `/think-sessions/${seg(id)}/graph`,
      providesTags: (_r, _e, id) => [session(id)],
    }),
    extractGraph: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/think-sessions/${seg(id)}/extract-graph`, method: 'POST' }),
    }),
    hideSessionGraphNode: build.mutation<ApiRecord, { id: string; node_id: string }>({
      query: ({ id, node_id }) => ({
        url: `/think-sessions/${seg(id)}/graph/nodes/${encodeURIComponent(node_id)}/hide`,
        method: 'POST',
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    hideSessionGraphEdge: build.mutation<ApiRecord, { id: string; edge_key: string }>({
      query: ({ id, edge_key }) => ({
        url: `/think-sessions/${seg(id)}/graph/edges/${encodeURIComponent(edge_key)}/hide`,
        method: 'POST',
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    createPinnedAssumption: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}/assumptions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    getSessionCards: build.query<ApiRecord, { id: string; pinned_doc_ids?: string[]; excluded_doc_ids?: string[] }>({
      query: ({ id, pinned_doc_ids = [], excluded_doc_ids = [] }) => ({
        url: `/think-sessions/${seg(id)}/cards`,
        method: 'POST',
        body: { pinned_doc_ids, excluded_doc_ids },
      }),
      providesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),
    pinCard: build.mutation<ApiRecord, { id: string; doc_id: string }>({
      query: ({ id, doc_id }) => ({ url: `/think-sessions/${seg(id)}/cards/${seg(doc_id)}/pin`, method: 'POST' }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),
    unpinCard: build.mutation<ApiRecord, { id: string; doc_id: string }>({
      query: ({ id, doc_id }) => ({ url: `/think-sessions/${seg(id)}/cards/${seg(doc_id)}/pin`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),

    getSessionMemories: build.query<ApiRecord | SessionMemory[], string>({
      query: (id) => `/think-sessions/${seg(id)}/session-memories`,
      providesTags: (_r, _e, id) => [session(`${id}-memories`)],
    }),
    dismissSessionMemory: build.mutation<ApiRecord, { id: string; insight_doc_id: string }>({
      query: ({ id, insight_doc_id }) => ({
        url: `/think-sessions/${seg(id)}/session-memories/${seg(insight_doc_id)}/dismiss`,
        method: 'POST',
      }),
      async onQueryStarted({ id, insight_doc_id }, { dispatch, queryFulfilled }) {
        const patch = dispatch(
          sessionsApi.util.updateQueryData('getSessionMemories', id, (draft) => {
            const list = memoryList(draft);
            if (!list) return;
            const at = list.findIndex((memory) => memory.ck_doc_id === insight_doc_id);
            if (at >= 0) list.splice(at, 1);
          }),
        );
        try {
          await queryFulfilled;
        } catch {
          patch.undo();
        }
      },
    }),

    generateSummary: build.mutation<ApiRecord, string>({
      query: (id) => ({ url: `/think-sessions/${seg(id)}/generate-summary`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [session(id), SESSIONS_LIST],
    }),
    generateInsights: build.mutation<ApiRecord, string | { id: string; body?: ApiRecord }>({
      query: (arg) => {
        const id = typeof arg === 'string' ? arg : arg.id;
        const body = typeof arg === 'string' ? {} : (arg.body ?? {});
        return { url: `/think-sessions/${seg(id)}/generate-insights`, method: 'POST', body };
      },
      invalidatesTags: (_r, _e, arg) => [session(typeof arg === 'string' ? arg : arg.id), SESSIONS_LIST],
    }),
    updatePainSignalText: build.mutation<ApiRecord, { id: string; signal_id: string; text: string }>({
      query: ({ id, signal_id, text }) => ({
        url: `/think-sessions/${seg(id)}/insights/pain-signals/${seg(signal_id)}`,
        method: 'PATCH',
        body: { text },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    saveInsightsAsNote: build.mutation<ApiRecord, { id: string; body?: ApiRecord }>({
      query: ({ id, body }) => ({ url: `/think-sessions/${seg(id)}/save-insights-as-note`, method: 'POST', body: body ?? {} }),
      invalidatesTags: (_r, error, { id }) => [session(id), ...(error ? [] : [NOTES_LIST])],
    }),

    getImprovementBundle: build.query<ApiRecord, string>({
      query: (id) => `/think-sessions/${seg(id)}/improvement-bundle/latest`,
      providesTags: (_r, _e, id) => [session(id)],
    }),
    runImprovementBundle: build.mutation<ApiRecord, { id: string; body?: ApiRecord }>({
      query: ({ id, body }) => ({ url: `/think-sessions/${seg(id)}/improvement-bundle`, method: 'POST', body: body ?? {} }),
      invalidatesTags: (_r, _e, { id }) => [session(id), { type: 'Insight', id: 'LIST' }],
    }),
    fileBackFromSession: build.mutation<ApiRecord, { id: string; body?: ApiRecord }>({
      query: ({ id, body }) => ({
        url: `/think-sessions/${seg(id)}/improvement-bundle/file-back`,
        method: 'POST',
        body: body ?? {},
      }),
      invalidatesTags: (_r, error, { id }) => [session(id), ...(error ? [] : [NOTES_LIST])],
    }),

    detectConflicts: build.mutation<ApiRecord, { id: string; scope?: string }>({
      query: ({ id, scope }) => ({
        url: `/think-sessions/${seg(id)}/detect-conflicts`,
        method: 'POST',
        body: { scope: scope ?? 'phase2' },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    actOnConflict: build.mutation<ApiRecord, { id: string; conflict_id: string; action: string; resolution?: string }>({
      query: ({ id, conflict_id, action, resolution }) => ({
        url: `/think-sessions/${seg(id)}/conflicts/${seg(conflict_id)}/action`,
        method: 'POST',
        body: { action, resolution },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    reason: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/sessions/${seg(id)}/reason`, method: 'POST', body }),
    }),
    interview: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/sessions/${seg(id)}/interview`, method: 'POST', body }),
    }),
  }),
});


export const {
  useGetSessionsQuery,
  useGetSessionQuery,
  useCreateSessionMutation,
  useUpdateSessionMutation,
  useEndSessionMutation,
  useDeleteSessionMutation,
  useGetMessagesQuery,
  useCreateMessageMutation,
  useGetSessionGraphQuery,
  useExtractGraphMutation,
  useHideSessionGraphNodeMutation,
  useHideSessionGraphEdgeMutation,
  useCreatePinnedAssumptionMutation,
  useGetSessionCardsQuery,
  usePinCardMutation,
  useUnpinCardMutation,
  useGetSessionMemoriesQuery,
  useDismissSessionMemoryMutation,
  useGenerateSummaryMutation,
  useGenerateInsightsMutation,
  useUpdatePainSignalTextMutation,
  useSaveInsightsAsNoteMutation,
  useGetImprovementBundleQuery,
  useRunImprovementBundleMutation,
  useFileBackFromSessionMutation,
  useDetectConflictsMutation,
  useActOnConflictMutation,
  useReasonMutation,
  useInterviewMutation,
} = sessionsApi;
