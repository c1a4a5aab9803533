import { act, render, screen, waitFor } from '@testing-library/react';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { resetApiCache } from '../api/cache';
import { useLocale } from '../i18n/LocaleProvider';
import { fakeToken, user } from '../test/fixtures';
import { AppProviders } from '../test/render';
import { API, server } from '../test/server';
import { readCachedUser, useAuth } from './AuthProvider';

let latest: ReturnType<typeof useAuth> | undefined;
const history: { loading: boolean; userId: string | null }[] = [];

function Probe() {
  const auth = useAuth();
  const { locale } = useLocale();
  latest = auth;
  history.push({ loading: auth.isLoading, userId: auth.user?.user_id ?? null });
  return <p data-testid="probe">{`${auth.isLoading ? 'loading' : 'settled'}|${auth.user?.user_id ?? '-'}|${locale}`}</p>;
}

function mount() {
  history.length = 0;
  return render(
    <AppProviders>
      <Probe />
    </AppProviders>,
  );
}

const cache = (id: string) =>
  localStorage.setItem('lumeth-user-cache', JSON.stringify({ user: user({ user_id: id }), userId: id, cachedAt: 1 }));

describe('AuthProvider', () => {
  it('shows the cached user at once after a reload with a token of the same subject', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    cache('user-1');
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user())));
    mount();
    expect(history[0]).toEqual({ loading: false, userId: 'user-1' });
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1|en'));
  });

  it('loads when the cached user belongs to another subject', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    cache('someone-else');
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user())));
    mount();
    expect(history[0]).toEqual({ loading: true, userId: null });
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1'));
    expect(readCachedUser()?.user_id).toBe('user-1');
  });

  it('keeps the user it loaded while the current user loads again after a reset of the request cache', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    let loads = 0;
    server.use(
      http.get(`${API}/auth/me`, () => {
        loads += 1;
        return HttpResponse.json(user());
      }),
    );
    mount();
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1'));
    const settledAt = history.length;
    act(() => resetApiCache());
    await waitFor(() => expect(loads).toBe(2));
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1'));
    expect(history.slice(settledAt)).not.toContainEqual(expect.objectContaining({ loading: true }));
    expect(history.slice(settledAt)).not.toContainEqual(expect.objectContaining({ userId: null }));
  });

  it('signs out when the current user differs from the token subject', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user({ user_id: 'intruder' }))));
    mount();
    await waitFor(() => expect(localStorage.getItem('lumeth-token')).toBeNull());
    expect(screen.getByTestId('probe')).toHaveTextContent('settled|-');
  });

  it('clears the session itself on a 401 of the current user', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    cache('user-1');
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 })));
    mount();
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|-'));
    expect(localStorage.getItem('lumeth-token')).toBeNull();
    expect(localStorage.getItem('lumeth-user-cache')).toBeNull();
  });

  it('switches to the preferred language once', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language: 'ja' }))));
    mount();
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1|ja'));
    expect(document.documentElement.lang).toBe('ja');
  });

  it('adopts a token from sign-in and forgets everything on sign-out', async () => {
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user({ user_id: 'user-2' }))));
    mount();
    expect(screen.getByTestId('probe')).toHaveTextContent('settled|-');
    act(() => latest?.login(fakeToken('user-2')));
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-2'));
    expect(latest?.isAuthenticated).toBe(true);
    expect(localStorage.getItem('lumeth-token')).toBe(fakeToken('user-2'));
    act(() => latest?.logout());
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|-'));
    expect(localStorage.getItem('lumeth-token')).toBeNull();
  });

  it('inside the desktop takes the token from the shell, never from storage', async () => {
    localStorage.setItem('lumeth-token', fakeToken('stale'));
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = {
      invoke: async () => ({ ready: true, apiPort: 51234, token: fakeToken('user-1') }),
      listen: () => () => undefined,
    };
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user())));
    mount();
    expect(history[0]?.loading).toBe(true);
    await waitFor(() => expect(screen.getByTestId('probe')).toHaveTextContent('settled|user-1'));
    expect(localStorage.getItem('lumeth-token')).toBeNull();
  });
});
