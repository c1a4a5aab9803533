import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppStore } from '../app/store';
import { watchToasts } from '../test/requests';
import { API, server } from '../test/server';
import type { BaseQueryApi } from '@reduxjs/toolkit/query';
import { baseQueryWithAuth } from './baseQuery';
import { api } from './cache';
import { pageNavigation } from './login';
import { getStoredToken, storeToken } from './token';

// A stand-in endpoint: these tests are about the base query that every
// endpoint goes through, not about any one area's endpoints.
const probeApi = api.injectEndpoints({
  endpoints: (build) => ({
    probe: build.query<{ items: string[] }, string>({ query: (path) => path }),
  }),
});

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
    await store.dispatch(probeApi.endpoints.probe.initiate('/projects?include_archived=true'));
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
    const watch = watchToasts();
    await store.dispatch(probeApi.endpoints.probe.initiate('/notes/n1'));
    watch.stop();
    expect(watch.seen).toEqual(expected);
  });

  it('an aborted request raises no toast', async () => {
    server.use(http.get(`${API}/providers`, () => new Promise<Response>(() => undefined)));
    const watch = watchToasts();
    const controller = new AbortController();
    const api = { signal: controller.signal, abort: () => controller.abort(), dispatch: store.dispatch, getState: store.getState, extra: undefined, endpoint: 'probe', type: 'query' } as const;
    const pending = baseQueryWithAuth('/providers', api as unknown as BaseQueryApi, {});
    controller.abort();
    const result = await pending;
    watch.stop();
    expect(result.error).toMatchObject({ status: 'FETCH_ERROR' });
    expect(watch.seen).toEqual([]);
  });

  it('a 401 clears the token and sends the page to sign-in with the current location', async () => {
    storeToken('expired');
    server.use(http.get(`${API}/projects`, () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 })));
    await store.dispatch(probeApi.endpoints.probe.initiate('/projects'));
    await vi.waitFor(() => expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Flibrary'));
    expect(getStoredToken()).toBeNull();
  });
});

describe('request cache', () => {
  it('declares the tag vocabulary under the reducer path "api"', () => {
    const store = createAppStore();
    expect(api.reducerPath).toBe('api');
    expect(Object.keys(store.getState())).toContain('api');
  });
});
