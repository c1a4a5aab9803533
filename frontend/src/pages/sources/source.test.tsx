import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse, type JsonBodyType } from 'msw';
import { describe, expect, it } from 'vitest';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, user } from '../../test/fixtures';
import { renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const source = (patch: Record<string, unknown> = {}) => ({
  doc_id: 's1',
  source_type: 'file',
  url: null,
  file_name: 'talk.mp4',
  mime_type: 'video/mp4',
  file_size_bytes: 3 * 1024 * 1024,
  title: null,
  description: null,
  content_preview: null,
  extraction_status: 'completed',
  extraction_error: null,
  language_code: 'fr',
  pipeline: { state: 'ready', stage: null, completed_steps: 0, total_steps: 0, eta_ms: null, steps: [] },
  project_id: null,
  created_at: new Date().toISOString(),
  ...patch,
});

function setup(answer: () => JsonBodyType, preferred_language = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const seen = { reads: 0, reprocess: 0 };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/entities`, ({ request }) =>
      new URL(request.url).searchParams.get('doc_id') === 's1'
        ? HttpResponse.json({ items: [{ entity_id: 'e1', canonical_name: 'Marie Curie', entity_type: 'person', aliases: [], mention_count: 2 }], total: 1 })
        : HttpResponse.json({ items: [], total: 0 }),
    ),
    http.get(`${API}/sources/s1`, () => {
      seen.reads += 1;
      return HttpResponse.json(answer());
    }),
    http.post(`${API}/sources/s1/reprocess`, () => {
      seen.reprocess += 1;
      return HttpResponse.json({ source_id: 's1', job_id: 'j1', queued_jobs: ['TranscribeAudio'] });
    }),
  );
  return seen;
}

describe('source page', () => {
  it('a video without text: kind "Video", size and language, "No content available" with "Try again", and its concepts', async () => {
    const seen = setup(() => source());
    renderApp('/sources/s1');
    expect(await screen.findByRole('heading', { level: 1, name: 'talk.mp4' })).toBeInTheDocument();
    expect(screen.getByText('Video')).toBeInTheDocument();
    expect(screen.getByText('3072 KB')).toBeInTheDocument();
    expect(screen.getByText('French')).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 2, name: 'No content available' })).toBeInTheDocument();
    expect(await screen.findByRole('link', { name: 'Marie Curie' })).toHaveAttribute('href', '/graph?q=Marie%20Curie');
    const status = screen.getByTestId('processing-status');
    expect(within(status).getByText('Ready')).toBeInTheDocument();
    const reads = seen.reads;
    await userEvent.click(within(status).getByRole('button', { name: 'Try again' }));
    expect(await screen.findByText('Retry queued: talk.mp4')).toBeInTheDocument();
    expect(seen.reprocess).toBe(1);
    await waitFor(() => expect(seen.reads).toBeGreaterThan(reads));
  });

  it('a double click on the empty state\'s "Try again" sends one retry', async () => {
    setup(() => source());
    let answer: () => void = () => undefined;
    let retries = 0;
    server.use(
      http.post(`${API}/sources/s1/reprocess`, async () => {
        retries += 1;
        await new Promise<void>((resolve) => {
          answer = resolve;
        });
        return HttpResponse.json({ source_id: 's1', job_id: 'j1', queued_jobs: [] });
      }),
    );
    renderApp('/sources/s1');
    const empty = (await screen.findByRole('heading', { level: 2, name: 'No content available' })).parentElement as HTMLElement;
    await userEvent.dblClick(within(empty).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(retries).toBe(1));
    answer();
    expect(await screen.findByText('Retry queued: talk.mp4')).toBeInTheDocument();
    expect(retries).toBe(1);
  });

  it('while processing: the banner with stage, steps and remaining time, and the markdown text', async () => {
    setup(() =>
      source({
        mime_type: 'text/markdown',
        file_name: 'roses.md',
        content_preview: '# Roses\n\nThey need **sun**.',
        pipeline: { state: 'processing', stage: 'ExtractEntities', completed_steps: 1, total_steps: 2, eta_ms: 90 * 60_000, steps: [] },
      }),
    );
    renderApp('/sources/s1?returnTo=%2Flibrary%3Ftab%3Dnotes');
    const banner = await screen.findByTestId('processing-banner');
    expect(within(banner).getByText('Identifying concepts')).toBeInTheDocument();
    expect(within(banner).getByText('Progress: 1/2')).toBeInTheDocument();
    expect(within(banner).getByText('Time remaining: 1h 30m')).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 1, name: 'Roses' })).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'View processing queue' })).toHaveAttribute(
      'href',
      '/health?issue_type=source_processing&returnTo=%2Fsources%2Fs1%3FreturnTo%3D%252Flibrary%253Ftab%253Dnotes',
    );
    const breadcrumb = screen.getByRole('navigation', { name: 'Breadcrumb' });
    expect(within(breadcrumb).getByRole('link', { name: 'Library' })).toHaveAttribute('href', '/library?tab=notes');
  });

  // A step that found no model says so in the person's language, with the way to the settings.
  it.each([
    { locale: 'en' as const, messages: en, reason: 'Identifying concepts failed: No AI model is set up. Add a provider in Settings > AI providers.', link: 'Set up an AI provider' },
    { locale: 'ja' as const, messages: ja, reason: '「概念を抽出中」に失敗しました: AIモデルが設定されていません。設定 > AI プロバイダーでプロバイダーを追加してください。', link: 'AI プロバイダーを設定' },
  ])('a concepts step that failed for want of a model, in $locale', async ({ locale, messages, reason, link }) => {
    setup(() =>
      source({
        mime_type: 'text/plain',
        file_name: 'notes.txt',
        content_preview: 'Roses need sun.',
        pipeline: {
          state: 'attention',
          stage: null,
          completed_steps: 1,
          total_steps: 2,
          eta_ms: null,
          steps: [
            { job_type: 'IndexDocument', status: 'completed', error_message: null },
            { job_type: 'ExtractEntities', status: 'failed', error_message: 'Internal server error: KG extraction requires a configured LLM provider (not mock)' },
          ],
        },
      }),
      locale,
    );
    renderApp('/sources/s1', { locale, messages });
    const status = await screen.findByTestId('processing-status');
    expect(within(status).getByTestId('attention-reason')).toHaveTextContent(reason);
    expect(within(status).getByRole('link', { name: link })).toHaveAttribute('href', '/settings?section=providers&returnTo=%2Fsources%2Fs1');
  });

  // A file of a kind with no reader: stored, ready, no text; the page says so in the person's
  // language (the side still reads "Ready", as the status is).
  it.each([
    { locale: 'en' as const, messages: en },
    { locale: 'ja' as const, messages: ja },
  ])('a file of a kind the program does not read says that no text could be read from it, in $locale', async ({ locale, messages }) => {
    setup(() => source({ file_name: 'random.bin', mime_type: 'application/octet-stream', file_size_bytes: 2048 }), locale);
    renderApp('/sources/s1', { locale, messages });
    expect(await screen.findByRole('heading', { level: 2, name: messages.sources.unread_kind })).toBeInTheDocument();
    expect(screen.getByText(messages.sources.unread_kind_text)).toBeInTheDocument();
    expect(screen.queryByText(messages.sources.no_content_text)).not.toBeInTheDocument();
    expect(within(screen.getByTestId('processing-status')).getByText(messages.common.source_state.ready)).toBeInTheDocument();
  });

  it('an uploaded HTML file shows its stored text, markup and all, as text', async () => {
    const markup = '<!DOCTYPE html>\n<html><body><h1>Roses</h1>\n<p>They need sun.</p></body></html>';
    setup(() => source({ file_name: 'roses.html', mime_type: 'text/html', content_preview: markup }));
    renderApp('/sources/s1');
    await screen.findByRole('heading', { level: 1, name: 'roses.html' });
    const shown = await screen.findByText((_content, element) => element?.textContent === markup && element.children.length === 0);
    expect(shown).toBeVisible();
    expect(screen.queryByRole('heading', { level: 1, name: 'Roses' })).not.toBeInTheDocument();
  });

  it('a missing source shows "Source not found" with the way back', async () => {
    setup(() => null);
    server.use(http.get(`${API}/sources/s1`, () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'gone' } }, { status: 404 })));
    renderApp('/sources/s1');
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByRole('heading', { level: 1, name: 'Source not found' })).toBeInTheDocument();
    expect(within(alert).getByRole('link', { name: 'Back to library' })).toHaveAttribute('href', '/library');
  });
});
