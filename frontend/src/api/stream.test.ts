import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { API, server } from '../test/server';
import { appendJobEvent, MAX_JOB_EVENTS, subscribeJobEvents } from './jobEvents';
import { pageNavigation } from './login';
import { readEventStream } from './sse';
import { openStream, readStreamError } from './stream';
import { storeToken } from './token';

describe('openStream', () => {
  const replace = vi.fn();
  const original = pageNavigation.replace;
  beforeEach(() => {
    replace.mockReset();
    pageNavigation.replace = replace;
  });
  afterEach(() => {
    pageNavigation.replace = original;
  });

  it('sends JSON with the bearer token and the caller headers, and reads the events', async () => {
    storeToken('tok');
    let headers: Headers | undefined;
    let body: unknown;
    server.use(
      http.post(`${API}/think-sessions/s1/messages/stream`, async ({ request }) => {
        headers = request.headers;
        body = await request.json();
        return new HttpResponse('event: token\ndata: hi\n\nevent: done\ndata: {}\n\n', {
          headers: { 'content-type': 'text/event-stream' },
        });
      }),
    );
    const reader = await openStream({
      path: '/think-sessions/s1/messages/stream',
      method: 'POST',
      body: { content: 'x' },
      headers: { Accept: 'text/event-stream' },
    });
    const events: string[] = [];
    await readEventStream(reader!, (name, data) => events.push(`${name}:${data}`), { requireTerminalEvent: true });
    expect(events).toEqual(['token:hi', 'done:{}']);
    expect(headers?.get('authorization')).toBe('Bearer tok');
    expect(headers?.get('content-type')).toBe('application/json');
    expect(headers?.get('accept')).toBe('text/event-stream');
    expect(body).toEqual({ content: 'x' });
  });

  it('a 401 runs the caller hook, redirects and answers null', async () => {
    const onUnauthorized = vi.fn();
    server.use(http.get(`${API}/jobs/events`, () => HttpResponse.json({}, { status: 401 })));
    expect(await openStream({ path: '/jobs/events', onUnauthorized })).toBeNull();
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    expect(replace).toHaveBeenCalledTimes(1);
  });

  it.each([
    [500, { error: { code: 'X', message: 'visible?' } }, 'error_server'],
    [503, 'not json', 'error_server'],
    [400, { error: { code: 'BAD_REQUEST', message: 'Bad request: too long' } }, 'Bad request: too long'],
    [409, { error: 'plain text error' }, 'plain text error'],
    [404, { nothing: true }, 'error_request_failed'],
    [422, 'not json', 'error_request_failed'],
  ])('status %i with %j fails with %j', async (status, payload, message) => {
    const response =
      typeof payload === 'string' ? new Response(payload, { status }) : Response.json(payload, { status });
    expect(await readStreamError(response)).toBe(message);
  });
});

describe('job events', () => {
  it('keeps the last 200 events', () => {
    let list: Record<string, unknown>[] = [];
    for (let i = 0; i < MAX_JOB_EVENTS + 1; i += 1) list = appendJobEvent(list, { i });
    expect(list).toHaveLength(MAX_JOB_EVENTS);
    expect(list[0]).toEqual({ i: 1 });
    expect(list.at(-1)).toEqual({ i: MAX_JOB_EVENTS });
  });

  it('hands on job updates, reports bad payloads and closes at the end', async () => {
    server.use(
      http.get(`${API}/jobs/events`, () =>
        new HttpResponse(
          'event: job_update\ndata: {"job_id":"j1","status":"running"}\n\n' +
            'event: heartbeat\ndata: {}\n\n' +
            'event: job_update\ndata: not-json\n\n' +
            'event: job_update\ndata: {"job_id":"j1","status":"done"}\n\n',
          { headers: { 'content-type': 'text/event-stream' } },
        ),
      ),
    );
    const events: unknown[] = [];
    const errors: string[] = [];
    const onClose = vi.fn();
    await subscribeJobEvents(
      { onEvent: (e) => events.push(e), onError: (m) => errors.push(m), onClose },
      new AbortController().signal,
    );
    expect(events).toEqual([
      { job_id: 'j1', status: 'running' },
      { job_id: 'j1', status: 'done' },
    ]);
    expect(errors).toEqual(['error_invalid_payload']);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('never reports an abort as an error', async () => {
    server.use(http.get(`${API}/jobs/events`, () => new HttpResponse(new ReadableStream(), { headers: { 'content-type': 'text/event-stream' } })));
    const controller = new AbortController();
    const onError = vi.fn();
    const done = subscribeJobEvents({ onEvent: vi.fn(), onError, onClose: vi.fn() }, controller.signal);
    controller.abort();
    await done;
    expect(onError).not.toHaveBeenCalled();
  });
});
