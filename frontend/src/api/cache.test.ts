import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../app/store';
import { API, server } from '../test/server';
import { api } from './cache';
import { authApi, graphApi, healthApi, notesApi, projectsApi, providersApi, sessionsApi } from './endpoints';
import { pageNavigation } from './login';
import { getStoredToken, storeToken } from './token';

function toasts() {
  const seen: unknown[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent).detail);
  window.addEventListener('lumeth:toast', listener);
  return { seen, stop: () => window.removeEventListener('lumeth:toast', listener) };
}

describe('base query', () => {
  let store: ReturnType<typeof createAppStore>;
  const replace = vi.fn();
  const original = pageNavigation.replace;

  beforeEach(() => {
    store = createAppStore();
    replace.mockReset();
    pageNavigation.replace = replace;
    window.history.replaceState(null, '', '/library');
  });

  afterEach(() => {
    pageNavigation.replace = original;
    window.history.replaceState(null, '', '/');
  });

  it('sends the stored token to the injected port', async () => {
    storeToken('abc');
    let seen: string | null = null;
    server.use(
      http.get(`${API}/projects`, ({ request }) => {
        seen = request.headers.get('authorization');
        return HttpResponse.json({ items: [] });
      }),
    );
    await store.dispatch(projectsApi.endpoints.getProjects.initiate({ include_archived: true }));
    expect(seen).toBe('Bearer abc');
  });

  it.each([
    ['503 with a request id', () => HttpResponse.json({ error: { code: 'SERVICE_UNAVAILABLE', message: 'x' } }, { status: 503, headers: { 'x-request-id': 'req-7' } }), [{ type: 'error', messageKey: 'error_server', messageValues: { status: 503 }, requestId: 'req-7' }]],
    ['500 whose body is not JSON', () => new HttpResponse('<html>oops</html>', { status: 500, headers: { 'content-type': 'application/json' } }), [{ type: 'error', messageKey: 'error_server', messageValues: { status: 500 } }]],
    ['network failure', () => HttpResponse.error(), [{ type: 'error', messageKey: 'error_network' }]],
    ['404 is left to the page', () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'Resource not found: note' } }, { status: 404 }), []],
    ['400 is left to the page', () => HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: x' } }, { status: 400 }), []],
  ])('%s', async (_name, respond, expected) => {
    server.use(http.get(`${API}/notes/n1`, respond));
    const watch = toasts();
    await store.dispatch(notesApi.endpoints.getNote.initiate('n1'));
    watch.stop();
    expect(watch.seen).toEqual(expected);
  });

  it('raises no toast for endpoints that opt out', async () => {
    server.use(http.post(`${API}/subscription-auth/chatgpt/start`, () => HttpResponse.json({}, { status: 502 })));
    const watch = toasts();
    await store.dispatch(providersApi.endpoints.startChatGptAuth.initiate());
    watch.stop();
    expect(watch.seen).toEqual([]);
  });

  it('a 401 clears the token and sends the page to sign-in with the current location', async () => {
    storeToken('expired');
    server.use(http.get(`${API}/projects`, () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 })));
    await store.dispatch(projectsApi.endpoints.getProjects.initiate());
    await vi.waitFor(() => expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Flibrary'));
    expect(getStoredToken()).toBeNull();
  });

  it('the current-user query never navigates on a 401', async () => {
    storeToken('expired');
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'x' } }, { status: 401 })));
    await store.dispatch(authApi.endpoints.getMe.initiate());
    expect(replace).not.toHaveBeenCalled();
    expect(getStoredToken()).toBe('expired');
  });
});

describe('endpoint catalogue', () => {
  let store: ReturnType<typeof createAppStore>;
  beforeEach(() => {
    store = createAppStore();
  });

  const captureUrl = (method: 'get' | 'post' | 'patch', path: string, reply: Record<string, unknown> = {}) => {
    const seen: { url: string; body: unknown }[] = [];
    server.use(
      http[method](`${API}${path}`, async ({ request }) => {
        const text = method === 'get' ? '' : await request.text();
        seen.push({ url: request.url.replace(API, ''), body: text ? JSON.parse(text) : undefined });
        return HttpResponse.json(reply);
      }),
    );
    return seen;
  };

  it.each([
    [{ page: 3, pageSize: 25 }, '/knowledge-health/issues?limit=25&offset=50'],
    [{ page: 0 }, '/knowledge-health/issues?limit=20&offset=0'],
    [{ severity: 'high', status: '' }, '/knowledge-health/issues?severity=high&limit=20&offset=0'],
  ])('listHealthIssues %j', async (params, url) => {
    const seen = captureUrl('get', '/knowledge-health/issues', { items: [] });
    await store.dispatch(healthApi.endpoints.listHealthIssues.initiate(params));
    expect(seen[0]?.url).toBe(url);
  });

  it.each([
    [{ min_confidence: 0, depth: 0 }, '/graph?min_confidence=0'],
    [{ depth: 2, include_hidden: true, include_rejected: false, scope_mode: 'project', project_id: 'p1' }, '/graph?depth=2&include_hidden=true&scope_mode=project&project_id=p1'],
  ])('getGraph %j', async (params, url) => {
    const seen = captureUrl('get', '/graph');
    await store.dispatch(graphApi.endpoints.getGraph.initiate(params));
    expect(seen[0]?.url).toBe(url);
  });

  it('moving a document out of every project sends project_id null', async () => {
    const seen = captureUrl('patch', '/documents/d1/project');
    await store.dispatch(projectsApi.endpoints.moveDocumentToProject.initiate({ doc_id: 'd1', project_id: null }));
    expect(seen[0]?.body).toEqual({ project_id: null });
  });

  it('reports the first note to analytics after creating one, with the bearer token', async () => {
    storeToken('tok');
    captureUrl('post', '/notes', { note_id: 'n1' });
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
    const graph = store.dispatch(graphApi.endpoints.getGraph.initiate({}));
    await Promise.all([notes, graph]);
    await store.dispatch(notesApi.endpoints.deleteNote.initiate('n1'));
    await vi.waitFor(() => {
      expect(notesCalls).toBe(2);
      expect(graphCalls).toBe(2);
    });
    notes.unsubscribe();
    graph.unsubscribe();
  });

  it('a refused memory dismissal puts the memory back', async () => {
    server.use(
      http.get(`${API}/think-sessions/s1/session-memories`, () => HttpResponse.json({ items: [{ ck_doc_id: 'a' }, { ck_doc_id: 'b' }] })),
      http.post(`${API}/think-sessions/s1/session-memories/a/dismiss`, () => HttpResponse.json({}, { status: 400 })),
    );
    const sub = store.dispatch(sessionsApi.endpoints.getSessionMemories.initiate('s1'));
    await sub;
    const read = () => (sessionsApi.endpoints.getSessionMemories.select('s1')(store.getState()).data as { items: { ck_doc_id: string }[] }).items.map((m) => m.ck_doc_id);
    const pending = store.dispatch(sessionsApi.endpoints.dismissSessionMemory.initiate({ id: 's1', insight_doc_id: 'a' }));
    expect(read()).toEqual(['b']);
    await pending;
    expect(read()).toEqual(['a', 'b']);
    sub.unsubscribe();
  });

  it('completing onboarding marks the cached current user', async () => {
    let completed = false;
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json({ user_id: 'u', email: 'u@x', display_name: null, onboarding_completed: completed, preferred_language: 'en' })),
      http.post(`${API}/auth/onboarding/complete`, () => {
        completed = true;
        return HttpResponse.json({ success: true });
      }),
    );
    const sub = store.dispatch(authApi.endpoints.getMe.initiate());
    await sub;
    await store.dispatch(authApi.endpoints.completeOnboarding.initiate());
    expect(authApi.endpoints.getMe.select()(store.getState()).data?.onboarding_completed).toBe(true);
    sub.unsubscribe();
  });

  it('declares the tag vocabulary under the reducer path "api"', () => {
    expect(api.reducerPath).toBe('api');
    expect(Object.keys(store.getState())).toContain('api');
  });
});
