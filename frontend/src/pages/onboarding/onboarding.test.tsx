import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const notHere = () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'Resource not found: route' } }, { status: 404 });

function newcomer() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  let completed = false;
  const calls: { method: string; path: string; body: unknown }[] = [];
  const record = async (request: Request) => {
    const text = request.method === 'GET' ? '' : await request.text();
    calls.push({ method: request.method, path: new URL(request.url).pathname.replace('/api/v1', ''), body: text ? JSON.parse(text) : undefined });
  };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ onboarding_completed: completed }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, async ({ request }) => (await record(request), notHere())),
    http.put(`${API}/analytics/preferences`, async ({ request }) => (await record(request), notHere())),
    http.post(`${API}/auth/onboarding/complete`, async ({ request }) => {
      await record(request);
      completed = true;
      return HttpResponse.json({ success: true });
    }),
  );
  return calls;
}

describe('onboarding', () => {
  it('choosing Japanese switches at once; the provider step refuses a rejected key, stores a good one and saves "ja"', async () => {
    const calls = newcomer();
    server.use(
      http.post(`${API}/providers/openai/test`, async ({ request }) => {
        const body = (await request.json()) as { api_key: string };
        calls.push({ method: 'POST', path: '/providers/openai/test', body });
        return HttpResponse.json(
          body.api_key === 'sk-good' ? { success: true, message: 'API key is valid' } : { success: false, message: 'API key validation failed: 401' },
        );
      }),
      http.post(`${API}/providers/openai/configure`, async ({ request }) => {
        calls.push({ method: 'POST', path: '/providers/openai/configure', body: await request.json() });
        return HttpResponse.json({ success: true });
      }),
    );
    const { router } = renderApp('/onboarding');
    await userEvent.click(await screen.findByRole('radio', { name: /日本語/ }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Lumeth は、あなた自身の資料を使って複雑な問題を考え抜く手助けをします。' })).toBeInTheDocument();
    expect(document.documentElement.lang).toBe('ja');
    expect(screen.getByRole('radio', { name: /日本語/ })).toHaveAttribute('tabindex', '0');
    await userEvent.click(screen.getByRole('link', { name: 'AI を設定する' }));

    const field = await screen.findByPlaceholderText('API キーを入力');
    await userEvent.type(field, '  sk-bad ');
    await userEvent.tab();
    expect(await screen.findByText('キーを確認できませんでした。キーを見直してもう一度お試しください。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '続ける' })).toBeDisabled();
    await userEvent.clear(field);
    await userEvent.type(field, 'sk-good');
    await userEvent.click(screen.getByRole('button', { name: '続ける' }));
    await waitFor(() => expect(currentPath(router)).toBe('/sessions'));
    expect(calls.filter((c) => !c.path.startsWith('/analytics/events'))).toEqual([
      { method: 'POST', path: '/providers/openai/test', body: { api_key: 'sk-bad' } },
      { method: 'POST', path: '/providers/openai/test', body: { api_key: 'sk-good' } },
      { method: 'POST', path: '/providers/openai/configure', body: { api_key: 'sk-good' } },
      { method: 'PUT', path: '/analytics/preferences', body: { preferred_language: 'ja' } },
      { method: 'POST', path: '/auth/onboarding/complete', body: undefined },
    ]);
  });

  it('the local path stores a server that answers and routes every task to it; an unreachable one is said so', async () => {
    const calls = newcomer();
    let reachable = false;
    server.use(
      http.post(`${API}/providers/local/test`, async ({ request }) => {
        calls.push({ method: 'POST', path: '/providers/local/test', body: await request.json() });
        return HttpResponse.json(
          reachable ? { success: true, message: 'Local provider test succeeded' } : { success: false, message: 'Local provider test failed: refused' },
        );
      }),
      http.post(`${API}/providers/local/configure`, async ({ request }) => {
        calls.push({ method: 'POST', path: '/providers/local/configure', body: await request.json() });
        return HttpResponse.json({ success: true });
      }),
      http.put(`${API}/providers/routing/preset`, async ({ request }) => {
        calls.push({ method: 'PUT', path: '/providers/routing/preset', body: await request.json() });
        return HttpResponse.json({ preset: 'privacy_first', description: '' });
      }),
    );
    const { router } = renderApp('/onboarding/provider');
    const address = await screen.findByLabelText('Server address');
    expect(address).toHaveValue('http://localhost:11434/v1');
    await userEvent.clear(address);
    await userEvent.type(address, ' http://127.0.0.1:8080/v1 ');
    await userEvent.click(screen.getByRole('button', { name: 'Use local model' }));
    expect(await screen.findByText("Couldn't reach a model server at this address. Check that it is running and try again.")).toBeInTheDocument();
    expect(currentPath(router)).toBe('/onboarding/provider');

    reachable = true;
    await userEvent.type(screen.getByLabelText(/^Model/), 'llama3.2');
    await userEvent.click(screen.getByRole('button', { name: 'Use local model' }));
    await waitFor(() => expect(currentPath(router)).toBe('/sessions'));
    expect(calls.filter((c) => c.path.startsWith('/providers') || c.path.startsWith('/auth'))).toEqual([
      { method: 'POST', path: '/providers/local/test', body: { endpoint_url: 'http://127.0.0.1:8080/v1' } },
      { method: 'POST', path: '/providers/local/test', body: { endpoint_url: 'http://127.0.0.1:8080/v1' } },
      { method: 'POST', path: '/providers/local/configure', body: { endpoint_url: 'http://127.0.0.1:8080/v1', model: 'llama3.2' } },
      { method: 'PUT', path: '/providers/routing/preset', body: { preset: 'privacy_first' } },
      { method: 'POST', path: '/auth/onboarding/complete', body: undefined },
    ]);
  });

  it('the sample step stores the notes as HTML, completes the onboarding and opens the first created note', async () => {
    const calls = newcomer();
    const created: { title: string; body: string; language_code?: string }[] = [];
    server.use(
      http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 100, offset: 0 })),
      http.post(`${API}/notes`, async ({ request }) => {
        const body = (await request.json()) as (typeof created)[number];
        created.push(body);
        return HttpResponse.json({ note_id: `n${created.length}`, title: body.title });
      }),
    );
    const { router } = renderApp('/onboarding/sample');
    await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
    expect(created.map((n) => n.title)).toEqual(['Weekly team sync — Jan 15', 'Product direction brainstorm', 'Reading notes: Deep Work']);
    for (const note of created) {
      expect(note.body.startsWith('<h2>')).toBe(true);
      expect(note.body).not.toContain('## ');
      expect(note.language_code).toBe('en');
    }
    expect(calls.some((c) => c.path === '/auth/onboarding/complete')).toBe(true);
  });

  it('a failed attempt offers "Retry", which only adds what is missing', async () => {
    newcomer();
    let fail = true;
    const titles: string[] = [];
    server.use(
      http.get(`${API}/notes`, () => HttpResponse.json({ items: titles.map((title, i) => ({ note_id: `n${i}`, title })), total: titles.length })),
      http.post(`${API}/notes`, async ({ request }) => {
        const body = (await request.json()) as { title: string };
        if (fail && titles.length === 1) return HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: no' } }, { status: 400 });
        titles.push(body.title);
        return HttpResponse.json({ note_id: `n${titles.length - 1}`, title: body.title });
      }),
    );
    const { router } = renderApp('/onboarding/sample');
    expect(await screen.findByRole('alert')).toHaveTextContent('Request failed. Try again.');
    expect(titles).toEqual(['Weekly team sync — Jan 15']);
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/notes/n0'));
    expect(titles).toHaveLength(3);
  });

  it.each([
    ['accepted', true],
    ['refused', false],
  ])('an answer about a key no longer in the field is ignored: the first key %s', async (_name, firstAccepted) => {
    newcomer();
    let answerFirst: () => void = () => undefined;
    const tested: string[] = [];
    server.use(
      http.post(`${API}/providers/openai/test`, async ({ request }) => {
        const { api_key } = (await request.json()) as { api_key: string };
        tested.push(api_key);
        if (api_key === 'sk-first') {
          await new Promise<void>((resolve) => {
            answerFirst = resolve;
          });
          return HttpResponse.json({ success: firstAccepted, message: '' });
        }
        return HttpResponse.json({ success: false, message: 'API key validation failed: 401' });
      }),
    );
    renderApp('/onboarding/provider');
    const field = await screen.findByPlaceholderText('Enter your API key');
    fireEvent.change(field, { target: { value: 'sk-first' } });
    fireEvent.blur(field);
    expect(await screen.findByText('Validating...')).toBeInTheDocument();
    fireEvent.change(field, { target: { value: 'sk-second' } });
    await waitFor(() => expect(tested).toEqual(['sk-first']));
    await act(async () => answerFirst());
    await waitFor(() => expect(screen.queryByText('Validating...')).toBeNull());
    expect(screen.queryByText('API key validated')).toBeNull();
    expect(screen.queryByText('Key validation failed. Check your key and try again.')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(await screen.findByText('Key validation failed. Check your key and try again.')).toBeInTheDocument();
    expect(tested).toEqual(['sk-first', 'sk-second']);
  });

  // The fields take keys while the provider is being set up. A field changed meanwhile is not
  // left behind: the page stays with it (the onboarding not completed yet), and pressing again
  // sets up what the field holds.
  it.each([
    {
      path: 'the key',
      provider: 'openai',
      field: () => screen.findByPlaceholderText('Enter your API key'),
      typed: ['sk-good', '-other'],
      press: 'Continue',
      sent: (text: string) => ({ api_key: text }),
    },
    {
      path: 'the local server',
      provider: 'local',
      field: () => screen.findByLabelText('Server address'),
      typed: ['http://127.0.0.1:8080/v1', '/chat'],
      press: 'Use local model',
      sent: (text: string) => ({ endpoint_url: text, model: null }),
    },
  ])('$path takes keys while the provider is being set up; a change made meanwhile is set up too', async ({ provider, field: find, typed: [before, during], press, sent }) => {
    const calls = newcomer();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const configured: unknown[] = [];
    server.use(
      http.post(`${API}/providers/${provider}/test`, () => HttpResponse.json({ success: true, message: 'ok' })),
      http.post(`${API}/providers/${provider}/configure`, async ({ request }) => {
        configured.push(await request.json());
        if (configured.length === 1) await held;
        return HttpResponse.json({ success: true });
      }),
      http.put(`${API}/providers/routing/preset`, () => HttpResponse.json({ preset: 'privacy_first', description: '' })),
    );
    const { router } = renderApp('/onboarding/provider');
    const field = await find();
    await userEvent.clear(field);
    await userEvent.type(field, before!);
    await userEvent.click(screen.getByRole('button', { name: press }));
    await waitFor(() => expect(configured).toHaveLength(1));
    await userEvent.click(field);
    await userEvent.keyboard(during!);
    expect(field).toHaveValue(before! + during!);
    expect(field).not.toHaveAttribute('readonly');
    release();
    await waitFor(() => expect(screen.getByRole('button', { name: press })).toBeEnabled());
    expect(currentPath(router)).toBe('/onboarding/provider');
    expect(field).toHaveValue(before! + during!);
    expect(field).toHaveFocus();
    expect(calls.some((call) => call.path === '/auth/onboarding/complete')).toBe(false);

    await userEvent.click(screen.getByRole('button', { name: press }));
    await waitFor(() => expect(currentPath(router)).toBe('/sessions'));
    expect(configured).toEqual([sent(before!), sent(before! + during!)]);
  });
});
