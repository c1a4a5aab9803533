import { readEventStream } from '../../api/sse';
import { openStream } from '../../api/stream';
import { STREAM_IDLE_MS, type StreamOpener, nextFrame } from '../../api/streamPacing';

// Runs one streamed generation (outline, draft or polish) at a time and keeps
// what the page shows of it. The text grows by `chunk` events and is handed
// to listeners at most once per display frame; `outline` replaces it at once;
// `done` carries the JSON result and `error` ends the run with a message.
// An idle timer ends a stalled run with "error_timeout": every byte read,
// keep-alive comments included, restarts it, so a long answer that keeps
// streaming is never cut. A run that fails leaves none of its text shown:
// what came before the failure is the model's unfinished (or unreadable)
// answer, and only the error is for the page.

export interface StreamRunnerState {
  /** The text shown while the answer grows. */
  text: string;
  running: boolean;
  /** A message key (see `streamErrorKey`) or a server's message. */
  error: string | null;
}

export interface StreamOutcome {
  /** The result's `body` when it is a text, else the streamed text. */
  content: string;
  result: Record<string, unknown> | null;
}

export type Opener = StreamOpener;

export interface StreamRunnerOptions {
  idleMs?: number;
  open?: Opener;
  /** Runs the callback before the next frame; answers a cancel function. */
  scheduleFrame?: (callback: () => void) => () => void;
}

const STREAM_ERROR_KEYS = new Set([
  'error_server_generic',
  'error_generate_failed',
  'error_no_response_body',
  'error_stream_ended',
  'error_connect_failed',
  'error_parse_failed',
  'error_network',
  'error_timeout',
  'error_server',
  'error_unknown',
  'error_request_failed',
  'error_invalid_payload',
]);

/** The message key shown for a failed stream; server texts are never shown as they are. */
export function streamErrorKey(message: string | null | undefined): string {
  return message && STREAM_ERROR_KEYS.has(message) ? message : 'error_generate_failed';
}

class StreamFailure extends Error {}

function errorMessageOf(data: string): string {
  try {
    const parsed: unknown = JSON.parse(data);
    if (parsed && typeof parsed === 'object' && typeof (parsed as { error?: unknown }).error === 'string') {
      return (parsed as { error: string }).error;
    }
  } catch {
    // plain text
  }
  return data;
}

export class StreamRunner {
  private state: StreamRunnerState = { text: '', running: false, error: null };
  private readonly listeners = new Set<() => void>();
  private readonly idleMs: number;
  private readonly open: Opener;
  private readonly scheduleFrame: (callback: () => void) => () => void;
  private controller: AbortController | null = null;
  private runId = 0;
  private buffer = '';
  private cancelFrame: (() => void) | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private reader: ReadableStreamDefaultReader<Uint8Array> | null = null;

  constructor(options: StreamRunnerOptions = {}) {
    this.idleMs = options.idleMs ?? STREAM_IDLE_MS;
    this.open = options.open ?? openStream;
    this.scheduleFrame = options.scheduleFrame ?? nextFrame;
  }

  getState = (): StreamRunnerState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get running(): boolean {
    return this.state.running;
  }

  private set(next: Partial<StreamRunnerState>) {
    this.state = { ...this.state, ...next };
    for (const listener of this.listeners) listener();
  }

  /** Clears the shown text (and a past error) while no stream runs. */
  clear() {
    if (this.state.running) return;
    this.buffer = '';
    this.set({ text: '', error: null });
  }

  private stopTimers() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  private armIdle(id: number) {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => {
      if (id !== this.runId) return;
      this.fail(id, 'error_timeout');
      this.stopRequest();
    }, this.idleMs);
  }

  /** Ends the current request; whatever it still delivers is ignored. */
  private stopRequest() {
    this.runId += 1;
    this.controller?.abort();
    this.controller = null;
    this.reader?.cancel().catch(() => undefined);
    this.reader = null;
  }

  /** Aborts the running stream, if any; it yields nothing and records no error. */
  abort() {
    if (!this.state.running) return;
    const id = this.runId;
    this.finish(id, {});
    this.stopRequest();
  }

  /**
   * Starts a stream. Answers the outcome, or null after a failure, an abort,
   * a sign-in redirect, or when another stream is already running.
   */
  async start(path: string, body: unknown): Promise<StreamOutcome | null> {
    if (this.state.running) return null;
    const id = ++this.runId;
    const controller = new AbortController();
    this.controller = controller;
    this.buffer = '';
    this.set({ text: '', error: null, running: true });
    this.armIdle(id);

    const current = () => id === this.runId;
    let result: Record<string, unknown> | null = null;

    const flush = () => {
      this.cancelFrame = null;
      if (current()) this.set({ text: this.buffer });
    };

    const onEvent = (event: string, data: string) => {
      if (!current() || controller.signal.aborted) return;
      if (event === 'chunk') {
        this.buffer += data;
        if (!this.cancelFrame) this.cancelFrame = this.scheduleFrame(flush);
      } else if (event === 'outline') {
        this.buffer = data;
        this.cancelFrame?.();
        this.cancelFrame = null;
        this.set({ text: this.buffer });
      } else if (event === 'done') {
        let parsed: unknown;
        try {
          parsed = JSON.parse(data);
        } catch {
          throw new StreamFailure('error_invalid_payload');
        }
        if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new StreamFailure('error_invalid_payload');
        result = parsed as Record<string, unknown>;
      } else if (event === 'error') {
        throw new StreamFailure(errorMessageOf(data));
      }
    };

    try {
      const reader = await this.open({ path, method: 'POST', body, signal: controller.signal });
      if (!current()) return null;
      if (!reader) {
        // a 401: the page is on its way to sign-in
        this.finish(id, {});
        return null;
      }
      this.reader = reader;
      this.armIdle(id);
      await readEventStream(reader, onEvent, {
        requireTerminalEvent: true,
        signal: controller.signal,
        onActivity: () => {
          if (current()) this.armIdle(id);
        },
      });
      if (!current()) return null;
      this.reader = null;
      const finalResult = result as Record<string, unknown> | null;
      const finalBody = finalResult?.body;
      const content = typeof finalBody === 'string' ? finalBody : this.buffer;
      this.buffer = content;
      this.finish(id, { text: content });
      return { content, result: finalResult };
    } catch (error) {
      if (!current()) return null;
      this.reader = null;
      let message = 'error_unknown';
      if (error instanceof StreamFailure || (error instanceof Error && STREAM_ERROR_KEYS.has(error.message))) {
        message = (error as Error).message;
      } else if (error instanceof TypeError) {
        message = 'error_connect_failed';
      } else if (error instanceof Error && error.message) {
        message = error.message;
      }
      this.fail(id, message);
      return null;
    }
  }

  private fail(id: number, error: string) {
    if (id !== this.runId || !this.state.running) return;
    this.buffer = '';
    this.finish(id, { text: '', error });
  }

  private finish(id: number, next: Partial<StreamRunnerState>) {
    if (id !== this.runId || !this.state.running) return;
    this.stopTimers();
    this.set({ text: this.buffer, ...next, running: false });
  }
}
