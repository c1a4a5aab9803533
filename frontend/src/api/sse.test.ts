import { describe, expect, it } from 'vitest';
import { readEventStream } from './sse';

type Event = [string, string];

function readerOf(chunks: Uint8Array[]): ReadableStreamDefaultReader<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(chunk);
      controller.close();
    },
  }).getReader();
}

/** Every way of cutting the encoded text into two or three pieces at byte offsets. */
function splits(text: string): Uint8Array[][] {
  const bytes = new TextEncoder().encode(text);
  const result: Uint8Array[][] = [[bytes]];
  for (let a = 1; a < bytes.length; a += 1) {
    result.push([bytes.slice(0, a), bytes.slice(a)]);
    const b = a + Math.max(1, Math.floor((bytes.length - a) / 2));
    if (b < bytes.length) result.push([bytes.slice(0, a), bytes.slice(a, b), bytes.slice(b)]);
  }
  return result;
}

async function collect(chunks: Uint8Array[], options = {}): Promise<Event[]> {
  const events: Event[] = [];
  await readEventStream(readerOf(chunks), (name, data) => events.push([name, data]), options);
  return events;
}

const CASES: { name: string; text: string; events: Event[] }[] = [
  { name: 'one message', text: 'data: hello\n\n', events: [['message', 'hello']] },
  { name: 'no blank after the colon', text: 'data:hello\n\n', events: [['message', 'hello']] },
  { name: 'only one leading blank is removed', text: 'data:  two\n\n', events: [['message', ' two']] },
  { name: 'named event, then the name resets', text: 'event: token\ndata: a\n\ndata: b\n\n', events: [['token', 'a'], ['message', 'b']] },
  { name: 'event name is trimmed', text: 'event:   done  \ndata: {}\n\n', events: [['done', '{}']] },
  { name: 'two data lines join with a line feed', text: 'data: one\ndata: two\n\n', events: [['message', 'one\ntwo']] },
  { name: 'CRLF line ends', text: 'event: delta\r\ndata: x\r\n\r\ndata: y\r\n\r\n', events: [['delta', 'x'], ['message', 'y']] },
  { name: 'comments, id and retry are ignored', text: ': keep-alive\nid: 7\nretry: 100\ndata: z\n\n', events: [['message', 'z']] },
  { name: 'blank lines without data dispatch nothing', text: '\n\n\ndata: q\n\n\n', events: [['message', 'q']] },
  { name: 'a last unterminated line is dispatched', text: 'data: tail', events: [['message', 'tail']] },
  { name: 'multi-byte characters', text: 'data: 한국어 — ünïcödé 🧭\n\n', events: [['message', '한국어 — ünïcödé 🧭']] },
  { name: 'empty data line', text: 'data:\n\n', events: [['message', '']] },
];

describe('readEventStream', () => {
  it.each(CASES)('$name: same events however the bytes are cut', async ({ text, events }) => {
    for (const chunks of splits(text)) {
      expect(await collect(chunks)).toEqual(events);
    }
  });

  it.each([
    { text: 'data: partial\n\n', require: true, fails: true },
    { text: 'event: done\ndata: {}\n\n', require: true, fails: false },
    { text: 'event: error\ndata: {"message":"x"}\n\n', require: true, fails: false },
    { text: 'data: partial\n\n', require: false, fails: false },
  ])('terminal event required=$require in "$text" fails=$fails', async ({ text, require, fails }) => {
    const run = collect([new TextEncoder().encode(text)], { requireTerminalEvent: require });
    if (fails) await expect(run).rejects.toThrow('error_stream_ended');
    else await expect(run).resolves.toBeDefined();
  });

  it('does not fail for a missing terminal event after an abort', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(
      collect([new TextEncoder().encode('data: x\n\n')], { requireTerminalEvent: true, signal: controller.signal }),
    ).resolves.toEqual([]);
  });

  it('reports activity for every chunk read, keep-alive comments included', async () => {
    const encode = (text: string) => new TextEncoder().encode(text);
    let activity = 0;
    const events = await collect([encode(':\n\n'), encode(':\n\n'), encode('event: done\ndata: {}\n\n')], {
      onActivity: () => {
        activity += 1;
      },
    });
    expect(activity).toBe(3);
    expect(events).toEqual([['done', '{}']]);
  });

  it('releases the reader lock in every case', async () => {
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('data: x\n\n'));
        controller.close();
      },
    });
    await expect(readEventStream(stream.getReader(), () => undefined, { requireTerminalEvent: true })).rejects.toThrow();
    expect(stream.locked).toBe(false);
  });
});
