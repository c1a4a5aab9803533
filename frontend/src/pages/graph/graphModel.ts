// The graph page's state in the address and the rules that turn a graph view
// into what is counted and drawn. Pure functions, memoised by the page on their
// inputs.
import type { EntityType, GraphViewEdge, GraphViewNode } from '../../features/graph';
import {
  displayWidth,
  edgeScore,
  neighbourhood,
  pairKey,
  type RelationKind,
} from '../../lib/graph/rules';

export const ENTITY_TYPES: readonly EntityType[] = ['person', 'organization', 'concept', 'place', 'event', 'work', 'technology', 'other'];
export const LANGUAGES = ['en', 'ko', 'ja', 'zh', 'fr', 'es', 'pt'] as const;
export const ORIGINS = ['all', 'source', 'note', 'think_session', 'decision', 'output'] as const;
export const TIME_WINDOWS = ['all', '365d', '90d', '30d'] as const;
export const TOOLS = ['refactor', 'bridges', 'timeline'] as const;

export type Origin = (typeof ORIGINS)[number];
export type TimeWindow = (typeof TIME_WINDOWS)[number];
export type Tool = (typeof TOOLS)[number];

export interface GraphAddress {
  type: EntityType | 'all';
  lang: string;
  origin: Origin;
  q: string;
  density: 'simple' | 'full';
  focus: boolean;
  focusDepth: 1 | 2 | 3;
  quality: 'high' | 'all';
  time: TimeWindow;
  tool: Tool | null;
}

const oneOf = <T extends string>(value: string | null, allowed: readonly T[], fallback: T): T =>
  value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;

export function readFocusDepth(raw: string | null): 1 | 2 | 3 {
  const value = raw === null ? Number.NaN : Number(raw.trim());
  if (!Number.isFinite(value) || raw?.trim() === '') return 1;
  const whole = Math.trunc(value);
  if (whole >= 3) return 3;
  if (whole <= 1) return 1;
  return 2;
}

export function readGraphAddress(search: string | URLSearchParams, hash: string): GraphAddress {
  const params = typeof search === 'string' ? new URLSearchParams(search) : search;
  const fragment = hash.replace(/^#/, '');
  return {
    type: oneOf(params.get('type'), ['all', ...ENTITY_TYPES], 'all'),
    lang: oneOf(params.get('lang'), ['all', ...LANGUAGES], 'all'),
    origin: oneOf(params.get('origin'), ORIGINS, 'all'),
    q: params.get('q') ?? '',
    density: params.get('density') === 'full' ? 'full' : 'simple',
    focus: params.get('focus') === 'on',
    focusDepth: readFocusDepth(params.get('focusDepth')),
    quality: params.get('quality') === 'all' ? 'all' : 'high',
    time: oneOf(params.get('time'), ['365d', '90d', '30d'], 'all'),
    tool: (TOOLS as readonly string[]).includes(fragment) ? (fragment as Tool) : null,
  };
}

export type GraphParam = 'type' | 'lang' | 'origin' | 'q' | 'density' | 'focus' | 'focusDepth' | 'quality' | 'time';
export interface GraphChange {
  params?: Partial<Record<GraphParam, string | number | null>>;
  /** undefined keeps the fragment; null removes it. */
  tool?: Tool | null;
}

const DEFAULT_WRITES: Partial<Record<GraphParam, string>> = { type: 'all', lang: 'all', origin: 'all', density: 'simple' };

/** The next address: given parameters set, empty values and defaults removed, the legacy `view` dropped. */
export function writeGraphAddress(search: string, hash: string, change: GraphChange): { search: string; hash: string } {
  const params = new URLSearchParams(search);
  params.delete('view');
  for (const [name, raw] of Object.entries(change.params ?? {}) as [GraphParam, string | number | null][]) {
    const value = raw === null || raw === undefined ? '' : String(raw);
    if (value === '' || DEFAULT_WRITES[name] === value) params.delete(name);
    else params.set(name, value);
  }
  const text = params.toString();
  const nextHash = change.tool === undefined ? hash : change.tool ? `#${change.tool}` : '';
  return { search: text ? `?${text}` : '', hash: nextHash };
}

/** Decomposed, without combining marks, lower-cased and trimmed. */
export function normaliseQuery(text: string): string {
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase().trim();
}

export function matchesQuery(name: string, query: string): boolean {
  if (!query) return false;
  const normalised = normaliseQuery(name);
  return normalised === query || normalised.includes(query) || (normalised !== '' && query.includes(normalised));
}

const TIME_DAYS: Record<TimeWindow, number> = { all: 0, '365d': 365, '90d': 90, '30d': 30 };
const DAY_MS = 86_400_000;

/**
 * What the default view ("strong connections") asks the service for: connections of at
 * least this quality and confidence. The page says so in these terms when nothing passes.
 */
export const STRONG_VIEW = { min_confidence: 0.22, min_quality: 0.6 } as const;

export function isStrongForFilter(edge: GraphViewEdge): boolean {
  return (
    edge.status === 'accepted' ||
    edge.status === 'edited' ||
    (edge.evidence_count ?? 0) >= 1 ||
    (edge.merged_relation_count ?? 1) >= 2 ||
    (edge.quality_score ?? 0) >= 0.6 ||
    (edge.confidence ?? 0) >= 0.65
  );
}

export function isStrongForCount(edge: GraphViewEdge): boolean {
  return (
    edge.status === 'accepted' ||
    edge.status === 'edited' ||
    (edge.quality_score ?? 0) >= 0.72 ||
    (edge.confidence ?? 0) >= 0.7 ||
    (edge.evidence_count ?? 0) >= 2 ||
    (edge.merged_relation_count ?? 1) >= 2
  );
}

export interface FilterInput {
  nodes: readonly GraphViewNode[];
  edges: readonly GraphViewEdge[];
  type: GraphAddress['type'];
  lang: string;
  origin: Origin;
  quality: GraphAddress['quality'];
  time: TimeWindow;
  query: string;
  serverMatches: ReadonlySet<string>;
  now: number;
}

export interface Filtered {
  /** Nodes shown (step 7). */
  nodes: GraphViewNode[];
  /** Edges left after every edge filter. */
  edges: GraphViewEdge[];
  /** Edges between nodes of the type and language filters (step 3). */
  typedEdges: number;
  /** Edges taken out by the strength filter. */
  filteredOut: number;
  /** Local and server matches among the shown nodes. */
  matches: Set<string>;
}

export function filterGraph(input: FilterInput): Filtered {
  const byType = input.nodes.filter(
    (node) => (input.type === 'all' || node.entity_type === input.type) && (input.lang === 'all' || node.language_code === input.lang),
  );
  const ids = new Set(byType.map((node) => node.entity_id));
  const matches = new Set<string>();
  if (input.query) {
    for (const node of byType) {
      if (matchesQuery(node.canonical_name, input.query) || input.serverMatches.has(node.entity_id)) matches.add(node.entity_id);
    }
  }
  const typed = input.edges.filter((edge) => ids.has(edge.from_entity_id) && ids.has(edge.to_entity_id));
  const byOrigin = input.origin === 'all' ? typed : typed.filter((edge) => (edge.origin_types ?? []).includes(input.origin));
  const byStrength = input.quality === 'high' ? byOrigin.filter(isStrongForFilter) : byOrigin;
  const days = TIME_DAYS[input.time];
  const edges =
    days === 0
      ? byStrength
      : byStrength.filter((edge) => {
          const created = Date.parse(edge.created_at);
          return Number.isNaN(created) || input.now - created <= days * DAY_MS;
        });
  let nodes = byType;
  if (input.origin !== 'all') {
    const ends = new Set<string>();
    for (const edge of edges) {
      ends.add(edge.from_entity_id);
      ends.add(edge.to_entity_id);
    }
    nodes = byType.filter((node) => ends.has(node.entity_id));
    for (const id of [...matches]) if (!ends.has(id)) matches.delete(id);
  }
  return {
    nodes,
    edges,
    typedEdges: typed.length,
    filteredOut: input.quality === 'high' ? typed.length - byStrength.length : 0,
    matches,
  };
}

export interface SummaryCounts {
  concepts: number;
  connections: number;
  strong: number;
  filtered: number;
  types: { type: EntityType; count: number }[];
}

export function summaryCounts(filtered: Filtered): SummaryCounts {
  const types = new Map<EntityType, number>();
  for (const node of filtered.nodes) types.set(node.entity_type, (types.get(node.entity_type) ?? 0) + 1);
  return {
    concepts: filtered.nodes.length,
    connections: filtered.edges.length,
    strong: filtered.edges.filter(isStrongForCount).length,
    filtered: filtered.filteredOut,
    types: ENTITY_TYPES.filter((type) => types.has(type)).map((type) => ({ type, count: types.get(type) ?? 0 })),
  };
}

/** The 12 shown nodes with the most remaining edges; ties by mentions, then name. */
export function keyConcepts(nodes: readonly GraphViewNode[], edges: readonly GraphViewEdge[], limit = 12): GraphViewNode[] {
  const degree = new Map<string, number>();
  for (const edge of edges) {
    degree.set(edge.from_entity_id, (degree.get(edge.from_entity_id) ?? 0) + 1);
    degree.set(edge.to_entity_id, (degree.get(edge.to_entity_id) ?? 0) + 1);
  }
  return [...nodes]
    .sort(
      (a, b) =>
        (degree.get(b.entity_id) ?? 0) - (degree.get(a.entity_id) ?? 0) ||
        (b.mention_count ?? 0) - (a.mention_count ?? 0) ||
        a.canonical_name.localeCompare(b.canonical_name),
    )
    .slice(0, limit);
}

export const DETAILED_EDGE_BUDGET = 400;

export function edgeBudget(density: GraphAddress['density'], nodeCount: number): number {
  if (density === 'full') return DETAILED_EDGE_BUDGET;
  return Math.min(DETAILED_EDGE_BUDGET, Math.max(180, Math.round(1.7 * nodeCount)));
}

export interface DrawnInput {
  nodes: readonly GraphViewNode[];
  edges: readonly GraphViewEdge[];
  density: GraphAddress['density'];
  focus: boolean;
  focusDepth: number;
  selectedEntity: string | null;
}

export interface Drawn {
  nodes: GraphViewNode[];
  edges: GraphViewEdge[];
  /** The focus neighbourhood, when focus mode has one. */
  neighbourhood: Set<string> | null;
  simplified: boolean;
}

/** What the canvas draws: the focus neighbourhood and the best edges within the budget. */
export function drawnGraph(input: DrawnInput): Drawn {
  const shownIds = new Set(input.nodes.map((node) => node.entity_id));
  let hood: Set<string> | null = null;
  let nodes = [...input.nodes];
  if (input.focus && input.selectedEntity && shownIds.has(input.selectedEntity)) {
    hood = neighbourhood(input.selectedEntity, input.edges, input.focusDepth);
    nodes = nodes.filter((node) => hood?.has(node.entity_id));
  }
  const ids = new Set(nodes.map((node) => node.entity_id));
  const candidates = input.edges.filter((edge) => ids.has(edge.from_entity_id) && ids.has(edge.to_entity_id));
  const budget = edgeBudget(input.density, nodes.length);
  let edges = candidates;
  if (candidates.length > budget) {
    const kept = new Set(
      candidates
        .map((edge, index) => ({ index, score: edgeScore(edge) }))
        .sort((a, b) => b.score - a.score || a.index - b.index)
        .slice(0, budget)
        .map((entry) => entry.index),
    );
    edges = candidates.filter((_edge, index) => kept.has(index));
  }
  return { nodes, edges, neighbourhood: hood, simplified: nodes.length >= 200 || candidates.length >= 360 };
}

const KIND_ALIASES: Record<string, RelationKind> = {};
const KIND_TABLE: [RelationKind, string[]][] = [
  ['derived_from', ['derived_from', 'derives_from', 'derived', 'based_on']],
  ['anchors', ['anchor', 'anchors', 'anchored_to']],
  ['near', ['near', 'near_to', 'similar_to']],
  ['contains', ['contains', 'includes', 'part_of']],
  ['cites', ['cites', 'references', 'mentions']],
  ['answers', ['answers', 'answers_question']],
  ['follows', ['follows', 'followed_by']],
  ['contrasts', ['contrasts', 'contradicts', 'conflicts_with']],
  ['renames', ['renames', 'alias_of']],
  ['grounds', ['grounds', 'supports']],
  ['opens', ['opens', 'raises']],
];
for (const [kind, names] of KIND_TABLE) for (const name of names) KIND_ALIASES[name] = kind;

export function normaliseRelationType(type: string): string {
  return type.trim().toLowerCase().replace(/[\s-]+/g, '_');
}

export function relationKind(type: string): RelationKind {
  return KIND_ALIASES[normaliseRelationType(type)] ?? 'related_to';
}

const STATUS_OPACITY: Record<string, number> = { inferred: 0.55, accepted: 1, edited: 0.9, rejected: 0.35 };

export function statusOpacity(status: string): number {
  return Math.max(0.18, STATUS_OPACITY[status] ?? 1);
}

/** The colour with the opacity: rgb() and 3- or 6-digit hex keep their channels, anything else is near-black. */
export function withOpacity(color: string, opacity: number): string {
  const text = color.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text);
  if (hex) {
    const raw = hex[1] ?? '000';
    const digits = raw.length === 3 ? [...raw].map((d) => d + d).join('') : raw;
    const [r, g, b] = [0, 2, 4].map((i) => Number.parseInt(digits.slice(i, i + 2), 16));
    return `rgba(${r}, ${g}, ${b}, ${opacity})`;
  }
  const rgb = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*[\d.]+\s*)?\)$/i.exec(text);
  if (rgb) return `rgba(${rgb[1]}, ${rgb[2]}, ${rgb[3]}, ${opacity})`;
  return `rgba(17, 17, 17, ${opacity})`;
}

export interface NodeSizeInput {
  mentionCount: number;
  name: string;
  selected: boolean;
  searchActive: boolean;
  match: boolean;
  hidden: boolean;
}

export function nodeSize({ mentionCount, name, selected, searchActive, match, hidden }: NodeSizeInput): number {
  const m = Math.log2(Math.max(2, mentionCount || 0)) * 4;
  const w = Math.min(8, Math.max(0, displayWidth(name) - 6) * 0.6);
  let size = Math.max(28, Math.min(56, 22 + m + w));
  if (selected) size *= 1.18;
  if (searchActive && match) size *= 1.18;
  if (searchActive && !match) size *= 0.72;
  if (hidden) size *= 0.78;
  const floor = !selected && ((searchActive && !match) || hidden) ? 18 : 28;
  return Math.min(64, Math.max(floor, Math.round(size)));
}

/** Edges grouped by their unordered pair of entities, each group ordered by relation id. */
export function pairGroups<T extends { relation_id: string; from_entity_id: string; to_entity_id: string }>(edges: readonly T[]): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const edge of edges) {
    const key = pairKey(edge.from_entity_id, edge.to_entity_id);
    const list = groups.get(key);
    if (list) list.push(edge);
    else groups.set(key, [edge]);
  }
  for (const list of groups.values()) list.sort((a, b) => (a.relation_id < b.relation_id ? -1 : a.relation_id > b.relation_id ? 1 : 0));
  return groups;
}

/** A click on an edge: the next of its pair when the selection is already in the pair, else the edge. */
export function nextInPair(clicked: string, pair: readonly { relation_id: string }[], selected: string | null): string {
  if (pair.length > 1 && selected && pair.some((edge) => edge.relation_id === selected)) {
    const index = pair.findIndex((edge) => edge.relation_id === selected);
    return pair[(index + 1) % pair.length]?.relation_id ?? clicked;
  }
  return clicked;
}

/** Counts toward "Clear filters": the toolbar filters that differ from their defaults. */
export function activeFilterCount(address: GraphAddress, showHidden: boolean): number {
  return [
    address.type !== 'all',
    address.lang !== 'all',
    address.origin !== 'all',
    address.quality !== 'high',
    address.time !== 'all',
    address.focus,
    address.density !== 'simple',
    showHidden,
    address.tool !== null,
  ].filter(Boolean).length;
}

export const CLEAR_ALL: GraphChange = {
  params: { q: null, type: null, lang: null, origin: null, quality: null, focus: null, focusDepth: null, time: null, density: null },
  tool: null,
};

/** The sources' signature that decides when the graph reloads while they process. */
export function sourcesSignature(items: readonly { doc_id: string; pipeline?: { state?: string | null } | null; extraction_status?: string | null; extraction_error?: string | null; updated_at?: string | null }[]): string {
  return items
    .map((item) => [item.doc_id, item.pipeline?.state ?? '', item.extraction_status ?? '', item.extraction_error ?? '', item.updated_at ?? ''].join('|'))
    .join('\n');
}
