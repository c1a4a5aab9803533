import { readEventStream } from '../../api/sse';
import { openStream } from '../../api/stream';
import { STREAM_IDLE_MS, type StreamOpener, nextFrame } from '../../api/streamPacing';
import type { GraphDelta, GraphStatus } from './liveGraph';

// One streamed turn of a session's conversation at a time. "chunk" text grows
// the answer (handed to listeners at most once per display frame), "done"
// carries the result, "error" ends the turn; "graph_delta" and "graph_status"
// feed the session map. An idle timer ends a stalled turn with
// "error_timeout": every byte read, keep-alive comments included, restarts it.
// Each start raises a generation counter, so whatever an older turn still
// delivers changes nothing.

export interface TurnRequest {
  message: string;
  context_card_ids?: string[];
  retry_for_message_id?: string;
  system_seed?: string;
  suppress_user_message?: boolean;
}

export interface TurnResult {
  message_id?: string;
  user_message_id?: string;
  model?: string;
  coaching_intent?: string | null;
  coaching_question_text?: string | null;
}

export interface TurnError {
  message: string;
  user_message_id?: string;
}

export interface TurnState {
  text: string;
  streaming: boolean;
  error: TurnError | null;
  result: TurnResult | null;
  graphStatus: GraphStatus | null;
}

export type TurnOutcome = { kind: 'done'; result: TurnResult; text: string } | { kind: 'error'; error: TurnError } | { kind: 'stopped' };

export type TurnOpener = StreamOpener;

export interface TurnRunnerOptions {
  idleMs?: number;
  open?: TurnOpener;
  scheduleFrame?: (callback: () => void) => () => void;
}

const ERROR_KEYS = new Set([
  'error_stream_ended',
  'error_invalid_payload',
  'error_timeout',
  'error_connect_failed',
  'error_no_response_body',
  'error_network',
]);

class TurnFailure extends Error {
  constructor(
    message: string,
    readonly userMessageId?: string,
  ) {
    super(message);
  }
}

const INITIAL: TurnState = { text: '', streaming: false, error: null, result: null, graphStatus: null };

function parseObject(data: string): Record<string, unknown> | null {
  try {
    const parsed: unknown = JSON.parse(data);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const optionalText = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);

export class TurnRunner {
  private state: TurnState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly idleMs: number;
  private readonly open: TurnOpener;
  private readonly scheduleFrame: (callback: () => void) => () => void;
  private generation = 0;
  private controller: AbortController | null = null;
  private buffer = '';
  private cancelFrame: (() => void) | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private reader: ReadableStreamDefaultReader<Uint8Array> | null = null;

  constructor(options: TurnRunnerOptions = {}) {
    this.idleMs = options.idleMs ?? STREAM_IDLE_MS;
    this.open = options.open ?? openStream;
    this.scheduleFrame = options.scheduleFrame ?? nextFrame;
  }

  getState = (): TurnState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  get streaming(): boolean {
    return this.state.streaming;
  }

  private set(next: Partial<TurnState>) {
    this.state = { ...this.state, ...next };
    for (const listener of this.listeners) listener();
  }

  private stopTimers() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  private stopReader() {
    this.reader?.cancel().catch(() => undefined);
    this.reader = null;
  }

  /** Stops the running turn without an error; late events of it are ignored. */
  cancel() {
    this.generation += 1;
    this.stopTimers();
    this.controller?.abort();
    this.controller = null;
    this.stopReader();
    if (this.state.streaming) this.set({ streaming: false });
  }

  /** Cancels and clears the text, error, result and map status. */
  reset() {
    this.cancel();
    this.buffer = '';
    this.set({ ...INITIAL });
  }

  /**
   * Runs a turn; answers how it ended. `onDelta` receives the map additions
   * of this turn, in arrival order, only while the turn is current.
   */
  async start(sessionId: string, body: TurnRequest, onDelta?: (delta: GraphDelta) => void): Promise<TurnOutcome> {
    this.cancel();
    const id = ++this.generation;
    const controller = new AbortController();
    this.controller = controller;
    this.buffer = '';
    this.set({ text: '', streaming: true, error: null, result: null, graphStatus: null });
    const current = () => id === this.generation;

    let timedOut = false;
    const armIdle = () => {
      if (this.idleTimer) clearTimeout(this.idleTimer);
      this.idleTimer = setTimeout(() => {
        if (!current()) return;
        timedOut = true;
        controller.abort();
        this.stopReader();
      }, this.idleMs);
    };
    armIdle();

    let result: TurnResult | null = null;
    const flush = () => {
      this.cancelFrame = null;
      if (current()) this.set({ text: this.buffer });
    };

    const onEvent = (event: string, data: string) => {
      if (!current()) return;
      if (event === 'chunk') {
        this.buffer += data;
        if (!this.cancelFrame) this.cancelFrame = this.scheduleFrame(flush);
      } else if (event === 'done') {
        const parsed = parseObject(data);
        if (!parsed) throw new TurnFailure('error_stream_ended');
        result = {
          message_id: optionalText(parsed.message_id),
          user_message_id: optionalText(parsed.user_message_id),
          model: optionalText(parsed.model),
          coaching_intent: optionalText(parsed.coaching_intent) ?? null,
          coaching_question_text: optionalText(parsed.coaching_question_text) ?? null,
        };
      } else if (event === 'error') {
        const parsed = parseObject(data);
        if (!parsed || typeof parsed.error !== 'string') throw new TurnFailure('error_invalid_payload');
        throw new TurnFailure(parsed.error, optionalText(parsed.user_message_id));
      } else if (event === 'graph_delta') {
        const parsed = parseObject(data);
        if (parsed) onDelta?.(parsed);
      } else if (event === 'graph_status') {
        const parsed = parseObject(data);
        if (parsed && typeof parsed.status === 'string') {
          this.set({
            graphStatus: {
              status: parsed.status,
              node_count: typeof parsed.node_count === 'number' ? parsed.node_count : undefined,
              reason: typeof parsed.reason === 'string' ? parsed.reason : null,
            },
          });
        }
      }
    };

    const fail = (error: TurnError): TurnOutcome => {
      this.stopTimers();
      this.controller = null;
      this.set({ text: this.buffer, streaming: false, error });
      return { kind: 'error', error };
    };

    try {
      const reader = await this.open({ path: `/think-sessions/${encodeURIComponent(sessionId)}/generate`, method: 'POST', body, signal: controller.signal });
      if (!current()) return { kind: 'stopped' };
      if (!reader) {
        // a 401: the page is on its way to sign-in
        this.stopTimers();
        this.set({ streaming: false });
        return { kind: 'stopped' };
      }
      this.reader = reader;
      armIdle();
      await readEventStream(reader, onEvent, {
        requireTerminalEvent: true,
        signal: controller.signal,
        onActivity: () => {
          if (current()) armIdle();
        },
      });
      if (current()) this.reader = null;
      if (!current()) return { kind: 'stopped' };
      if (timedOut) return fail({ message: 'error_timeout' });
      const done = result as TurnResult | null;
      if (!done) return fail({ message: 'error_stream_ended' });
      this.stopTimers();
      this.controller = null;
      this.set({ text: this.buffer, streaming: false, result: done });
      return { kind: 'done', result: done, text: this.buffer };
    } catch (error) {
      if (!current()) return { kind: 'stopped' };
      if (timedOut) return fail({ message: 'error_timeout' });
      if (error instanceof TurnFailure) return fail({ message: error.message, user_message_id: error.userMessageId });
      if (controller.signal.aborted) {
        this.stopTimers();
        this.set({ streaming: false });
        return { kind: 'stopped' };
      }
      const message = error instanceof Error && ERROR_KEYS.has(error.message) ? error.message : error instanceof TypeError ? 'error_connect_failed' : 'error_unknown';
      return fail({ message });
    }
  }
}
