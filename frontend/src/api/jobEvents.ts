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
}

/** Follows the job progress stream until its body ends, it fails or the signal aborts. */
export async function subscribeJobEvents(handlers: JobEventHandlers, signal: AbortSignal): Promise<void> {
  try {
    const reader = await openStream({
      path: '/jobs/events',
      method: 'GET',
      headers: { Accept: 'text/event-stream' },
      signal,
      onUnauthorized: () => handlers.onClose(),
    });
    if (!reader) return;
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
    if (!signal.aborted) handlers.onClose();
  } catch (error) {
    if (signal.aborted || isAbortError(error)) return;
    handlers.onError(error instanceof Error ? error.message : 'error_unknown');
    handlers.onClose();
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
    setConnected(true);
    void subscribeJobEvents(
      {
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
