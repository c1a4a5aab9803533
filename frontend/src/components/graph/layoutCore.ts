// The force-directed layout over plain arrays, shared by the layout worker and
// the main-thread fallback. Only the package's plain iteration function is used.
import iterate from 'graphology-layout-forceatlas2/iterate.js';

/** Values per node and per edge in the layout's matrices. */
const PPN = 10;
const PPE = 3;

export const LAYOUT_MAX_ITERATIONS = 300;
/** Positions are posted after this many iterations. */
export const LAYOUT_BATCH = 10;

export interface LayoutInput {
  /** x, y and size per node. */
  nodes: Float32Array;
  /** Source index, target index and weight per edge. */
  edges: Float32Array;
  maxIterations?: number;
}

export interface LayoutSettings {
  barnesHutOptimize: boolean;
  barnesHutTheta: number;
  gravity: number;
  scalingRatio: number;
  slowDown: number;
  strongGravityMode: boolean;
  adjustSizes: boolean;
  edgeWeightInfluence: number;
  linLogMode: boolean;
  outboundAttractionDistribution: boolean;
}

export function layoutSettings(order: number): LayoutSettings {
  return {
    barnesHutOptimize: order > 300,
    barnesHutTheta: 0.5,
    gravity: 1,
    scalingRatio: 10,
    slowDown: 1 + Math.log(Math.max(1, order)),
    strongGravityMode: false,
    adjustSizes: false,
    edgeWeightInfluence: 1,
    linLogMode: false,
    outboundAttractionDistribution: false,
  };
}

export interface LayoutState {
  nodeMatrix: Float32Array;
  edgeMatrix: Float32Array;
  settings: LayoutSettings;
  iterations: number;
  maxIterations: number;
}

export function createLayout(input: LayoutInput): LayoutState {
  const order = Math.floor(input.nodes.length / 3);
  const size = Math.floor(input.edges.length / 3);
  const nodeMatrix = new Float32Array(order * PPN);
  for (let i = 0; i < order; i += 1) {
    const j = i * PPN;
    nodeMatrix[j] = input.nodes[i * 3] ?? 0;
    nodeMatrix[j + 1] = input.nodes[i * 3 + 1] ?? 0;
    nodeMatrix[j + 6] = 1; // mass
    nodeMatrix[j + 7] = 1; // convergence
    nodeMatrix[j + 8] = input.nodes[i * 3 + 2] || 1;
  }
  const edgeMatrix = new Float32Array(size * PPE);
  for (let e = 0; e < size; e += 1) {
    const s = input.edges[e * 3] ?? 0;
    const t = input.edges[e * 3 + 1] ?? 0;
    const w = input.edges[e * 3 + 2] || 1;
    nodeMatrix[s * PPN + 6] = (nodeMatrix[s * PPN + 6] ?? 0) + w;
    nodeMatrix[t * PPN + 6] = (nodeMatrix[t * PPN + 6] ?? 0) + w;
    edgeMatrix[e * PPE] = s * PPN;
    edgeMatrix[e * PPE + 1] = t * PPN;
    edgeMatrix[e * PPE + 2] = w;
  }
  return {
    nodeMatrix,
    edgeMatrix,
    settings: layoutSettings(order),
    iterations: 0,
    maxIterations: input.maxIterations ?? LAYOUT_MAX_ITERATIONS,
  };
}

/** Runs one iteration; answers whether the layout has settled or reached its bound. */
export function stepLayout(state: LayoutState): boolean {
  const order = state.nodeMatrix.length / PPN;
  if (order === 0) return true;
  iterate(state.settings, state.nodeMatrix, state.edgeMatrix);
  state.iterations += 1;
  let movement = 0;
  for (let j = 0; j < state.nodeMatrix.length; j += PPN) {
    movement += Math.abs(state.nodeMatrix[j + 2] ?? 0) + Math.abs(state.nodeMatrix[j + 3] ?? 0);
  }
  const settled = state.iterations > 20 && movement / order < 0.05;
  return settled || state.iterations >= state.maxIterations;
}

/** x and y per node. */
export function layoutPositions(state: LayoutState): Float32Array {
  const order = state.nodeMatrix.length / PPN;
  const out = new Float32Array(order * 2);
  for (let i = 0; i < order; i += 1) {
    out[i * 2] = state.nodeMatrix[i * PPN] ?? 0;
    out[i * 2 + 1] = state.nodeMatrix[i * PPN + 1] ?? 0;
  }
  return out;
}
