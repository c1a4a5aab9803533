// Rules shared by the graph page and the session map: relation labels, the
// palette, caption widths and placement, parallel edges, edge scores and
// neighbourhoods. Nothing here touches the drawing library.

/** The part of a translator of the graph namespace that labels need. */
export interface LabelTranslator {
  (key: string): string;
  has(key: string): boolean;
}

const ACRONYMS = new Set(['ipo', 'ai', 'ceo', 'cfo', 'cto', 'gpu', 'gpus', 'llm', 'saas']);
// U+0000–U+024F and U+1E00–U+1EFF: Latin scripts, which the fallback capitalises.
const NON_LATIN = /[^\u0000-\u024f\u1e00-\u1eff]/u;

/** The label of a relation type: its catalogue text, else the type made readable. */
export function relationLabel(t: LabelTranslator, type: string): string {
  const key = `relation_label_${type}`;
  if (type && t.has(key)) return t(key);
  return fallbackRelationLabel(type);
}

export function fallbackRelationLabel(type: string): string {
  const spaced = type.replaceAll('_', ' ').trim();
  if (!spaced) return type;
  if (NON_LATIN.test(spaced)) return spaced;
  return spaced
    .split(/\s+/)
    .map((word) => {
      const lower = word.toLowerCase();
      if (ACRONYMS.has(lower)) return lower.toUpperCase();
      return lower.charAt(0).toUpperCase() + lower.slice(1);
    })
    .join(' ');
}

export const ENTITY_COLOR_TYPES = ['person', 'organization', 'concept', 'place', 'event', 'work', 'technology', 'other'] as const;
export type EntityColorType = (typeof ENTITY_COLOR_TYPES)[number];

type PaletteKey =
  | `entity_${EntityColorType}`
  | 'nodeInk'
  | 'edgeDefault'
  | 'edgeAccepted'
  | 'edgeInferred'
  | 'edgeEdited'
  | 'edgeRejected'
  | 'edgeMuted'
  | 'accentBrown'
  | 'accentBlue'
  | 'selected'
  | 'dimmed'
  | 'background'
  | 'labelText'
  | 'labelBg'
  | 'labelBgDimmed'
  | 'labelBorder'
  | 'labelBorderDimmed';

export type GraphPalette = Record<PaletteKey, string>;

/** Each colour: its custom property and the light and dark fallbacks. */
export const PALETTE_SOURCES: Record<PaletteKey, [string, string, string]> = {
  entity_person: ['--color-entity-person', '#3D3830', '#E8E3D3'],
  entity_organization: ['--color-entity-organization', '#6F6857', '#A9A290'],
  entity_concept: ['--color-entity-concept', '#3D3830', '#E8E3D3'],
  entity_place: ['--color-entity-place', '#6F6857', '#A9A290'],
  entity_event: ['--color-entity-event', '#6F6857', '#A9A290'],
  entity_work: ['--color-entity-work', '#5C5240', '#C4B89A'],
  entity_technology: ['--color-entity-technology', '#4A5C52', '#8AADA0'],
  entity_other: ['--color-entity-other', '#A19A89', '#7C7664'],
  nodeInk: ['--graph-node-ink', '#3D3830', '#E8E3D3'],
  edgeDefault: ['--graph-edge-default', '#777777', '#888888'],
  edgeAccepted: ['--graph-edge-accepted', '#1A1814', '#1A1814'],
  edgeInferred: ['--graph-edge-inferred', '#A19A89', '#A19A89'],
  edgeEdited: ['--graph-edge-edited', '#6F6857', '#6F6857'],
  edgeRejected: ['--graph-edge-rejected', '#A19A89', '#A19A89'],
  edgeMuted: ['--graph-edge-muted', '#C6BFAF', '#C6BFAF'],
  accentBrown: ['--graph-edge-accent-brown', '#8B7E5F', '#A08F6E'],
  accentBlue: ['--graph-edge-accent-blue', '#5C6B85', '#8394AC'],
  selected: ['--accent', '#E35B4A', '#E35B4A'],
  dimmed: ['--ink-4', '#A19A89', '#7C7664'],
  background: ['--paper-0', '#FAFAF5', '#14120E'],
  labelText: ['--graph-label-text', '#1A1814', '#FDFCF7'],
  labelBg: ['--graph-label-bg', 'rgba(255, 255, 255, 0.88)', 'rgba(28, 26, 21, 0.92)'],
  labelBgDimmed: ['--graph-label-bg-dimmed', 'rgba(255, 255, 255, 0.52)', 'rgba(28, 26, 21, 0.5)'],
  labelBorder: ['--graph-label-border', 'rgba(198, 191, 175, 0.58)', 'rgba(85, 79, 66, 0.52)'],
  labelBorderDimmed: ['--graph-label-border-dimmed', 'rgba(198, 191, 175, 0.28)', 'rgba(85, 79, 66, 0.28)'],
};

const VAR_REFERENCE = /^var\(\s*(--[\w-]+)\s*(?:,\s*(.*))?\)$/s;
const MAX_VAR_DEPTH = 8;

/**
 * The value of a custom property with references to other properties followed,
 * at most eight deep: a reference reads the named property, then its own
 * fallback, then `fallback`.
 */
export function resolveCustomProperty(read: (name: string) => string, name: string, fallback: string): string {
  let value = read(name).trim();
  for (let depth = 0; depth < MAX_VAR_DEPTH; depth += 1) {
    if (!value) return fallback;
    const reference = VAR_REFERENCE.exec(value);
    if (!reference) return value;
    const next = read(reference[1] ?? '').trim();
    value = next || (reference[2] ?? '').trim();
  }
  return VAR_REFERENCE.test(value) || !value ? fallback : value;
}

export function resolveGraphPalette(element: Element | null | undefined, dark: boolean): GraphPalette {
  const target = element ?? (typeof document !== 'undefined' ? document.documentElement : null);
  const style = target && typeof getComputedStyle === 'function' ? getComputedStyle(target) : null;
  const read = (name: string) => style?.getPropertyValue(name) ?? '';
  const palette = {} as GraphPalette;
  for (const [key, [property, light, darkFallback]] of Object.entries(PALETTE_SOURCES) as [PaletteKey, [string, string, string]][]) {
    palette[key] = resolveCustomProperty(read, property, dark ? darkFallback : light);
  }
  return palette;
}

export function nodeColorForType(type: string, palette: GraphPalette): string {
  const normalised = type === 'topic' ? 'concept' : type;
  if ((ENTITY_COLOR_TYPES as readonly string[]).includes(normalised)) return palette[`entity_${normalised as EntityColorType}`];
  return palette.entity_other;
}

export type RelationKind =
  | 'derived_from'
  | 'anchors'
  | 'near'
  | 'contains'
  | 'cites'
  | 'answers'
  | 'follows'
  | 'contrasts'
  | 'renames'
  | 'grounds'
  | 'opens'
  | 'related_to';

export interface EdgeStyle {
  color: string;
  dashed: boolean;
  marker: 'none' | 'contrasts';
}

export function edgeStyleForKind(kind: RelationKind, activeAnchor: boolean, palette: GraphPalette): EdgeStyle {
  switch (kind) {
    case 'anchors':
      return { color: activeAnchor ? palette.selected : palette.edgeAccepted, dashed: false, marker: 'none' };
    case 'renames':
    case 'opens':
      return { color: palette.accentBrown, dashed: true, marker: 'none' };
    case 'cites':
      return { color: palette.accentBlue, dashed: false, marker: 'none' };
    case 'near':
    case 'follows':
      return { color: palette.edgeAccepted, dashed: true, marker: 'none' };
    case 'contrasts':
      return { color: palette.edgeAccepted, dashed: false, marker: 'contrasts' };
    default:
      return { color: palette.edgeAccepted, dashed: false, marker: 'none' };
  }
}

const WIDE_RANGES: [number, number][] = [
  [0x1100, 0x11ff],
  [0x3000, 0x303f],
  [0x3040, 0x309f],
  [0x30a0, 0x30ff],
  [0x3130, 0x318f],
  [0x4e00, 0x9fff],
  [0xac00, 0xd7af],
  [0xff00, 0xffef],
];

function charWidth(char: string): number {
  const code = char.codePointAt(0) ?? 0;
  return WIDE_RANGES.some(([low, high]) => code >= low && code <= high) ? 2 : 1;
}

/** Columns a text takes: Hangul, kana, CJK ideographs and full-width forms count 2. */
export function displayWidth(text: string): number {
  let width = 0;
  for (const char of text) width += charWidth(char);
  return width;
}

export function truncateToWidth(text: string, width: number): string {
  if (displayWidth(text) <= width) return text;
  let taken = 0;
  let out = '';
  for (const char of text) {
    const next = charWidth(char);
    if (taken + next > width - 1) break;
    taken += next;
    out += char;
  }
  return `${out}…`;
}

/** One key for both directions of a pair of entities. */
export function pairKey(a: string, b: string): string {
  return a < b ? `${a}\u0000${b}` : `${b}\u0000${a}`;
}

export function captionAlignment(edgeId: string, index: number, pairSize: number): 'top' | 'bottom' {
  if (pairSize === 2) return index === 0 ? 'top' : 'bottom';
  let sum = 0;
  for (let i = 0; i < edgeId.length; i += 1) sum = (sum + edgeId.charCodeAt(i)) | 0;
  return sum % 2 === 0 ? 'top' : 'bottom';
}

export interface EdgeEnds {
  from_entity_id: string;
  to_entity_id: string;
}

/** The entities within `steps` undirected steps of `start`, the start included. */
export function neighbourhood(start: string, edges: readonly EdgeEnds[], steps: number): Set<string> {
  const seen = new Set([start]);
  if (steps <= 0) return seen;
  const adjacency = new Map<string, string[]>();
  const link = (a: string, b: string) => {
    const list = adjacency.get(a);
    if (list) list.push(b);
    else adjacency.set(a, [b]);
  };
  for (const edge of edges) {
    link(edge.from_entity_id, edge.to_entity_id);
    link(edge.to_entity_id, edge.from_entity_id);
  }
  let frontier = [start];
  for (let step = 0; step < steps && frontier.length > 0; step += 1) {
    const next: string[] = [];
    for (const id of frontier) {
      for (const other of adjacency.get(id) ?? []) {
        if (seen.has(other)) continue;
        seen.add(other);
        next.push(other);
      }
    }
    frontier = next;
  }
  return seen;
}

export interface ScoredEdge {
  quality_score?: number | null;
  confidence?: number | null;
  evidence_count?: number | null;
  merged_relation_count?: number | null;
  status?: string | null;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const finite = (value: number | null | undefined): value is number => typeof value === 'number' && Number.isFinite(value);

const STATUS_BONUS: Record<string, number> = { accepted: 0.22, edited: 0.14, rejected: -0.1 };

export function edgeScore(edge: ScoredEdge): number {
  const quality = finite(edge.quality_score) ? clamp(edge.quality_score, 0, 1) : 0.45;
  const confidence = finite(edge.confidence) ? clamp(edge.confidence, 0, 1) : 0.45;
  const evidence = finite(edge.evidence_count) ? clamp(edge.evidence_count, 0, 4) : 0;
  const merged = finite(edge.merged_relation_count) ? clamp(edge.merged_relation_count, 1, 4) : 1;
  const bonus = STATUS_BONUS[edge.status ?? ''] ?? 0;
  return quality * 5.5 + confidence * 2.1 + evidence * 0.6 + (merged - 1) * 0.45 + bonus;
}

export const NODE_CAPTION_SIZE = 3;
export const EDGE_CAPTION_SIZE = 2.75;
export const EDGE_CAPTION_SIZE_SELECTED = 3.25;

export const EDGE_LABEL_FONT =
  '"Geist Mono", "SFMono-Regular", Menlo, Consolas, "Noto Sans Mono CJK SC", "Noto Sans CJK KR", "Apple SD Gothic Neo", "Hiragino Sans", "Microsoft YaHei", "Malgun Gothic", monospace';

export interface EdgeLabelOptions {
  text: string;
  color: string;
  selected: boolean;
  background: string;
  border: string;
  visible: boolean;
  onClick?: (event: MouseEvent) => void;
}

/**
 * Fills (or makes) the element that carries an edge's caption over the canvas.
 * The text goes in as text only; the caller positions the element at the
 * caption point (it is centred on its own left/top).
 */
export function edgeLabelElement(options: EdgeLabelOptions, element: HTMLElement = document.createElement('div')): HTMLElement {
  const { text, color, selected, background, border, visible, onClick } = options;
  const style = element.style;
  style.position = 'absolute';
  style.transform = 'translate(-50%, -50%)';
  style.fontFamily = EDGE_LABEL_FONT;
  style.fontStyle = 'italic';
  style.fontWeight = selected ? '600' : '500';
  style.fontSize = selected ? '12px' : '11px';
  style.letterSpacing = '0.02em';
  style.whiteSpace = 'nowrap';
  style.padding = '2px 6px';
  style.borderRadius = '4px';
  style.borderStyle = 'solid';
  style.borderWidth = '1px';
  style.color = color;
  if (visible) {
    element.textContent = text;
    style.background = background;
    style.borderColor = border;
    style.opacity = selected ? '1' : '0.95';
    style.boxShadow = selected ? '0 2px 6px rgba(0, 0, 0, 0.18)' : '0 1px 2px rgba(0, 0, 0, 0.06)';
  } else {
    element.textContent = '';
    style.background = 'transparent';
    style.borderColor = 'transparent';
    style.opacity = '0';
    style.boxShadow = 'none';
  }
  const clickable = visible && Boolean(onClick);
  style.pointerEvents = clickable ? 'auto' : 'none';
  style.cursor = clickable ? 'pointer' : 'default';
  element.onclick = clickable
    ? (event) => {
        event.stopPropagation();
        onClick?.(event);
      }
    : null;
  element.onpointerdown = clickable ? (event) => event.stopPropagation() : null;
  return element;
}
