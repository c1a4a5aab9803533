import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TurnRunner, type TurnOutcome } from './turnRunner';

// A body the test writes to piece by piece.
function controlledBody() {
  const encoder = new TextEncoder();
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  return {
    reader: stream.getReader(),
    write: (text: string) => controller.enqueue(encoder.encode(text)),
    close: () => controller.close(),
  };
}

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
};

describe('turn runner', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const runner = (body: ReturnType<typeof controlledBody>, idleMs = 20_000) =>
    new TurnRunner({ idleMs, open: async () => body.reader, scheduleFrame: (callback) => {
      const id = setTimeout(callback, 0);
      return () => clearTimeout(id);
    } });

  it('every byte restarts the idle timer: a long pause bridged by keep-alives completes', async () => {
    const body = controlledBody();
    const turn = runner(body);
    const deltas: unknown[] = [];
    const outcome = turn.start('s1', { message: 'hi' }, (delta) => deltas.push(delta));
    await flush();
    body.write('event: chunk\ndata: Hel\n\n');
    for (let i = 0; i < 2; i += 1) {
      await vi.advanceTimersByTimeAsync(15_000);
      body.write(': keep-alive\n\n');
      await flush();
    }
    body.write('event: graph_delta\ndata: {"nodes":[{"entity_id":"a"}],"edges":[]}\n\n');
    body.write('event: graph_status\ndata: {"status":"running","node_count":1}\n\n');
    body.write('event: chunk\ndata: lo\n\nevent: done\ndata: {"message_id":"m2","user_message_id":"u1","coaching_intent":"risk"}\n\n');
    body.close();
    const result = (await outcome) as Extract<TurnOutcome, { kind: 'done' }>;
    expect(result.kind).toBe('done');
    expect(result.text).toBe('Hello');
    expect(result.result).toMatchObject({ message_id: 'm2', user_message_id: 'u1', coaching_intent: 'risk' });
    expect(deltas).toEqual([{ nodes: [{ entity_id: 'a' }], edges: [] }]);
    expect(turn.getState().graphStatus).toEqual({ status: 'running', node_count: 1, reason: null });
  });

  it('a quiet body ends with error_timeout and keeps the partial text', async () => {
    const body = controlledBody();
    const turn = runner(body);
    const outcome = turn.start('s1', { message: 'hi' });
    await flush();
    body.write('event: chunk\ndata: partial\n\n');
    await flush();
    await vi.advanceTimersByTimeAsync(20_001);
    expect(await outcome).toEqual({ kind: 'error', error: { message: 'error_timeout' } });
    expect(turn.getState()).toMatchObject({ streaming: false, text: 'partial', error: { message: 'error_timeout' } });
  });

  it.each([
    ['an error with the stored user message', 'event: error\ndata: {"error":"boom","user_message_id":"u7"}\n\n', { message: 'boom', user_message_id: 'u7' }],
    ['an error without JSON', 'event: error\ndata: nope\n\n', { message: 'error_invalid_payload' }],
    ['a done without JSON', 'event: done\ndata: nope\n\n', { message: 'error_stream_ended' }],
    ['a body that ends without a terminal event', 'event: chunk\ndata: x\n\nevent: complete\ndata: {}\n\n', { message: 'error_stream_ended' }],
  ])('%s', async (_name, text, error) => {
    const body = controlledBody();
    const turn = runner(body);
    const outcome = turn.start('s1', { message: 'hi' });
    await flush();
    body.write(text);
    body.close();
    expect(await outcome).toEqual({ kind: 'error', error });
  });

  it('a cancelled turn changes nothing afterwards', async () => {
    const body = controlledBody();
    const turn = runner(body);
    const deltas: unknown[] = [];
    const outcome = turn.start('s1', { message: 'hi' }, (delta) => deltas.push(delta));
    await flush();
    turn.cancel();
    expect(await outcome).toEqual({ kind: 'stopped' });
    expect(turn.getState().streaming).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(turn.getState().error).toBeNull();
    expect(deltas).toEqual([]);
  });
});
