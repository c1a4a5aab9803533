import { screen, waitFor } from '@testing-library/react';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import ko from '../i18n/messages/ko.json';
import { fakeToken, user } from '../test/fixtures';
import { currentPath, renderApp } from '../test/render';
import { API, server, withoutInjectedPort } from '../test/server';

function signIn(overrides = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user(overrides))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    // analytics is a later area: its routes answer 404 for now
    http.post(`${API}/analytics/events`, () => HttpResponse.json({ error: 'not here yet' }, { status: 404 })),
  );
}

describe('route table', () => {
  it.each([
    ['/auth', '/auth/login', 'Welcome back.'],
    ['/auth/register', '/auth/register', 'Begin a private workspace.'],
  ])('signed out, %s shows %s', async (path, target, heading) => {
    withoutInjectedPort();
    const { router } = renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: heading })).toBeInTheDocument();
    expect(router.state.location.pathname).toBe(target);
  });

  it.each([
    ['/', '/sessions', 'Sessions', null],
    ['/ideas', '/sessions', 'Sessions', null],
    ['/knowledge/42', '/library?tab=insights', 'Library', false],
    ['/memory', '/library?tab=insights', 'Library', false],
    ['/writer', '/writer', 'Outputs', null],
    ['/writer/new', '/writer/new', 'New output', null],
  ])('signed in, %s lands on %s', async (path, target, heading, placeholder) => {
    signIn();
    const { router } = renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: heading })).toBeInTheDocument();
    expect(currentPath(router)).toBe(target);
    if (placeholder) expect(screen.getByTestId('not-built-yet')).toBeInTheDocument();
    else if (placeholder === false) expect(screen.getByRole('tab', { name: 'Insights', selected: true })).toBeInTheDocument();
  });

  it.each([
    ['/memory/abc?x=1#y', '/insights/abc?x=1#y', 'abc'],
    ['/decisions/a%2Fb', '/insights/a%2Fb', 'a/b'],
  ])('signed in, %s lands on the insight page %s', async (path, target, id) => {
    signIn();
    const asked: string[] = [];
    server.use(
      http.get(`${API}/insights/:id`, ({ params }) => {
        asked.push(String(params.id));
        return HttpResponse.json({
          doc_id: params.id,
          title: 'Kept insight',
          body: '',
          tags: [],
          status: 'active',
          origin: 'manual',
          source_session_ids: [],
          source_doc_ids: [],
          evidence_snippets: [],
          created_at: '2025-01-01T00:00:00Z',
          updated_at: '2025-01-01T00:00:00Z',
        });
      }),
    );
    const { router } = renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: 'Kept insight' })).toBeInTheDocument();
    expect(currentPath(router)).toBe(target);
    expect(asked).toContain(id);
  });

  it.each([
    ['/onboarding/complete', '/onboarding', 'Lumeth helps you think through complex problems using your own sources.'],
    ['/onboarding/readiness', '/onboarding/provider', 'Connect OpenAI or skip for now'],
  ])('needing onboarding, %s lands on %s', async (path, target, heading) => {
    signIn({ onboarding_completed: false });
    const { router } = renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: heading })).toBeInTheDocument();
    expect(currentPath(router)).toBe(target);
  });

  it('sends a signed-out visitor of the application to sign-in with the return path', async () => {
    const { router } = renderApp('/graph?center=e1');
    await waitFor(() => expect(currentPath(router)).toBe('/auth/login?returnUrl=%2Fgraph%3Fcenter%3De1'));
  });

  it('sends a signed-in user who still needs onboarding there', async () => {
    signIn({ onboarding_completed: false });
    const { router } = renderApp('/library');
    await waitFor(() => expect(router.state.location.pathname).toBe('/onboarding'));
  });

  it('sends an onboarded user away from onboarding', async () => {
    signIn();
    const { router } = renderApp('/onboarding/provider');
    await waitFor(() => expect(router.state.location.pathname).toBe('/sessions'));
  });

  it('sends a signed-in visitor of sign-in to a safe return path only', async () => {
    signIn();
    const { router } = renderApp('/auth/login?returnUrl=%2F%2Fevil.example');
    await waitFor(() => expect(router.state.location.pathname).toBe('/sessions'));
  });

  it.each([
    ['signed out, outside every group', '/no/such/page', false, 'Back to sign in'],
    ['signed in, under the application', '/sessions/a/b', true, 'Back to sessions'],
    ['signed in, outside every group', '/nowhere', true, 'Back to sessions'],
    ['under the sign-in group', '/auth/unknown', false, 'Back to sign in'],
  ])('%s: not found with "%s"', async (_name, path, signedIn, backLabel) => {
    if (signedIn) signIn();
    renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: 'Page not found' })).toBeInTheDocument();
    expect(screen.getByText('This page does not exist or is no longer available.')).toBeInTheDocument();
    expect(screen.getByRole('link', { name: backLabel })).toBeInTheDocument();
  });

  // A page whose whole content is its error names it as the page's own heading.
  it.each([
    ['/notes/gone', '/notes/gone', 'Note not found'],
    ['/insights/gone', '/insights/gone', 'Insight not found'],
    ['/writer/gone', '/outputs/gone', 'Output not found'],
    ['/projects/gone', '/projects/gone', "Couldn't load project"],
  ])('%s that the service does not know: its error is the page\'s first-level heading', async (path, route, title) => {
    signIn();
    server.use(
      http.get(`${API}${route}`, () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'gone' } }, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/projects/gone/overview`, () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'gone' } }, { status: 404 })),
    );
    renderApp(path);
    expect(await screen.findByRole('heading', { level: 1, name: title })).toBeInTheDocument();
    expect(screen.getAllByRole('heading', { level: 1 })).toHaveLength(1);
  });

  it('takes the Korean not-found title from its fixed table', async () => {
    renderApp('/no/such/page', { locale: 'ko', messages: ko });
    expect(await screen.findByRole('heading', { level: 1, name: '페이지를 찾을 수 없습니다' })).toBeInTheDocument();
  });

  it('shows the layout with its navigation for a signed-in user', async () => {
    signIn();
    renderApp('/library');
    const nav = await screen.findByRole('navigation', { name: 'Navigation' });
    expect(nav).toHaveAttribute('id', 'desktop-sidebar-nav');
    expect(screen.getByRole('link', { name: 'Library' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('combobox', { name: 'Search across all content' })).toBeInTheDocument();
    expect(document.getElementById('main-content')).not.toBeNull();
  });
});
