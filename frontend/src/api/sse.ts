// Server-sent events from a streamed response body. Chunks may split lines,
// CR LF pairs and multi-byte characters anywhere.

export type StreamEventHandler = (event: string, data: string) => void;

export interface ReadEventStreamOptions {
  /** Fail with "error_stream_ended" when the body ends without a "done" or "error" event. */
  requireTerminalEvent?: boolean;
  signal?: AbortSignal;
  /** Called for every chunk of the body that arrives, keep-alive comments included. */
  onActivity?: () => void;
}

const TERMINAL_EVENTS = new Set(['done', 'error']);

export async function readEventStream(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  onEvent: StreamEventHandler,
  options: ReadEventStreamOptions = {},
): Promise<void> {
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  let eventName = 'message';
  let dataLines: string[] = [];
  let sawTerminal = false;

  const dispatch = () => {
    if (dataLines.length === 0) return;
    const name = eventName;
    const data = dataLines.join('\n');
    dataLines = [];
    eventName = 'message';
    if (TERMINAL_EVENTS.has(name)) sawTerminal = true;
    onEvent(name, data);
  };

  const processLine = (raw: string) => {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line === '') {
      dispatch();
    } else if (line.startsWith('event:')) {
      eventName = line.slice(6).trim();
    } else if (line.startsWith('data:')) {
      const rest = line.slice(5);
      dataLines.push(rest.startsWith(' ') ? rest.slice(1) : rest);
    }
    // comments (":"), "id:" and "retry:" lines are ignored
  };

  const drainLines = () => {
    let newline = buffer.indexOf('\n');
    while (newline >= 0) {
      processLine(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
      newline = buffer.indexOf('\n');
    }
  };

  try {
    for (;;) {
      if (options.signal?.aborted) break;
      const { done, value } = await reader.read();
      if (done) break;
      options.onActivity?.();
      buffer += decoder.decode(value, { stream: true });
      drainLines();
    }
    if (options.signal?.aborted) return;
    buffer += decoder.decode();
    drainLines();
    if (buffer.length > 0) processLine(buffer);
    buffer = '';
    dispatch();
    if (options.requireTerminalEvent && !sawTerminal) {
      throw new Error('error_stream_ended');
    }
  } finally {
    try {
      reader.releaseLock();
    } catch {
      // already released
    }
  }
}
