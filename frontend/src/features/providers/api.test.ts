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

describe('ChatGPT sign-in poll', () => {
  it.each([
    ['pending', 1, HttpResponse.json({ status: 'pending' })],
    ['slow_down', 1, HttpResponse.json({ status: 'slow_down' })],
    ['a failure', 1, HttpResponse.json({ error: { code: 'BAD_GATEWAY', message: 'down' } }, { status: 502 })],
    ['connected', 2, HttpResponse.json({ status: 'connected', account_id: 'acct-1' })],
  ])('a poll answered %s: the status and provider lists are read %i time(s) in all', async (_name, reads, reply) => {
    const store = createAppStore();
    const seen = { status: 0, providers: 0 };
    server.use(
      http.get(`${API}/subscription-auth/status`, () => {
        seen.status += 1;
        return HttpResponse.json({ chatgpt: { connected: false }, claude_max: { connected: false } });
      }),
      http.get(`${API}/providers`, () => {
        seen.providers += 1;
        return HttpResponse.json([]);
      }),
      http.post(`${API}/subscription-auth/chatgpt/poll`, () => reply.clone()),
    );
    const status = store.dispatch(providersApi.endpoints.getSubscriptionStatus.initiate());
    const providers = store.dispatch(providersApi.endpoints.getProviders.initiate());
    await Promise.all([status, providers]);
    await store.dispatch(providersApi.endpoints.pollChatGptAuth.initiate({ device_auth_id: 'd1' }));
    await Promise.all(store.dispatch(providersApi.util.getRunningQueriesThunk()));
    expect(seen).toEqual({ status: reads, providers: reads });
    status.unsubscribe();
    providers.unsubscribe();
  });
});
