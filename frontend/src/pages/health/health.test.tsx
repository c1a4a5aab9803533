import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const issue = (n: number, patch: Record<string, unknown> = {}) => ({
  issue_id: `i${n}`,
  issue_type: 'stale_artifact',
  severity: 'medium',
  status: 'open',
  source_doc_id: null,
  source_doc_type: null,
  title: `Issue ${n}`,
  detail: 'Older than its sources',
  remediation_action: 'Review it',
  remediation_target: 'insight',
  created_at: '2026-01-01T00:00:00Z',
  ...patch,
});

const source = (id: string, state: string, patch: Record<string, unknown> = {}) => ({
  doc_id: id,
  source_type: 'web',
  url: null,
  file_name: null,
  mime_type: null,
  file_size_bytes: null,
  title: `Source ${id}`,
  description: null,
  content_preview: null,
  extraction_status: 'completed',
  extraction_error: null,
  language_code: null,
  pipeline: { state, stage: null, completed_steps: 0, total_steps: 0, eta_ms: null, steps: [] },
  project_id: null,
  created_at: '2026-01-01T00:00:00Z',
  ...patch,
});

interface Setup {
  issues?: ReturnType<typeof issue>[];
  total?: number;
  sources?: unknown[];
}

function setup({ issues = [issue(1)], total = issues.length, sources = [] }: Setup = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen: { issues: string[]; sources: string[] } = { issues: [], sources: [] };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({ error: 'not here yet' }, { status: 404 })),
    http.get(`${API}/analytics/quality`, () => HttpResponse.json({ error: 'not here yet' }, { status: 404 })),
    http.get(`${API}/graph/refactor/quality-score`, () => HttpResponse.json({ error: 'not here yet' }, { status: 404 })),
    http.get(`${API}/knowledge-health/summary`, () => HttpResponse.json({ drift: 2, stale: 45, review_pending: 0, reprocess_candidate: 1 })),
    http.get(`${API}/knowledge-health/issues`, ({ request }) => {
      const url = new URL(request.url);
      seen.issues.push(url.search);
      return HttpResponse.json({ items: issues, total, limit: 20, offset: Number(url.searchParams.get('offset')) });
    }),
    http.get(`${API}/sources`, ({ request }) => {
      seen.sources.push(new URL(request.url).search);
      return HttpResponse.json({ items: sources, total: sources.length });
    }),
  );
  return seen;
}

describe('knowledge health page', () => {
  it('page 3 of 45 issues asks for offset 40 and pages through three pages; figures not served read "—"', async () => {
    const seen = setup({ issues: [issue(41), issue(42, { status: 'dismissed' })], total: 45 });
    renderApp('/health?page=3');
    expect(await screen.findByRole('heading', { level: 3, name: 'Issue 41' })).toBeInTheDocument();
    expect(seen.issues.at(-1)).toBe('?limit=20&offset=40');
    expect(screen.getByText('Page 3 of 3')).toBeInTheDocument();
    const rows = screen.getAllByTestId('health-issue');
    expect(within(rows[1]!).getByRole('button', { name: 'Dismissed' })).toBeDisabled();
    expect(within(rows[0]!).getByRole('button', { name: 'Dismiss' })).toBeEnabled();
    expect(within(screen.getByTestId('graph-quality')).getByText('—')).toBeInTheDocument();
    expect(within(screen.getByTestId('coaching-alignment')).getByText('—')).toBeInTheDocument();
  });

  it('a page past the end moves to the last page', async () => {
    const seen = setup({ issues: [], total: 45 });
    const { router } = renderApp('/health?page=9');
    await waitFor(() => expect(currentPath(router)).toBe('/health?page=3'));
    await waitFor(() => expect(seen.issues.at(-1)).toBe('?limit=20&offset=40'));
  });

  it('pressing "Drift" filters by open drift issues and presses the card', async () => {
    const seen = setup();
    const { router } = renderApp('/health?page=2');
    const drift = await screen.findByRole('button', { name: /Drift/ });
    await userEvent.click(drift);
    await waitFor(() => expect(currentPath(router)).toBe('/health?issue_type=memory_drift&status=open'));
    expect(screen.getByRole('button', { name: /Drift/ })).toHaveAttribute('aria-pressed', 'true');
    await waitFor(() => expect(seen.issues.at(-1)).toBe('?issue_type=memory_drift&status=open&limit=20&offset=0'));
  });

  // Each press starts from the address as it stands: a card pressed again before the page
  // has rendered the first press lets go of it.
  it.each([
    ['the source card', /Source Processing/, '/health'],
    ['an issue card', /Drift/, '/health?status=open'],
  ])('%s pressed twice before the page renders again takes both presses', async (_, name, after) => {
    setup();
    const { router } = renderApp('/health?page=2');
    const card = await screen.findByRole('button', { name });
    act(() => {
      card.click();
      card.click();
    });
    expect(currentPath(router)).toBe(after);
  });

  it('the queue shows processing and failed sources only, cuts long addresses, and the source card leaves it', async () => {
    const long = `https://example.org/${'x'.repeat(61)}`;
    setup({
      sources: [
        source('a', 'attention', { extraction_error: 'fetch failed', url: long }),
        source('b', 'processing'),
        source('c', 'ready', { extraction_error: 'old failure' }),
      ],
    });
    const { router } = renderApp('/health?issue_type=source_processing&returnTo=%2Fsources%2Fa');
    const queue = await screen.findByTestId('source-queue');
    const rows = within(queue).getAllByTestId('queue-source');
    expect(rows.map((row) => row.getAttribute('data-state'))).toEqual(['attention', 'processing']);
    const link = within(rows[0]!).getByRole('link', { name: `${long.slice(0, 60)}…` });
    expect(link).toHaveAttribute('target', '_blank');
    expect(link).toHaveAttribute('rel', 'noopener noreferrer');
    expect(within(rows[0]!).getByRole('button', { name: 'Retry source "Source a"' })).toBeInTheDocument();
    expect(within(rows[1]!).queryByRole('button', { name: /Retry/ })).toBeNull();
    expect(screen.getByRole('link', { name: 'Back' })).toHaveAttribute('href', '/sources/a');
    const card = screen.getByRole('button', { name: /Source Processing/ });
    expect(card).toHaveAttribute('aria-pressed', 'true');
    expect(within(card).getByText('2')).toBeInTheDocument();
    await userEvent.click(card);
    await waitFor(() => expect(currentPath(router)).toBe('/health?returnTo=%2Fsources%2Fa'));
    expect(await screen.findByTestId('health-issues')).toBeInTheDocument();
  });

  it('an address that is not a web address is shown as text, never as a link', async () => {
    setup({ sources: [source('a', 'attention', { url: 'javascript:alert(1)' })] });
    renderApp('/health?issue_type=source_processing');
    const row = await screen.findByTestId('queue-source');
    expect(within(row).getByText('javascript:alert(1)')).toBeInTheDocument();
    expect(within(row).queryByRole('link', { name: 'javascript:alert(1)' })).toBeNull();
  });

  it.each([
    {
      name: 'retrying',
      handler: http.post(`${API}/sources/a/reprocess`, () => HttpResponse.json({ source_id: 'a', job_id: 'j1', queued_jobs: ['extract'] })),
      press: async () => userEvent.click(screen.getByRole('button', { name: 'Retry source "Source a"' })),
    },
    {
      name: 'deleting',
      handler: http.delete(`${API}/sources/a`, () => HttpResponse.json({ success: true })),
      press: async () => {
        await userEvent.click(screen.getByRole('button', { name: 'Delete source "Source a"' }));
        await userEvent.click(await screen.findByTestId('delete-source-confirm'));
      },
    },
  ])('$name a source reads the health summary and the queue again', async ({ handler, press }) => {
    const seen = setup({ sources: [source('a', 'attention')] });
    let summaryCalls = 0;
    server.use(
      handler,
      http.get(`${API}/knowledge-health/summary`, () => {
        summaryCalls += 1;
        return HttpResponse.json({ drift: 0, stale: 0, review_pending: 0, reprocess_candidate: 1 });
      }),
    );
    renderApp('/health?issue_type=source_processing');
    await screen.findByTestId('queue-source');
    const queueReads = seen.sources.length;
    expect(summaryCalls).toBe(1);
    await press();
    await waitFor(() => expect(summaryCalls).toBe(2));
    await waitFor(() => expect(seen.sources.length).toBeGreaterThan(queueReads));
  });

  it.each([
    { action: 'retry', status: 409, toasts: ['Request failed. Try again.'] },
    { action: 'retry', status: 503, toasts: ['Server error. Try again later.'] },
    { action: 'delete', status: 409, toasts: ['Request failed. Try again.'] },
    { action: 'delete', status: 503, toasts: ['Server error. Try again later.'] },
  ])('a failed $action of a source answered $status raises one toast', async ({ action, status, toasts }) => {
    setup({ sources: [source('a', 'attention')] });
    const refuse = () => HttpResponse.json({ error: { message: 'no' } }, { status });
    server.use(http.post(`${API}/sources/a/reprocess`, refuse), http.delete(`${API}/sources/a`, refuse));
    renderApp('/health?issue_type=source_processing');
    await screen.findByTestId('queue-source');
    if (action === 'retry') {
      await userEvent.click(screen.getByRole('button', { name: 'Retry source "Source a"' }));
    } else {
      await userEvent.click(screen.getByRole('button', { name: 'Delete source "Source a"' }));
      await userEvent.click(await screen.findByTestId('delete-source-confirm'));
    }
    const viewport = screen.getByTestId('toast-viewport');
    await within(viewport).findByRole('alert');
    await waitFor(() => expect(within(viewport).getAllByRole('alert').map((toast) => toast.textContent)).toEqual(toasts));
  });

  it.each([
    { name: 'a refused dismissal (409) raises the request-failed toast', status: 409, toasts: ['Request failed. Try again.'] },
    { name: 'a server failure (503) raises only the shared server-error toast', status: 503, toasts: ['Server error. Try again later.'] },
  ])('$name', async ({ status, toasts }) => {
    setup();
    server.use(
      http.post(`${API}/knowledge-health/issues/:id/dismiss`, () => HttpResponse.json({ error: { message: 'no' } }, { status })),
    );
    renderApp('/health');
    const row = await screen.findByTestId('health-issue');
    await userEvent.click(within(row).getByRole('button', { name: 'Dismiss' }));
    const viewport = screen.getByTestId('toast-viewport');
    await within(viewport).findByRole('alert');
    await within(row).findByRole('button', { name: 'Dismiss' });
    expect(within(viewport).getAllByRole('alert').map((toast) => toast.textContent)).toEqual(toasts);
  });

  describe.each([
    { reply: 'held', shows: () => screen.findByRole('status', { name: 'Loading...' }) },
    { reply: 'failed', shows: () => screen.findByRole('heading', { name: 'Failed to load knowledge health issues' }) },
  ])('while the answer for the new choice is $reply', ({ reply, shows }) => {
    /** Answers requests that match `changed` as the case says (held until the test ends, or 500), others with `answer`. */
    const answerChanged = (changed: (url: URL) => boolean, answer: () => Response) => {
      let release: () => void = () => undefined;
      const held = new Promise<void>((resolve) => (release = resolve));
      const handler = async ({ request }: { request: Request }) => {
        const url = new URL(request.url);
        if (!changed(url)) return answer();
        if (reply === 'failed') return HttpResponse.json({ error: { message: 'boom' } }, { status: 500 });
        await held;
        return answer();
      };
      return { handler, release: () => release() };
    };

    it('the issue list of other filters never shows as the answer', async () => {
      setup();
      const issues = answerChanged(
        (url) => url.searchParams.get('severity') === 'high',
        () => HttpResponse.json({ items: [issue(1)], total: 1, limit: 20, offset: 0 }),
      );
      server.use(http.get(`${API}/knowledge-health/issues`, issues.handler));
      const { router } = renderApp('/health');
      expect(await screen.findByRole('heading', { level: 3, name: 'Issue 1' })).toBeInTheDocument();
      await act(async () => {
        await router.navigate('/health?severity=high');
      });
      await shows();
      expect(screen.queryByRole('heading', { level: 3, name: 'Issue 1' })).toBeNull();
      issues.release();
    });

    it("the queue of another scope never shows as the new scope's", async () => {
      setup();
      const sources = answerChanged(
        (url) => url.searchParams.get('project_id') === 'p1',
        () => HttpResponse.json({ items: [source('a', 'attention')], total: 1 }),
      );
      server.use(
        http.get(`${API}/projects`, () => HttpResponse.json({ items: [{ project_id: 'p1', name: 'Thesis' }] })),
        http.get(`${API}/sources`, sources.handler),
      );
      renderApp('/health?issue_type=source_processing');
      expect(await screen.findByTestId('queue-source')).toBeInTheDocument();
      await userEvent.click(await screen.findByTestId('scope-switcher'));
      await userEvent.click(within(await screen.findByRole('listbox', { name: 'Scope' })).getByRole('option', { name: 'Thesis' }));
      await shows();
      expect(screen.queryByTestId('queue-source')).toBeNull();
      expect(within(screen.getByRole('button', { name: /Source Processing/ })).getByText('—')).toBeInTheDocument();
      sources.release();
    });
  });
});
