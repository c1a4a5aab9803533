import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import { storeToken } from '../../api/token';
import { createAppStore } from '../../app/store';
import { captureRequests } from '../../test/requests';
import { API, server } from '../../test/server';
import { api } from '../../api/cache';
import { notesApi } from './api';

// Stands for any query that shows the graph: it provides the "Graph" tag.
const graphViewApi = api.injectEndpoints({
  endpoints: (build) => ({
    graphView: build.query<{ nodes: string[] }, void>({ query: () => '/graph', providesTags: ['Graph'] }),
  }),
});

describe('note endpoints', () => {
  it('reports the first note to analytics after creating one, with the bearer token', async () => {
    const store = createAppStore();
    storeToken('tok');
    captureRequests('post', '/notes', { note_id: 'n1' });
    const analytics: { auth: string | null; body: unknown }[] = [];
    server.use(
      http.post(`${API}/analytics/events`, async ({ request }) => {
        analytics.push({ auth: request.headers.get('authorization'), body: await request.json() });
        return HttpResponse.json({});
      }),
    );
    await store.dispatch(notesApi.endpoints.createNote.initiate({ title: 't', body: 'b' }));
    await vi.waitFor(() => expect(analytics).toEqual([{ auth: 'Bearer tok', body: { event_type: 'first_note_created' } }]));
  });

  it('deleting a note refreshes note lists and the graph', async () => {
    const store = createAppStore();
    let notesCalls = 0;
    let graphCalls = 0;
    server.use(
      http.get(`${API}/notes`, () => {
        notesCalls += 1;
        return HttpResponse.json({ items: [{ note_id: 'n1' }] });
      }),
      http.get(`${API}/graph`, () => {
        graphCalls += 1;
        return HttpResponse.json({});
      }),
      http.delete(`${API}/notes/n1`, () => new HttpResponse(null, { status: 204 })),
    );
    const notes = store.dispatch(notesApi.endpoints.getNotes.initiate({ limit: 10 }));
    const graph = store.dispatch(graphViewApi.endpoints.graphView.initiate());
    await Promise.all([notes, graph]);
    await store.dispatch(notesApi.endpoints.deleteNote.initiate('n1'));
    await vi.waitFor(() => {
      expect(notesCalls).toBe(2);
      expect(graphCalls).toBe(2);
    });
    notes.unsubscribe();
    graph.unsubscribe();
  });
});
