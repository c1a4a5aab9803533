import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageNavigation } from '../api/login';
import { routes } from '../app/routes';
import { fakeToken, user } from '../test/fixtures';
import { AppProviders, currentPath, renderGuarded } from '../test/render';
import { API, server } from '../test/server';
import { useRegisterUnsavedChanges } from './unsaved/UnsavedChangesProvider';

const refused = () => HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 });
const replace = vi.fn();

beforeEach(() => {
  replace.mockReset();
  pageNavigation.replace = replace;
});

afterEach(() => {
  pageNavigation.replace = () => undefined;
});

/** The application with the page before the library in its history, the library shown. */
function renderLibraryAfter(previous: string) {
  const router = createMemoryRouter(routes, { initialEntries: [previous, '/library'], initialIndex: 1 });
  render(
    <AppProviders>
      <RouterProvider router={router} />
    </AppProviders>,
  );
  return router;
}

const cacheUser = () => localStorage.setItem('lumeth-user-cache', JSON.stringify({ user: user(), userId: 'user-1', cachedAt: 1 }));

describe('the way to sign-in after a 401', () => {
  it('the current user refused: the gate takes the page to sign-in in place of the library, and Back leaves sign-in', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(http.get(`${API}/auth/me`, refused));
    const router = renderLibraryAfter('/auth/register');
    await waitFor(() => expect(currentPath(router)).toBe('/auth/login?returnUrl=%2Flibrary'));
    expect(router.state.historyAction).toBe('REPLACE');
    expect(replace).not.toHaveBeenCalled();
    await act(async () => {
      await router.navigate(-1);
    });
    expect(currentPath(router)).toBe('/auth/register');
    await act(async () => undefined);
    expect(currentPath(router)).toBe('/auth/register');
  });

  it('a request of the page refused: the full-page redirect is the only road, the gate does not move the page too', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    cacheUser();
    // the current user never answers: the page's own requests are refused first
    server.use(
      http.get(`${API}/auth/me`, () => new Promise<Response>(() => undefined)),
      http.all(`${API}/*`, refused),
    );
    const router = renderLibraryAfter('/auth/register');
    await waitFor(() => expect(replace).toHaveBeenCalledTimes(1));
    expect(replace).toHaveBeenCalledWith(expect.stringMatching(/^\/auth\/login/));
    await screen.findByText('Loading...');
    await act(async () => undefined);
    expect(currentPath(router)).toBe('/library');
    expect(replace).toHaveBeenCalledTimes(1);
  });

  it('a visitor without a token is sent to sign-in in place of the page asked for', async () => {
    const router = renderLibraryAfter('/auth/register');
    await waitFor(() => expect(currentPath(router)).toBe('/auth/login?returnUrl=%2Flibrary'));
    expect(router.state.historyAction).toBe('REPLACE');
  });

  it('a signed-in user who needs onboarding is sent there in place of the page asked for', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(http.get(`${API}/auth/me`, () => HttpResponse.json(user({ onboarding_completed: false }))));
    const router = renderLibraryAfter('/auth/register');
    await waitFor(() => expect(router.state.location.pathname).toBe('/onboarding'));
    expect(router.state.historyAction).toBe('REPLACE');
  });
});

function Words() {
  const [text, setText] = useState('');
  useRegisterUnsavedChanges(text !== '', () => null);
  return <input aria-label="Body" value={text} onChange={(event) => setText(event.target.value)} />;
}

describe('the guard asked by a 401 redirect', () => {
  it('answers when its page goes away before the person could: nothing of the page is left to keep', async () => {
    const { unmount } = renderGuarded(<Words />);
    await userEvent.type(await screen.findByLabelText('Body'), 'draft');
    let answer: boolean | undefined;
    act(() => {
      window.dispatchEvent(
        new CustomEvent('lumeth:confirm-auth-navigation', { cancelable: true, detail: { resolve: (value: boolean) => (answer = value) } }),
      );
    });
    unmount();
    await waitFor(() => expect(answer).toBe(true));
  });
});
