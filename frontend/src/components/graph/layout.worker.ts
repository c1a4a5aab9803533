// The layout worker: runs the force-directed layout off the main thread and
// posts positions every few iterations as one array. Started from its own
// module file, so the content security policy's worker-src 'self' admits it.
import { createLayout, layoutPositions, LAYOUT_BATCH, stepLayout, type LayoutInput, type LayoutState } from './layoutCore';

interface WorkerScope {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
}

const scope = self as unknown as WorkerScope;
let current: { id: number; state: LayoutState } | null = null;

function run(id: number) {
  const job = current;
  if (!job || job.id !== id) return;
  let done = false;
  for (let i = 0; i < LAYOUT_BATCH && !done; i += 1) done = stepLayout(job.state);
  const positions = layoutPositions(job.state);
  scope.postMessage({ type: done ? 'done' : 'positions', id, positions, iterations: job.state.iterations }, [positions.buffer]);
  if (done) current = null;
  else setTimeout(() => run(id), 0);
}

scope.onmessage = (event: MessageEvent) => {
  const data = event.data as { type: 'start'; id: number; input: LayoutInput } | { type: 'stop' };
  if (data.type === 'stop') {
    current = null;
    return;
  }
  current = { id: data.id, state: createLayout(data.input) };
  scope.postMessage({ type: 'started', id: data.id, location: String(self.location.href) });
  setTimeout(() => run(data.id), 0);
};
