import { api } from '../../api/cache';
import { deleteDetached, postDetached } from '../../api/detached';
import { invalidateCache } from '../../api/cache';
import { givenParams, listTags, seg, withQuery, type PageParams, type ScopeParams } from '../../api/endpointHelpers';
import type { SuccessResponse } from '../../api/records';

/** The markdown file of a connected folder that a note was read from. */
export interface NoteLocalFile {
  /** The connected folder's resolved absolute path. */
  vault_path: string;
  /** The file's path inside the folder, "/"-separated. */
  relative_path: string;
}

/** A note at its latest version. */
export interface Note {
  note_id: string;
  version_id: string;
  title: string;
  body: string;
  tags: string[];
  /** "standard", "inbox" or "insight". */
  note_type: string;
  language_code: string;
  version_number: number;
  project_id: string | null;
  created_at: string;
  updated_at: string;
  /**
   * The file it was read from, for a note of a connected folder: each scan that finds the file
   * changed writes the file into the note, and nothing writes the note to the file. Null for a
   * note typed here.
   */
  local_file?: NoteLocalFile | null;
}

export interface NoteListItem {
  note_id: string;
  title: string;
  /** "standard", "inbox" or "insight". */
  note_type: string;
  tags: string[];
  version_number: number;
  created_at: string;
  updated_at: string;
}

export interface NoteList {
  items: NoteListItem[];
  total: number;
  limit: number;
  offset: number;
}

export interface NoteListParams extends PageParams, ScopeParams {
  search?: string;
  /** Comma-separated tags. */
  tags?: string;
  from?: string;
  to?: string;
  note_type?: string;
  /** "updated_at" (the default), "created_at" (both newest first) or "title" (A to Z, any case). */
  sort?: 'updated_at' | 'created_at' | 'title';
}

/** One stored version of a note; an edit answers the version it added. */
export interface NoteVersion {
  version_id: string;
  version_number: number;
  body: string;
  language_code: string;
  created_at: string;
}

export interface CreateNoteRequest {
  title: string;
  body: string;
  language_code?: string;
  tags?: string[];
  project_id?: string | null;
  note_type?: string;
}

/** An edit is a new version: the body is required, the title and tags change only when sent. */
export interface UpdateNoteRequest {
  body: string;
  tags?: string[];
  language_code?: string | null;
  title?: string | null;
  /**
   * The version the words build on: the service refuses the save (409, with the note as stored
   * now as `current`) when a later one is stored. Left out, the save is taken whatever is stored.
   */
  base_version_number?: number;
}

export interface Annotation {
  annotation_id: string;
  target_doc_id: string;
  anchor_id: string | null;
  /** The annotation's kind: highlight, comment or bookmark. */
  type: string;
  comment: string | null;
  color: string | null;
  created_at: string;
}

export interface AnnotationAnchor {
  anchor_id: string;
  start_offset: number;
  end_offset: number;
  quote: string | null;
}

export interface AnnotationWithAnchor extends Omit<Annotation, 'anchor_id'> {
  anchor: AnnotationAnchor | null;
}

export interface AnnotationList {
  items: AnnotationWithAnchor[];
  total: number;
}

/** On a named anchor (`anchor_id`), on a new anchor made from a span, or on the whole document. */
export interface CreateAnnotationRequest {
  target_doc_id: string;
  anchor_id?: string | null;
  start_offset?: number | null;
  end_offset?: number | null;
  quote?: string | null;
  /** The annotation's kind: highlight, comment or bookmark. */
  type: string;
  comment?: string | null;
  color?: string | null;
}

/** Sent outside the cache and without waiting; its failure does not matter. */
function recordFirstNoteCreated(): void {
  postDetached('/analytics/events', { event_type: 'first_note_created' });
}

export const notesApi = api.injectEndpoints({
  endpoints: (build) => ({
    getNotes: build.query<NoteList, NoteListParams | void>({
      query: (params) => withQuery('/notes', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Note', 'Notes', result?.items, (note) => note.note_id),
    }),
    getNote: build.query<Note, string>({
      query: (id) => `/notes/${seg(id)}`,
      providesTags: (_r, _e, id) => [{ type: 'Note', id }],
    }),
    createNote: build.mutation<Note, CreateNoteRequest>({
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
    updateNote: build.mutation<NoteVersion, { id: string } & UpdateNoteRequest>({
      query: ({ id, ...body }) => ({ url: `/notes/${seg(id)}/versions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'Note', id },
        { type: 'Notes', id: 'LIST' },
      ],
    }),
    deleteNote: build.mutation<SuccessResponse | null, string>({
      query: (id) => ({ url: `/notes/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, error, id) => [
        { type: 'Note', id },
        { type: 'Notes', id: 'LIST' },
        { type: 'ProjectOverview', id: 'LIST' },
        ...(error ? [] : (['Graph'] as const)),
      ],
    }),

    getAnnotations: build.query<AnnotationList, string>({
      query: (docId) => `/annotations?doc_id=${encodeURIComponent(docId)}`,
      providesTags: (_r, _e, docId) => [{ type: 'Annotation', id: docId }],
    }),
    createAnnotation: build.mutation<Annotation, CreateAnnotationRequest>({
      query: (body) => ({ url: '/annotations', method: 'POST', body }),
      invalidatesTags: (result, error, body) => {
        if (error) return [];
        const docId = result?.target_doc_id ?? body.target_doc_id;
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

/**
 * Deletes a note with a request that survives the page being closed or
 * reloaded, and refreshes the lists once it went through. Reports nothing.
 */
export async function deleteNoteDetached(id: string): Promise<void> {
  if (await deleteDetached(`/notes/${seg(id)}`)) {
    invalidateCache([{ type: 'Note', id }, { type: 'Notes', id: 'LIST' }, { type: 'ProjectOverview', id: 'LIST' }, 'Graph']);
  }
}
