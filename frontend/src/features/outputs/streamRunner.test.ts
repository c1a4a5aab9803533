import { afterEach, describe, expect, it, vi } from 'vitest';
import { StreamRunner, streamErrorKey, type Opener } from './streamRunner';

const encoder = new TextEncoder();

/** A body whose chunks the test pushes; `close` ends it. */
function body() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  return {
    reader: stream.getReader(),
    push: (text: string) => controller.enqueue(encoder.encode(text)),
    close: () => controller.close(),
  };
}

const event = (name: string, data: string) => `event: ${name}\n${data.split('\n').map((line) => `data: ${line}`).join('\n')}\n\n`;

function runnerWith(open: Opener, idleMs = 1000) {
  return new StreamRunner({ open, idleMs, scheduleFrame: (callback) => {
    const id = setTimeout(callback, 0);
    return () => clearTimeout(id);
  } });
}

afterEach(() => {
  vi.useRealTimers();
});

describe('StreamRunner', () => {
  it.each([
    {
      name: 'chunks join; done without body yields the joined text',
      text: event('chunk', 'Hello ') + event('chunk', 'world') + event('done', '{"citations":[]}'),
      outcome: { content: 'Hello world', result: { citations: [] } },
      error: null,
      shown: 'Hello world',
    },
    {
      name: 'outline replaces the buffer; the result body wins',
      text: event('chunk', 'x') + event('outline', '# A\n# B') + event('done', '{"body":"final"}'),
      outcome: { content: 'final', result: { body: 'final' } },
      error: null,
      shown: 'final',
    },
    // a failed answer leaves nothing of itself on the page, only its error
    { name: 'done with bad JSON', text: event('chunk', 'x') + event('done', '{oops'), outcome: null, error: 'error_invalid_payload', shown: '' },
    { name: 'error as JSON', text: event('error', '{"error":"Provider exploded"}'), outcome: null, error: 'Provider exploded', shown: '' },
    {
      name: 'error after the model\'s raw answer',
      text: event('chunk', '{"outline": [{"title"') + event('outline', '{"outline": [{"title": "A"}]}') + event('error', '{"error":"Failed to parse outline"}'),
      outcome: null,
      error: 'Failed to parse outline',
      shown: '',
    },
    { name: 'error as text', text: event('error', 'plain words'), outcome: null, error: 'plain words', shown: '' },
    { name: 'no terminal event', text: event('chunk', 'x'), outcome: null, error: 'error_stream_ended', shown: '' },
  ])('$name', async ({ text, outcome, error, shown }) => {
    const stream = body();
    const runner = runnerWith(async () => stream.reader);
    const run = runner.start('/outputs/o/generate-draft', {});
    stream.push(text);
    stream.close();
    expect(await run).toEqual(outcome);
    expect(runner.getState().error).toBe(error);
    expect(runner.getState().running).toBe(false);
    expect(runner.getState().text).toBe(shown);
  });

  it('a start while one runs does nothing', async () => {
    const stream = body();
    const open = vi.fn(async () => stream.reader);
    const runner = runnerWith(open);
    const first = runner.start('/a', {});
    expect(await runner.start('/a', {})).toBeNull();
    stream.push(event('done', '{}'));
    stream.close();
    await first;
    expect(open).toHaveBeenCalledTimes(1);
  });

  it('chunk text reaches listeners at most once per frame', async () => {
    const stream = body();
    const frames: (() => void)[] = [];
    const runner = new StreamRunner({ open: async () => stream.reader, scheduleFrame: (callback) => {
      frames.push(callback);
      return () => undefined;
    } });
    const seen: string[] = [];
    runner.subscribe(() => seen.push(runner.getState().text));
    const run = runner.start('/a', {});
    stream.push(event('chunk', 'a') + event('chunk', 'b') + event('chunk', 'c'));
    await vi.waitFor(() => expect(frames.length).toBe(1));
    frames[0]!();
    expect(runner.getState().text).toBe('abc');
    stream.push(event('done', '{}'));
    stream.close();
    await run;
    expect(frames.length).toBe(1);
  });

  it('idle time-out: keep-alive comments restart the timer, silence ends the run', async () => {
    vi.useFakeTimers();
    const stream = body();
    const runner = runnerWith(async () => stream.reader, 1000);
    const run = runner.start('/a', {});
    await vi.advanceTimersByTimeAsync(800);
    stream.push(':\n\n');
    await vi.advanceTimersByTimeAsync(800);
    expect(runner.getState().running).toBe(true);
    stream.push(event('chunk', 'partial'));
    await vi.advanceTimersByTimeAsync(1001);
    expect(await run).toBeNull();
    expect(runner.getState()).toMatchObject({ running: false, error: 'error_timeout', text: '' });
  });

  it('abort yields nothing, records no error and ignores later events', async () => {
    const stream = body();
    const runner = runnerWith(async () => stream.reader);
    const run = runner.start('/a', {});
    stream.push(event('chunk', 'x'));
    runner.abort();
    expect(await run).toBeNull();
    expect(runner.getState()).toMatchObject({ running: false, error: null });
  });

  it('a failed answer before the stream keeps its message; a network failure is a connect error', async () => {
    const refused = runnerWith(async () => {
      throw new Error('error_server');
    });
    expect(await refused.start('/a', {})).toBeNull();
    expect(refused.getState().error).toBe('error_server');
    const offline = runnerWith(async () => {
      throw new TypeError('Failed to fetch');
    });
    await offline.start('/a', {});
    expect(offline.getState().error).toBe('error_connect_failed');
  });

  it.each([
    ['error_timeout', 'error_timeout'],
    ['error_stream_ended', 'error_stream_ended'],
    ['Provider said: rate limited', 'error_generate_failed'],
    [null, 'error_generate_failed'],
  ])('the message %s shows as %s', (message, key) => {
    expect(streamErrorKey(message)).toBe(key);
  });
});
