import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../../test/fixtures';
import { currentPath, renderApp } from '../../../test/render';
import { API, server } from '../../../test/server';

function serve() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/providers/readiness`, () => HttpResponse.json({ core_ready: true, chat_ready: true })),
    http.get(`${API}/think-sessions`, () =>
      HttpResponse.json({
        items: [
          {
            session_id: 's1',
            topic: 'Pricing',
            purpose: 'general',
            session_mode: 'think',
            status: 'active',
            message_count: 2,
            created_at: '2026-12-01T10:00:00Z',
            activity_at: '2026-12-01T11:00:00Z',
            ended_at: null,
            preview_snippet: null,
          },
        ],
        total: 1,
        limit: 50,
        offset: 0,
      }),
    ),
  );
}

describe('sessions list', () => {
  // A busy machine renders a change of the address late: an arrow key pressed before that
  // render moves on from the tab the address holds, not from the one last rendered.
  it('a status tab clicked and an arrow key pressed before the page renders again move two tabs', async () => {
    serve();
    const { router } = renderApp('/sessions?returnTo=%2Fnotes');
    const active = await screen.findByTestId('status-active', {}, { timeout: 10_000 });
    act(() => {
      fireEvent.click(active);
      fireEvent.keyDown(active, { key: 'ArrowRight' });
    });
    expect(currentPath(router)).toBe('/sessions?returnTo=%2Fnotes&status=ended');
    await waitFor(() => expect(screen.getByTestId('status-ended')).toHaveAttribute('aria-selected', 'true'));
    await waitFor(() => expect(screen.getByTestId('status-ended')).toHaveFocus());
  });
});
