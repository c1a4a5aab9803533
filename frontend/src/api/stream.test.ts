import { http, HttpResponse } from 'msw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { API, server } from '../test/server';
import { appendJobEvent, followJobEvents, jobEventsRetryDelay, MAX_JOB_EVENTS, subscribeJobEvents } from './jobEvents';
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

  const update = (id: string) => `event: job_update\ndata: {"job_id":"${id}","status":"running"}\n\n`;
  const eventStream = (text: string) => new HttpResponse(text, { headers: { 'content-type': 'text/event-stream' } });

  it('reconnects after the stream ends or fails, backing off and starting again after each opened connection', async () => {
    // two connections that end, two failures (a restarting backend), one that ends, then the test stops
    const answers = [
      () => eventStream(update('a')),
      () => eventStream(update('b')),
      () => HttpResponse.error(),
      () => HttpResponse.json({ error: { code: 'SERVICE_UNAVAILABLE', message: 'x' } }, { status: 503 }),
      () => eventStream(update('c')),
    ];
    let requests = 0;
    server.use(http.get(`${API}/jobs/events`, () => answers[Math.min(requests++, answers.length - 1)]!()));
    const controller = new AbortController();
    const events: unknown[] = [];
    const waits: number[] = [];
    await followJobEvents(
      { onEvent: (e) => events.push((e as { job_id: string }).job_id), onError: vi.fn(), onClose: vi.fn() },
      controller.signal,
      {
        random: () => 0,
        wait: async (ms) => {
          waits.push(ms);
          if (waits.length === answers.length) controller.abort();
        },
      },
    );
    expect(events).toEqual(['a', 'b', 'c']);
    expect(requests).toBe(answers.length);
    // after "b" opened: 1 s; the two failures double it; "c" opened again: back to 1 s
    expect(waits).toEqual([1000, 1000, 2000, 4000, 1000]);
  });

  it('stops reconnecting when the session is refused or the caller aborts while waiting', async () => {
    let requests = 0;
    server.use(
      http.get(`${API}/jobs/events`, () => {
        requests += 1;
        return HttpResponse.json({}, { status: 401 });
      }),
    );
    await followJobEvents({ onEvent: vi.fn(), onError: vi.fn(), onClose: vi.fn() }, new AbortController().signal, { wait: vi.fn() });
    expect(requests).toBe(1);

    server.use(http.get(`${API}/jobs/events`, () => eventStream(update('a'))));
    const controller = new AbortController();
    const following = followJobEvents({ onEvent: vi.fn(), onError: vi.fn(), onClose: vi.fn() }, controller.signal, {
      onRetry: () => controller.abort(),
    });
    await expect(following).resolves.toBeUndefined();
  });

  it('the back-off doubles from one second to thirty, less up to a fifth at random', () => {
    expect([0, 1, 2, 3, 4, 5, 40].map((n) => jobEventsRetryDelay(n, () => 0))).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(jobEventsRetryDelay(0, () => 1)).toBe(800);
  });
});
