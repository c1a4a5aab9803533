import type { OpenStreamOptions } from './stream';

// What the streamed generations share: how a stream is opened (tests pass their
// own), how long a stream may stay silent, and the per-frame scheduling that
// keeps a fast stream to one refresh per display frame.

/** Opens a streamed request; null when the answer has no body. */
export type StreamOpener = (options: OpenStreamOptions) => Promise<ReadableStreamDefaultReader<Uint8Array> | null>;

const configuredIdle = Number(import.meta.env.VITE_STREAM_IDLE_MS);
/** Quiet time after which a stream is given up (test builds set a shorter one). */
export const STREAM_IDLE_MS = Number.isFinite(configuredIdle) && configuredIdle > 0 ? configuredIdle : 90_000;

/** Runs the callback before the next display frame; answers a cancel function. */
export function nextFrame(callback: () => void): () => void {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => callback());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(callback, 16);
  return () => clearTimeout(id);
}
