import { isPermanentError } from '../../api/errors';

// The ChatGPT device-code login's polling: one chain of timers. The delay starts at the
// server's interval (held between 1 s and 60 s); "slow_down" adds 5 s; a transient
// failure (network, time-out, 5xx) doubles it, at most three times in a row; 15 minutes
// after polling began the next poll ends the login instead. Stopping clears the timer,
// aborts the request in flight and silences every callback.

export const POLL_MIN_DELAY_MS = 1000;
export const POLL_MAX_DELAY_MS = 60_000;
export const SLOW_DOWN_STEP_MS = 5000;
export const MAX_TRANSIENT_RETRIES = 3;
export const POLL_DEADLINE_MS = 900_000;

const clampDelay = (ms: number) => Math.min(POLL_MAX_DELAY_MS, Math.max(POLL_MIN_DELAY_MS, ms));

/** The first delay from the server's `interval` in seconds. */
export function initialPollDelay(intervalSeconds: unknown): number {
  const seconds = typeof intervalSeconds === 'number' && Number.isFinite(intervalSeconds) ? intervalSeconds : 0;
  return clampDelay(seconds * 1000);
}

export interface PollState {
  delayMs: number;
  transientFailures: number;
}

/** What one poll gave: an answer's status, a failure worth retrying, or one that is not. */
export type PollOutcome = { kind: 'answer'; status: string } | { kind: 'transient'; error: unknown } | { kind: 'failed'; error: unknown };

export type PollStep =
  | { action: 'connected' }
  | { action: 'wait'; state: PollState }
  | { action: 'fail'; error: unknown };

export function classifyPollFailure(error: unknown): PollOutcome {
  return isPermanentError(error) ? { kind: 'failed', error } : { kind: 'transient', error };
}

/** The schedule's step after one poll. */
export function nextPollStep(state: PollState, outcome: PollOutcome): PollStep {
  if (outcome.kind === 'answer') {
    if (outcome.status === 'connected') return { action: 'connected' };
    const delayMs = outcome.status === 'slow_down' ? clampDelay(state.delayMs + SLOW_DOWN_STEP_MS) : state.delayMs;
    return { action: 'wait', state: { delayMs, transientFailures: 0 } };
  }
  if (outcome.kind === 'transient' && state.transientFailures < MAX_TRANSIENT_RETRIES) {
    return { action: 'wait', state: { delayMs: clampDelay(state.delayMs * 2), transientFailures: state.transientFailures + 1 } };
  }
  return { action: 'fail', error: outcome.error };
}

export interface PollTimers {
  now(): number;
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: PollTimers = {
  now: () => Date.now(),
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface PollingOptions {
  intervalSeconds: unknown;
  /** One poll; it must stop when the signal aborts. */
  poll(signal: AbortSignal): Promise<PollOutcome>;
  onConnected(): void;
  /** `timeout` after 15 minutes, else the failure that ended the login. */
  onFailed(reason: { timeout: true } | { timeout: false; error: unknown }): void;
  /** The delay before each poll (for tests and diagnostics). */
  onScheduled?(delayMs: number): void;
  timers?: PollTimers;
}

/** Starts polling; answers the function that stops it for good. */
export function startChatGptPolling(options: PollingOptions): () => void {
  const timers = options.timers ?? browserTimers;
  const startedAt = timers.now();
  let state: PollState = { delayMs: initialPollDelay(options.intervalSeconds), transientFailures: 0 };
  let stopped = false;
  let timer: unknown = null;
  let inFlight: AbortController | null = null;

  const schedule = () => {
    if (stopped) return;
    options.onScheduled?.(state.delayMs);
    timer = timers.set(() => void tick(), state.delayMs);
  };

  const tick = async () => {
    timer = null;
    if (stopped) return;
    if (timers.now() - startedAt >= POLL_DEADLINE_MS) {
      stopped = true;
      options.onFailed({ timeout: true });
      return;
    }
    const controller = new AbortController();
    inFlight = controller;
    let outcome: PollOutcome;
    try {
      outcome = await options.poll(controller.signal);
    } catch (error) {
      outcome = classifyPollFailure(error);
    }
    if (inFlight === controller) inFlight = null;
    if (stopped || controller.signal.aborted) return;
    const step = nextPollStep(state, outcome);
    if (step.action === 'connected') {
      stopped = true;
      options.onConnected();
    } else if (step.action === 'fail') {
      stopped = true;
      options.onFailed({ timeout: false, error: step.error });
    } else {
      state = step.state;
      schedule();
    }
  };

  schedule();
  return () => {
    stopped = true;
    if (timer !== null) timers.clear(timer);
    timer = null;
    inFlight?.abort();
    inFlight = null;
  };
}
