import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../app/store';
import { watchToasts } from '../../test/requests';
import { API, server } from '../../test/server';
import { providersApi } from './api';

describe('provider endpoints', () => {
  it('raises no toast for endpoints that opt out', async () => {
    const store = createAppStore();
    server.use(http.post(`${API}/subscription-auth/chatgpt/start`, () => HttpResponse.json({}, { status: 502 })));
    const watch = watchToasts();
    await store.dispatch(providersApi.endpoints.startChatGptAuth.initiate());
    watch.stop();
    expect(watch.seen).toEqual([]);
  });
});
