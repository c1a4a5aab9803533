import { http, HttpResponse } from 'msw';
import { describe, expect, it, vi } from 'vitest';
import { api } from '../../api/cache';
import { createAppStore } from '../../app/store';
import { API, server } from '../../test/server';
import { deleteInsightDetached, insightsApi } from './api';

// Stands for the project page's overview, which counts the project's insights; it
// provides the tags the projects feature gives its overview.
const overviewApi = api.injectEndpoints({
  endpoints: (build) => ({
    overview: build.query<{ insights: number }, string>({
      query: (id) => `/projects/${id}/overview`,
      providesTags: (_r, _e, id) => [
        { type: 'ProjectOverview', id },
        { type: 'ProjectOverview', id: 'LIST' },
      ],
    }),
  }),
});

type Store = ReturnType<typeof createAppStore>;

describe('insight endpoints', () => {
  it.each([
    ['creating an insight in the project', (store: Store) => store.dispatch(insightsApi.endpoints.createInsight.initiate({ title: 'T', project_id: 'p1' }))],
    ['deleting an insight', (store: Store) => store.dispatch(insightsApi.endpoints.deleteInsight.initiate('i1'))],
    ['deleting an insight with a detached request', () => deleteInsightDetached('i1')],
  ])("%s reads the project's overview again", async (_name, change) => {
    const store = createAppStore();
    let overviewCalls = 0;
    server.use(
      http.get(`${API}/projects/p1/overview`, () => {
        overviewCalls += 1;
        return HttpResponse.json({ insights: overviewCalls });
      }),
      http.post(`${API}/insights`, () => HttpResponse.json({ doc_id: 'i1', title: 'T' }, { status: 201 })),
      http.delete(`${API}/insights/i1`, () => HttpResponse.json({ success: true })),
    );
    const overview = store.dispatch(overviewApi.endpoints.overview.initiate('p1'));
    await overview;
    await change(store);
    await vi.waitFor(() => expect(overviewCalls).toBe(2));
    overview.unsubscribe();
  });
});
