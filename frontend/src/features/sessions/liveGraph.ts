import { displayWidth } from '../../lib/graph/rules';
import type { SessionGraphEdge, SessionGraphNode } from './api';

// The session map kept by the session page: an ordered list of nodes and
// edges, capped at 50 nodes and 100 edges, the oldest dropped first.

export const MAX_NODES = 50;
export const MAX_EDGES = 100;

export interface LiveGraph {
  nodes: SessionGraphNode[];
  edges: SessionGraphEdge[];
}

export interface GraphDelta {
  nodes?: unknown;
  edges?: unknown;
}

export interface GraphStatus {
  status: string;
  node_count?: number;
  reason?: string | null;
}

export const EMPTY_GRAPH: LiveGraph = { nodes: [], edges: [] };

export function edgeKey(edge: SessionGraphEdge): string {
  return `${edge.from_entity_id}:${edge.relation_type}:${edge.to_entity_id}`;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

function readNodes(raw: unknown): SessionGraphNode[] {
  if (!Array.isArray(raw)) return [];
  const out: SessionGraphNode[] = [];
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue;
    const record = item as Record<string, unknown>;
    const id = text(record.entity_id);
    if (!id) continue;
    out.push({ entity_id: id, canonical_name: text(record.canonical_name) || id, entity_type: text(record.entity_type) || 'other' });
  }
  return out;
}

function readEdges(raw: unknown): SessionGraphEdge[] {
  if (!Array.isArray(raw)) return [];
  const out: SessionGraphEdge[] = [];
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue;
    const record = item as Record<string, unknown>;
    const from = text(record.from_entity_id);
    const to = text(record.to_entity_id);
    if (!from || !to) continue;
    out.push({ from_entity_id: from, to_entity_id: to, relation_type: text(record.relation_type) || 'related_to' });
  }
  return out;
}

/** The graph with a delta applied: new nodes appended (oldest evicted beyond 50), then edges whose ends exist. */
export function applyDelta(graph: LiveGraph, delta: GraphDelta): LiveGraph {
  const nodes = [...graph.nodes];
  let edges = [...graph.edges];
  const present = new Set(nodes.map((node) => node.entity_id));
  let changed = false;
  for (const node of readNodes(delta.nodes)) {
    if (present.has(node.entity_id)) continue;
    while (nodes.length >= MAX_NODES) {
      const dropped = nodes.shift()!;
      present.delete(dropped.entity_id);
      edges = edges.filter((edge) => edge.from_entity_id !== dropped.entity_id && edge.to_entity_id !== dropped.entity_id);
    }
    nodes.push(node);
    present.add(node.entity_id);
    changed = true;
  }
  const keys = new Set(edges.map(edgeKey));
  for (const edge of readEdges(delta.edges)) {
    if (!present.has(edge.from_entity_id) || !present.has(edge.to_entity_id)) continue;
    const key = edgeKey(edge);
    if (keys.has(key)) continue;
    while (edges.length >= MAX_EDGES) {
      const dropped = edges.shift()!;
      keys.delete(edgeKey(dropped));
    }
    edges.push(edge);
    keys.add(key);
    changed = true;
  }
  return changed ? { nodes, edges } : graph;
}

/** A graph made anew from an answer, within the caps. */
export function replaceGraph(answer: GraphDelta | null | undefined): LiveGraph {
  return applyDelta(EMPTY_GRAPH, answer ?? {});
}

export function removeNode(graph: LiveGraph, nodeId: string): { graph: LiveGraph; removed: LiveGraph } {
  const node = graph.nodes.filter((entry) => entry.entity_id === nodeId);
  const touching = (edge: SessionGraphEdge) => edge.from_entity_id === nodeId || edge.to_entity_id === nodeId;
  return {
    graph: { nodes: graph.nodes.filter((entry) => entry.entity_id !== nodeId), edges: graph.edges.filter((edge) => !touching(edge)) },
    removed: { nodes: node, edges: graph.edges.filter(touching) },
  };
}

export function renameNode(graph: LiveGraph, nodeId: string, name: string): LiveGraph {
  return {
    nodes: graph.nodes.map((node) => (node.entity_id === nodeId ? { ...node, canonical_name: name } : node)),
    edges: graph.edges,
  };
}

// The model names the map's nodes with slugs of its own ("garden_roses"); a node
// whose id has the shape of a vault entity id names that entity of the graph.
const ENTITY_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** Whether a map node's id is a vault entity id (renaming it renames the entity). */
export function isEntityNodeId(nodeId: string): boolean {
  return ENTITY_ID.test(nodeId);
}

/** The graph with the names given to its nodes during the visit put over the stored ones. */
export function withRenames(graph: LiveGraph, names: ReadonlyMap<string, string>): LiveGraph {
  if (names.size === 0) return graph;
  let changed = false;
  const nodes = graph.nodes.map((node) => {
    const name = names.get(node.entity_id);
    if (name === undefined || name === node.canonical_name) return node;
    changed = true;
    return { ...node, canonical_name: name };
  });
  return changed ? { nodes, edges: graph.edges } : graph;
}

/** Edges whose two ends are present. */
export function exposedEdges(graph: LiveGraph): SessionGraphEdge[] {
  const present = new Set(graph.nodes.map((node) => node.entity_id));
  return graph.edges.filter((edge) => present.has(edge.from_entity_id) && present.has(edge.to_entity_id));
}

/** The comparable text of a graph answer; "graph:none" without one. */
export function graphSignature(graph: GraphDelta | null | undefined): string {
  if (!graph) return 'graph:none';
  return JSON.stringify({
    nodes: readNodes(graph.nodes).map((node) => [node.entity_id, node.canonical_name, node.entity_type]),
    edges: readEdges(graph.edges).map((edge) => [edge.from_entity_id, edge.to_entity_id, edge.relation_type]),
  });
}

/** Size of a node from the display width of its name. */
export function nodeSize(name: string): number {
  const width = displayWidth(name);
  return Math.round(Math.min(48, 36 + Math.min(12, Math.max(0, width - 6) * 0.6)));
}

export type StatusLine =
  | { key: 'status_picking_up' }
  | { key: 'status_mapping'; nodes: number; edges: number }
  | { key: 'status_counts'; nodes: number; edges: number; failed: boolean }
  | { key: 'status_failed_empty' }
  | { key: 'status_empty' };

/** The map's status line: the stream's status while a turn streams, else the page's own. */
export function statusLine(input: {
  streaming: boolean;
  streamStatus: GraphStatus | null;
  pageStatus: GraphStatus | null;
  nodes: number;
  edges: number;
}): { line: StatusLine; running: boolean } {
  const status = input.streaming ? (input.streamStatus ?? input.pageStatus) : (input.pageStatus ?? input.streamStatus);
  const running = status?.status === 'running';
  const failed = status?.reason === 'extraction_failed';
  if (running) {
    return { running, line: input.nodes === 0 ? { key: 'status_picking_up' } : { key: 'status_mapping', nodes: input.nodes, edges: input.edges } };
  }
  if (input.nodes > 0) return { running, line: { key: 'status_counts', nodes: input.nodes, edges: input.edges, failed } };
  return { running, line: failed ? { key: 'status_failed_empty' } : { key: 'status_empty' } };
}
