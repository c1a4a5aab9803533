import { useCallback, useEffect, useRef, useState } from 'react';
import { isAbortError } from './errors';
import { readEventStream } from './sse';
import { openStream } from './stream';

/** One progress event of a job of the caller's vault. */
export interface JobEvent {
  job_id: string;
  vault_id: string | null;
  /** "pending", "running", "completed", "failed" or "cancelled". */
  status: string;
  progress: number | null;
  message: string | null;
}

export const MAX_JOB_EVENTS = 200;

export interface JobEventHandlers {
  onEvent(event: JobEvent): void;
  onError(message: string): void;
  onClose(): void;
  /** The stream answered and its events start to arrive. */
  onOpen?(): void;
}

/** How one subscription ended: the caller aborted it, the server refused the session, the body ended, or it failed. */
export type JobStreamEnd = 'aborted' | 'unauthorized' | 'closed' | 'failed';

/** Follows the job progress stream until its body ends, it fails or the signal aborts. */
export async function subscribeJobEvents(handlers: JobEventHandlers, signal: AbortSignal): Promise<JobStreamEnd> {
  let unauthorized = false;
  try {
    const reader = await openStream({
      path: '/jobs/events',
      method: 'GET',
      headers: { Accept: 'text/event-stream' },
      signal,
      onUnauthorized: () => {
        unauthorized = true;
        handlers.onClose();
      },
    });
    if (!reader) return unauthorized ? 'unauthorized' : 'aborted';
    handlers.onOpen?.();
    await readEventStream(
      reader,
      (name, data) => {
        if (name !== 'job_update') return;
        let payload: unknown;
        try {
          payload = JSON.parse(data);
        } catch {
          handlers.onError('error_invalid_payload');
          return;
        }
        handlers.onEvent(payload as JobEvent);
      },
      { signal },
    );
    if (signal.aborted) return 'aborted';
    handlers.onClose();
    return 'closed';
  } catch (error) {
    if (signal.aborted || isAbortError(error)) return 'aborted';
    handlers.onError(error instanceof Error ? error.message : 'error_unknown');
    handlers.onClose();
    return 'failed';
  }
}

/** The first wait before reconnecting to the job stream, and the longest. */
export const JOB_EVENTS_RETRY_FIRST_MS = 1000;
export const JOB_EVENTS_RETRY_MAX_MS = 30_000;

/**
 * The wait before reconnect attempt `attempt` (0 for the first after a
 * connection was lost): doubling from one second up to thirty, with up to a
 * fifth taken off at random so that several windows do not come back in step.
 */
export function jobEventsRetryDelay(attempt: number, random: () => number = Math.random): number {
  const full = Math.min(JOB_EVENTS_RETRY_MAX_MS, JOB_EVENTS_RETRY_FIRST_MS * 2 ** Math.min(attempt, 16));
  return Math.round(full * (1 - 0.2 * random()));
}

/** Resolves after `ms`, or at once when the signal aborts. */
function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
  });
}

export interface FollowJobEventsOptions {
  /** Told before each wait for a reconnection. */
  onRetry?(delayMs: number, attempt: number): void;
  /** The wait itself; a test may answer at once. */
  wait?(ms: number, signal: AbortSignal): Promise<void>;
  random?(): number;
}

/**
 * Follows the job progress stream for as long as the signal allows: after the
 * stream ends or fails (a restarted backend, a dropped connection) it
 * reconnects with back-off, and a connection that opened starts the back-off
 * again from the first delay. A refused session (401) ends it: the page is
 * already on its way to sign-in.
 */
export async function followJobEvents(
  handlers: JobEventHandlers,
  signal: AbortSignal,
  options: FollowJobEventsOptions = {},
): Promise<void> {
  const wait = options.wait ?? pause;
  let attempt = 0;
  while (!signal.aborted) {
    const end = await subscribeJobEvents(
      {
        ...handlers,
        onOpen: () => {
          attempt = 0;
          handlers.onOpen?.();
        },
      },
      signal,
    );
    if (end === 'aborted' || end === 'unauthorized' || signal.aborted) return;
    const delay = jobEventsRetryDelay(attempt, options.random);
    options.onRetry?.(delay, attempt);
    attempt += 1;
    await wait(delay, signal);
  }
}

/** Appends an event, keeping only the last `MAX_JOB_EVENTS`. */
export function appendJobEvent<T>(events: readonly T[], event: T): T[] {
  const next = [...events, event];
  return next.length > MAX_JOB_EVENTS ? next.slice(next.length - MAX_JOB_EVENTS) : next;
}

export function useJobEvents() {
  const [events, setEvents] = useState<JobEvent[]>([]);
  const [isConnected, setConnected] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const controller = useRef<AbortController | null>(null);

  const disconnect = useCallback(() => {
    controller.current?.abort();
    controller.current = null;
    setConnected(false);
  }, []);

  const connect = useCallback(() => {
    controller.current?.abort();
    const current = new AbortController();
    controller.current = current;
    setError(null);
    void followJobEvents(
      {
        onOpen: () => {
          if (controller.current === current) {
            setConnected(true);
            setError(null);
          }
        },
        onEvent: (event) => {
          if (controller.current === current) setEvents((list) => appendJobEvent(list, event));
        },
        onError: (message) => {
          if (controller.current === current) setError(message);
        },
        onClose: () => {
          if (controller.current === current) setConnected(false);
        },
      },
      current.signal,
    );
  }, []);

  const clearEvents = useCallback(() => setEvents([]), []);

  useEffect(() => () => controller.current?.abort(), []);

  return { events, isConnected, error, connect, disconnect, clearEvents };
}
