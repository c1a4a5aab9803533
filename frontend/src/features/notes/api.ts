import { api } from '../../api/cache';
import { postDetached } from '../../api/detached';
import { givenParams, idField, itemsOf, listTags, seg, withQuery, type ApiRecord, type Params } from '../../api/endpointHelpers';

export interface CreateNoteRequest {
  title: string;
  body: string;
  language_code?: string;
  tags?: string[];
  project_id?: string | null;
  note_type?: string;
  [member: string]: unknown;
}

export interface CreateNoteResult {
  note_id: string;
  [member: string]: unknown;
}

/** Sent outside the cache and without waiting; its failure does not matter. */
function recordFirstNoteCreated(): void {
  postDetached('/analytics/events', { event_type: 'first_note_created' });
}

export const notesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getNotes: build.query<ApiRecord, Params | void>({
      query: (params) => withQuery('/notes', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Note', 'Notes', itemsOf(result), idField('note_id')),
    }),
    getNote: build.query<ApiRecord, string>({
      query: (id) => `/notes/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Note', id }],
    }),
    createNote: build.mutation<CreateNoteResult, CreateNoteRequest>({
      query: (body) => ({ url: '/notes', method: 'POST', body }),
      invalidatesTags: (_r, _e, body) => [
        { type: 'Notes', id: 'LIST' },
        ...(body.project_id ? [{ type: 'ProjectOverview' as const, id: body.project_id }] : []),
      ],
      async onQueryStarted(_arg, { queryFulfilled }) {
        try {
          await queryFulfilled;
        } catch {
          return;
        }
        recordFirstNoteCreated();
      },
    }),
    updateNote: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/notes/${seg(id)}/versions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Note', id },
        { type: 'Notes', id: 'LIST' },
      ],
    }),
    deleteNote: build.mutation<ApiRecord | null, string>({
      query: (id) => ({ url: `/notes/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, error, id) => [
        { type: 'Note', id },
        { type: 'Notes', id: 'LIST' },
        { type: 'ProjectOverview', id: 'LIST' },
        ...(error ? [] : (['Graph'] as const)),
      ],
    }),

    getAnnotations: build.query<ApiRecord, string>({
      query: (docId) => `/annotations?doc_id=${encodeURIComponent(docId)}`,
      providesTags: (_r, _e, docId) => [{ type: 'Annotation', id: docId }],
    }),
    createAnnotation: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/annotations', method: 'POST', body }),
      invalidatesTags: (result, error, body) => {
        if (error) return [];
        const docId = result?.target_doc_id ?? body.target_doc_id ?? body.doc_id;
        return typeof docId === 'string' ? [{ type: 'Annotation', id: docId }] : [];
      },
    }),
  }),
});

export const {
  useGetNotesQuery,
  useLazyGetNotesQuery,
  useGetNoteQuery,
  useLazyGetNoteQuery,
  useCreateNoteMutation,
  useUpdateNoteMutation,
  useDeleteNoteMutation,
  useGetAnnotationsQuery,
  useCreateAnnotationMutation,
} = notesApi;
