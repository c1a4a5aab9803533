// Starts the layout in its worker, or, when the worker does not start (an
// error event, or no message within two seconds), in main-thread slices of at
// most 8 ms per frame. The main thread never waits for the layout.
import { createLayout, layoutPositions, LAYOUT_BATCH, stepLayout, type LayoutInput } from './layoutCore';

const configuredStart = Number(import.meta.env.VITE_LAYOUT_WORKER_START_MS);
/** How long the worker may stay silent before the main thread takes over (the browser
 * checks' build sets a longer time: on a loaded test machine a worker can take seconds to
 * start, and those checks assert that the worker ran the layout). */
export const WORKER_START_TIMEOUT_MS = Number.isFinite(configuredStart) && configuredStart > 0 ? configuredStart : 2000;
export const SLICE_MS = 8;

export interface LayoutStats {
  iterations: number;
  ms: number;
  /** Whether the worker ran it, and the worker's address. */
  worker: boolean;
  workerUrl?: string;
  /** Why the main thread ran it: the worker reported an error, or stayed silent for 2 s. */
  fallback?: 'error' | 'timeout' | 'unavailable';
}

export interface LayoutCallbacks {
  onPositions(positions: Float32Array): void;
  onDone(positions: Float32Array, stats: LayoutStats): void;
}

export interface LayoutHandle {
  stop(): void;
  /** Whether the layout runs in the worker (false after the fallback). */
  readonly usesWorker: boolean;
}

let sharedWorker: Worker | null = null;
let workerUrl = '';
let workerBroken = false;
let nextId = 1;

/** Starts the layout worker ahead of the first layout (its module loads meanwhile). */
export function warmLayoutWorker(): void {
  startWorker();
}

function startWorker(): Worker | null {
  if (workerBroken || typeof Worker === 'undefined') return null;
  if (sharedWorker) return sharedWorker;
  try {
    // this exact form lets the bundler emit the worker as a module file of its own under assets/
    sharedWorker = new Worker(new URL('./layout.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    workerBroken = true;
    sharedWorker = null;
  }
  return sharedWorker;
}

function runOnMainThread(input: LayoutInput, callbacks: LayoutCallbacks, started: number, fallback: LayoutStats['fallback']): () => void {
  const state = createLayout(input);
  let frame = 0;
  let stopped = false;
  const tick = () => {
    if (stopped) return;
    const sliceEnd = performance.now() + SLICE_MS;
    let done = false;
    let since = 0;
    while (!done && performance.now() < sliceEnd) {
      done = stepLayout(state);
      since += 1;
      if (since >= LAYOUT_BATCH) break;
    }
    const positions = layoutPositions(state);
    if (done) {
      callbacks.onDone(positions, { iterations: state.iterations, ms: performance.now() - started, worker: false, fallback, workerUrl: workerUrl || undefined });
      return;
    }
    callbacks.onPositions(positions);
    frame = requestAnimationFrame(tick);
  };
  frame = requestAnimationFrame(tick);
  return () => {
    stopped = true;
    cancelAnimationFrame(frame);
  };
}

export function startLayout(input: LayoutInput, callbacks: LayoutCallbacks): LayoutHandle {
  const started = performance.now();
  const worker = startWorker();
  const id = nextId++;
  let stopFallback: (() => void) | null = null;
  let stopped = false;
  let heard = false;
  let usesWorker = Boolean(worker);

  const fallBack = (why: LayoutStats['fallback']) => {
    if (stopped || stopFallback) return;
    usesWorker = false;
    cleanup();
    stopFallback = runOnMainThread(input, callbacks, started, why);
  };
  const onMessage = (event: MessageEvent) => {
    const data = event.data as { type: string; id: number; positions?: Float32Array; iterations?: number; location?: string };
    if (data.id !== id || stopped) return;
    if (data.location) workerUrl = data.location;
    heard = true;
    clearTimeout(timer);
    if (data.type === 'positions' && data.positions) callbacks.onPositions(data.positions);
    if (data.type === 'done' && data.positions) {
      cleanup();
      callbacks.onDone(data.positions, { iterations: data.iterations ?? 0, ms: performance.now() - started, worker: true, workerUrl });
    }
  };
  const onError = () => {
    workerBroken = true;
    sharedWorker?.terminate();
    sharedWorker = null;
    if (!heard) fallBack('error');
  };
  const cleanup = () => {
    clearTimeout(timer);
    worker?.removeEventListener('message', onMessage);
    worker?.removeEventListener('error', onError);
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (worker) {
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    timer = setTimeout(() => {
      if (!heard) fallBack('timeout');
    }, WORKER_START_TIMEOUT_MS);
    const copy: LayoutInput = { nodes: input.nodes.slice(), edges: input.edges.slice(), maxIterations: input.maxIterations };
    worker.postMessage({ type: 'start', id, input: copy }, [copy.nodes.buffer, copy.edges.buffer]);
  } else {
    stopFallback = runOnMainThread(input, callbacks, started, 'unavailable');
  }
  return {
    stop() {
      stopped = true;
      cleanup();
      stopFallback?.();
      if (usesWorker) worker?.postMessage({ type: 'stop' });
    },
    get usesWorker() {
      return usesWorker;
    },
  };
}

/** Whether the worker had to be given up (for the page's figures). */
export const layoutWorkerBroken = () => workerBroken;

export { layoutPositions };
