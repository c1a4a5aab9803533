import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageNavigation } from '../../api/login';
import { getStoredToken, storeToken } from '../../api/token';
import { createAppStore } from '../../app/store';
import { API, server } from '../../test/server';
import { authApi } from './api';

describe('auth endpoints', () => {
  let store: ReturnType<typeof createAppStore>;
  const replace = vi.fn();
  const original = pageNavigation.replace;

  beforeEach(() => {
    store = createAppStore();
    replace.mockReset();
    pageNavigation.replace = replace;
  });

  afterEach(() => {
    pageNavigation.replace = original;
  });

  it('the current-user query never navigates on a 401', async () => {
    storeToken('expired');
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'x' } }, { status: 401 })));
    await store.dispatch(authApi.endpoints.getMe.initiate());
    expect(replace).not.toHaveBeenCalled();
    expect(getStoredToken()).toBe('expired');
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
});
