// The drawing itself: sigma's WebGL renderer over a graphology graph, the
// layout in its worker, and the edge captions as text elements over the canvas.
// Loaded on demand (its own chunk) by GraphCanvas.
import Graph from 'graphology';
import Sigma from 'sigma';
import { edgeLabelElement } from '../../lib/graph/rules';
import { captionBox, discBox, placeEdgeCaptions, type Box, type EdgeCaption } from './labelLayout';
import { captionFont, withAlpha } from './paint';
import { DASH_PX, drawingPrimitives, drawingStyles, INNER_BORDER_PX, MARKER_BAR_PX, MARKER_GAP_PX } from './programs';
import { startLayout, warmLayoutWorker, type LayoutHandle } from './layoutRunner';
import type { CanvasEdge, CanvasNode, DrawingCallbacks, DrawingOptions } from './types';

export const MIN_ZOOM = 0.15;
export const MAX_ZOOM = 8;
const ZOOM_STEP = 1 / 0.85;
/** Page sizes (28 to 64) to pixels of radius. */
const SIZE_SCALE = 0.25;
/** Node captions: their size in pixels (the programs' `labelSize`), their line height and their gap to the disc. */
export const NODE_CAPTION_PX = 12;
const NODE_CAPTION_LINE_PX = 15;
const NODE_CAPTION_MARGIN_PX = 5;
/** Up to this many nodes the drawing publishes where each caption sits. */
const PUBLISH_CAPTIONS_MAX = 100;
/** Above this many nodes, node captions wait for the layout to settle. */
const LABELS_WHILE_MOVING_MAX = 300;
/** Above this many nodes only the settled layout is applied. */
const PROGRESSIVE_MAX_NODES = 500;
const APPLY_EVERY_MS = 250;
const VIEW_SETTLE_MS = 150;

type NodeAttrs = {
  x: number;
  y: number;
  size: number;
  color: string;
  label: string;
  labelColor: string;
  labelFont: string;
  /** "visible" draws the caption whatever its neighbours; "auto" lets crowded captions give way. */
  labelVisibility: 'auto' | 'visible';
  zIndex: number;
  selected: boolean;
  innerBorderColor: string;
  innerBorderWidth: number;
  ringColor: string;
  paperColor: string;
  shadowColor: string;
};
type EdgeAttrs = {
  size: number;
  color: string;
  solidColor: string;
  dashSize: number;
  contrastsColor: string;
  contrastsLine: number;
  contrastsOffset: number;
};

/** What the programs were given to draw, read back from sigma's display data (for checks and probes). */
export interface DrawnStyles {
  boldCaptions: number;
  italicCaptions: number;
  ringed: string[];
  dashedEdges: number;
  contrastsMarkers: number;
  /** Edges drawn in the selected colour (the active anchor, a selected edge when it is that colour). */
  accentEdges: number;
}

/** The red, green and blue of a hex or rgb() colour, or null. */
function rgbOf(color: string): string | null {
  const match = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(withAlpha(color, 1));
  return match ? `${match[1]},${match[2]},${match[3]}` : null;
}

/** Spread new nodes on a golden-angle spiral so that the layout starts untangled. */
function seedPosition(index: number): { x: number; y: number } {
  const angle = index * 2.399963229728653;
  const radius = 10 * Math.sqrt(index + 1);
  return { x: Math.cos(angle) * radius, y: Math.sin(angle) * radius };
}

export class GraphDrawing {
  private readonly graph = new Graph<NodeAttrs, EdgeAttrs>({ type: 'directed', multi: true, allowSelfLoops: true });
  private readonly renderer: Sigma<NodeAttrs, EdgeAttrs>;
  private readonly labels = new Map<string, HTMLElement>();
  /** The measured size of each edge caption, by edge id (measured again when its text changes). */
  private readonly labelSizes = new Map<string, { text: string; width: number; height: number }>();
  private readonly captionWidths = new Map<string, number>();
  private measure: CanvasRenderingContext2D | null = null;
  private captionBoxes: [string, Box][] = [];
  private edges: CanvasEdge[] = [];
  private layout: LayoutHandle | null = null;
  private structure = '';
  private firstFrame = false;
  private seeded = 0;
  private settle: ReturnType<typeof setTimeout> | undefined;
  private publishPending = false;
  private publishTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly container: HTMLElement,
    private readonly overlay: HTMLElement,
    private callbacks: DrawingCallbacks,
    private options: DrawingOptions,
  ) {
    this.renderer = new Sigma(this.graph, container, {
      settings: {
        enableEdgeEvents: true,
        renderEdgeLabels: false,
        minCameraRatio: 1 / MAX_ZOOM,
        maxCameraRatio: 1 / MIN_ZOOM,
        zoomingRatio: ZOOM_STEP,
        labelRenderedSizeThreshold: 4,
        allowInvalidContainer: true,
        hideEdgesOnMove: false,
        doubleClickZoomingRatio: 1,
        itemSizesReference: 'screen',
        stagePadding: 60,
      },
      primitives: drawingPrimitives(),
      styles: drawingStyles(),
    } as never);
    // the worker's module loads while the renderer and the first nodes are set up
    warmLayoutWorker();
    const r = this.renderer;
    r.on('clickNode', ({ node }) => this.callbacks.onNodeClick?.(node));
    r.on('doubleClickNode', ({ node, preventSigmaDefault }) => {
      preventSigmaDefault();
      this.callbacks.onNodeDoubleClick?.(node);
    });
    r.on('clickEdge', ({ edge }) => this.callbacks.onEdgeClick?.(edge));
    r.on('clickStage', () => this.callbacks.onStageClick?.());
    r.on('enterNode', ({ node, event }) => this.callbacks.onNodeHover?.(node, { x: event.x, y: event.y }));
    r.on('leaveNode', () => this.callbacks.onNodeHover?.(null, null));
    // after the view stops moving, say so once (captions and probes read positions then)
    r.getCamera().on('updated', () => {
      clearTimeout(this.settle);
      this.settle = setTimeout(() => {
        this.publish();
        this.callbacks.onViewSettled?.();
      }, VIEW_SETTLE_MS);
    });
    r.on('afterRender', () => {
      this.placeLabels();
      if (!this.firstFrame && this.graph.order > 0) {
        this.firstFrame = true;
        this.container.dataset.firstFrame = String(Math.round(performance.now()));
        this.callbacks.onFirstFrame?.();
      }
    });
  }

  setCallbacks(callbacks: DrawingCallbacks) {
    this.callbacks = callbacks;
  }

  setOptions(options: DrawingOptions) {
    this.options = options;
  }

  /** Brings the graph to the given nodes and edges; a changed structure restarts the layout. */
  update(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]) {
    const graph = this.graph;
    const nodeIds = new Set(nodes.map((node) => node.id));
    graph.forEachNode((id) => {
      if (!nodeIds.has(id)) graph.dropNode(id);
    });
    const { selectedColor, paperColor, labelColor, labelFont } = this.options;
    for (const node of nodes) {
      const selected = Boolean(node.selected);
      const attrs = {
        size: Math.max(3, node.size * SIZE_SCALE),
        color: node.color,
        label: node.label,
        labelColor,
        labelFont: captionFont(labelFont, node.labelWeight === 'bold', Boolean(node.italic)),
        labelVisibility: this.options.allCaptions ? ('visible' as const) : ('auto' as const),
        zIndex: selected ? 2 : node.raised ? 1 : 0,
        selected,
        innerBorderColor: selected ? selectedColor : 'transparent',
        innerBorderWidth: selected ? INNER_BORDER_PX : 0,
        ringColor: selectedColor,
        paperColor,
        shadowColor: withAlpha(selectedColor, 0.45),
      };
      if (graph.hasNode(node.id)) graph.mergeNodeAttributes(node.id, attrs);
      else graph.addNode(node.id, { ...seedPosition(this.seeded++), ...attrs });
    }
    const drawn = edges.filter((edge) => nodeIds.has(edge.source) && nodeIds.has(edge.target));
    const edgeIds = new Set(drawn.map((edge) => edge.id));
    graph.forEachEdge((id) => {
      if (!edgeIds.has(id)) graph.dropEdge(id);
    });
    for (const edge of drawn) {
      const contrasts = edge.marker === 'contrasts';
      const targetRadius = graph.getNodeAttribute(edge.target, 'size') ?? 0;
      const attrs = {
        size: contrasts ? MARKER_BAR_PX : edge.width,
        color: edge.color,
        solidColor: edge.dashed || contrasts ? 'transparent' : edge.color,
        dashSize: edge.dashed && !contrasts ? DASH_PX : 0,
        contrastsColor: contrasts ? edge.color : 'transparent',
        contrastsLine: contrasts ? edge.width / MARKER_BAR_PX : 0,
        contrastsOffset: contrasts ? targetRadius + MARKER_GAP_PX : 0,
      };
      if (graph.hasEdge(edge.id)) graph.mergeEdgeAttributes(edge.id, attrs);
      else graph.addDirectedEdgeWithKey(edge.id, edge.source, edge.target, attrs);
    }
    this.edges = drawn;
    this.syncLabels();
    const structure = `${[...nodeIds].sort().join(',')}|${[...edgeIds].sort().join(',')}`;
    if (structure !== this.structure) {
      this.structure = structure;
      this.runLayout();
    }
    this.renderer.refresh();
    this.container.dataset.edgesDrawn = String(graph.size);
    this.schedulePublish();
  }

  private runLayout() {
    this.layout?.stop();
    // node captions of a large graph are drawn once it has settled: redrawing
    // thousands of them for every batch of positions would hold the main thread
    const quiet = this.graph.order > LABELS_WHILE_MOVING_MAX;
    if (quiet) this.renderer.setSetting('renderLabels', false);
    const ids = this.graph.nodes();
    const index = new Map(ids.map((id, i) => [id, i]));
    const nodes = new Float32Array(ids.length * 3);
    ids.forEach((id, i) => {
      const attrs = this.graph.getNodeAttributes(id);
      nodes[i * 3] = attrs.x;
      nodes[i * 3 + 1] = attrs.y;
      nodes[i * 3 + 2] = attrs.size;
    });
    const edgeList: number[] = [];
    this.graph.forEachEdge((_id, _attrs, source, target) => {
      if (source === target) return;
      edgeList.push(index.get(source) ?? 0, index.get(target) ?? 0, 1);
    });
    const apply = (positions: Float32Array) => {
      // one batch per message: the positions of every node at once
      this.graph.updateEachNodeAttributes((id, attrs) => {
        const i = index.get(id);
        if (i === undefined || i * 2 + 1 >= positions.length) return attrs;
        attrs.x = positions[i * 2] ?? attrs.x;
        attrs.y = positions[i * 2 + 1] ?? attrs.y;
        return attrs;
      });
    };
    // Batches of positions are applied at most every APPLY_EVERY_MS (the newest
    // wins); a large graph shows only where the layout settles.
    let lastApplied = 0;
    const progressive = ids.length <= PROGRESSIVE_MAX_NODES;
    this.layout = startLayout(
      { nodes, edges: new Float32Array(edgeList) },
      {
        onPositions: (positions) => {
          if (!progressive) return;
          const now = performance.now();
          if (now - lastApplied < APPLY_EVERY_MS) return;
          lastApplied = now;
          apply(positions);
        },
        onDone: (positions, stats) => {
          apply(positions);
          if (quiet) this.renderer.setSetting('renderLabels', true);
          this.layout = null;
          const data = this.container.dataset;
          data.layoutMs = String(Math.round(stats.ms));
          data.layoutWorker = String(stats.worker);
          data.layoutIterations = String(stats.iterations);
          if (stats.workerUrl) data.layoutWorkerUrl = stats.workerUrl;
          if (stats.fallback) data.layoutFallback = stats.fallback;
          this.schedulePublish();
          this.callbacks.onLayoutDone?.(stats);
        },
      },
    );
  }

  private syncLabels() {
    const wanted = new Set<string>();
    for (const edge of this.edges) {
      if (!edge.label) continue;
      wanted.add(edge.id);
      let element = this.labels.get(edge.id);
      if (!element) {
        element = document.createElement('div');
        element.dataset.edgeLabel = edge.id;
        this.overlay.appendChild(element);
        this.labels.set(edge.id, element);
      }
      const id = edge.id;
      edgeLabelElement(
        {
          text: edge.label,
          color: edge.labelColor ?? this.options.labelColor,
          selected: Boolean(edge.labelSelected),
          background: edge.labelBackground ?? 'transparent',
          border: edge.labelBorder ?? 'transparent',
          visible: Boolean(edge.labelVisible),
          onClick: edge.labelClickable ? () => this.callbacks.onEdgeClick?.(id) : undefined,
        },
        element,
      );
    }
    for (const [id, element] of this.labels) {
      if (wanted.has(id)) continue;
      element.remove();
      this.labels.delete(id);
      this.labelSizes.delete(id);
    }
    // measured after every text is set: one layout for all of them
    for (const edge of this.edges) {
      const element = this.labels.get(edge.id);
      if (!element || !edge.labelVisible) continue;
      const text = `${element.style.fontSize}|${element.textContent ?? ''}`;
      const known = this.labelSizes.get(edge.id);
      if (known && known.text === text && known.width > 0) continue;
      this.labelSizes.set(edge.id, { text, width: element.offsetWidth, height: element.offsetHeight });
    }
  }

  /** The width of a node caption in pixels, as the programs draw it. */
  private captionWidth(font: string, text: string): number {
    const key = `${font}\u0000${text}`;
    const known = this.captionWidths.get(key);
    if (known !== undefined) return known;
    this.measure ??= document.createElement('canvas').getContext('2d');
    let width = text.length * NODE_CAPTION_PX * 0.6;
    if (this.measure) {
      const [weight = 'normal', style = 'normal', ...family] = font.split(' ');
      this.measure.font = `${style} ${weight} ${NODE_CAPTION_PX}px ${family.join(' ')}`;
      width = this.measure.measureText(text).width;
    }
    this.captionWidths.set(key, width);
    return width;
  }

  /** What an edge caption must not cover: every node's disc and every caption drawn now. */
  private nodeObstacles(): Box[] {
    const shown = this.renderer.getNodeDisplayedLabels();
    const publish = this.graph.order <= PUBLISH_CAPTIONS_MAX;
    const boxes: Box[] = [];
    const captions: [string, Box][] = [];
    this.graph.forEachNode((id, attrs) => {
      const data = this.renderer.getNodeDisplayData(id);
      if (!data) return;
      const centre = this.renderer.graphToViewport(attrs);
      const radius = this.renderer.scaleSize(data.size);
      boxes.push(discBox(centre, radius));
      if (!shown.has(id) || !attrs.label) return;
      const caption = captionBox(centre, radius, NODE_CAPTION_MARGIN_PX, this.captionWidth(attrs.labelFont, attrs.label), NODE_CAPTION_LINE_PX);
      boxes.push(caption);
      if (publish) captions.push([id, caption]);
    });
    this.captionBoxes = captions;
    return boxes;
  }

  /** Puts each shown edge caption where it covers no node and no node caption, or leaves it out. */
  private placeLabels() {
    if (this.labels.size === 0 || !this.edges.some((edge) => edge.labelVisible)) {
      this.captionBoxes = [];
      return;
    }
    const obstacles = this.nodeObstacles();
    const captions: EdgeCaption[] = [];
    for (const edge of this.edges) {
      const element = this.labels.get(edge.id);
      if (!element || !edge.labelVisible) continue;
      if (!this.graph.hasNode(edge.source) || !this.graph.hasNode(edge.target)) continue;
      const size = this.labelSizes.get(edge.id);
      captions.push({
        id: edge.id,
        from: this.renderer.graphToViewport(this.graph.getNodeAttributes(edge.source)),
        to: this.renderer.graphToViewport(this.graph.getNodeAttributes(edge.target)),
        width: size?.width ?? 0,
        height: size?.height ?? 0,
        alignment: edge.alignment ?? 'top',
      });
    }
    for (const [id, at] of placeEdgeCaptions(captions, obstacles)) {
      const element = this.labels.get(id);
      if (!element) continue;
      element.style.visibility = at ? '' : 'hidden';
      if (!at) continue;
      element.style.left = `${at.x}px`;
      element.style.top = `${at.y}px`;
    }
  }

  /**
   * Fits every node; sigma's own framing shows the whole graph at ratio 1. Settles when the
   * camera comes to rest: a later move that cuts this one short is waited for too.
   */
  fit(animate = true): Promise<void> {
    const camera = this.renderer.getCamera();
    const state = { x: 0.5, y: 0.5, ratio: Math.max(1 / this.options.fitMaxZoom, 1), angle: 0 };
    if (!animate) {
      camera.setState(state);
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const onEnd = ({ completed }: { completed: boolean }) => {
        if (!completed) return;
        camera.off('animationEnd', onEnd);
        resolve();
      };
      camera.on('animationEnd', onEnd);
      void camera.animate(state, { duration: 300 });
    });
  }

  /** Centres one node at the given zoom. */
  focusNode(id: string, zoom: number) {
    const data = this.renderer.getNodeDisplayData(id);
    if (!data) return;
    void this.renderer.getCamera().animate({ x: data.x, y: data.y, ratio: 1 / zoom }, { duration: 300 });
  }

  /** Where a node is drawn, in pixels from the container's top left; null for an unknown node. */
  nodePoint(id: string): { x: number; y: number } | null {
    if (!this.graph.hasNode(id)) return null;
    const point = this.renderer.graphToViewport(this.graph.getNodeAttributes(id));
    return { x: point.x, y: point.y };
  }

  zoomBy(factor: number) {
    const camera = this.renderer.getCamera();
    const ratio = Math.min(1 / MIN_ZOOM, Math.max(1 / MAX_ZOOM, camera.getState().ratio / factor));
    void camera.animate({ ratio }, { duration: 200 });
  }

  resize() {
    this.renderer.resize();
    this.renderer.refresh();
  }

  /** The styles sigma resolved for what is drawn now. */
  drawnStyles(): DrawnStyles {
    const out: DrawnStyles = { boldCaptions: 0, italicCaptions: 0, ringed: [], dashedEdges: 0, contrastsMarkers: 0, accentEdges: 0 };
    const accent = rgbOf(this.options.selectedColor);
    // sigma's resolved values are read for the styled nodes only: a plain node has nothing to count
    this.graph.forEachNode((id, attrs) => {
      if (!attrs.selected && attrs.labelFont.startsWith('normal normal ')) return;
      const data = this.renderer.getNodeDisplayData(id) as (Record<string, unknown> & { labelFont?: string; backdropVisibility?: string; innerBorderWidth?: number }) | undefined;
      if (!data) return;
      const font = ` ${data.labelFont ?? ''} `;
      if (font.includes(' bold ')) out.boldCaptions += 1;
      if (font.includes(' italic ')) out.italicCaptions += 1;
      if (data.backdropVisibility === 'visible' && (data.innerBorderWidth ?? 0) > 0) out.ringed.push(id);
    });
    this.graph.forEachEdge((id) => {
      const data = this.renderer.getEdgeDisplayData(id) as (Record<string, unknown> & { dashSize?: number; contrastsOffset?: number; color?: string }) | undefined;
      if (!data) return;
      if (accent && data.color && rgbOf(data.color) === accent) out.accentEdges += 1;
      if ((data.dashSize ?? 0) > 0) out.dashedEdges += 1;
      if ((data.contrastsOffset ?? 0) > 0) out.contrastsMarkers += 1;
    });
    return out;
  }

  /**
   * Writes what the programs draw onto the canvas element as data attributes:
   * caption styles, ringed nodes (with where the first one sits), dashed edges,
   * end markers and edges in the selected colour. Read by the browser checks;
   * run once per change of the drawing or of the view.
   */
  /** Publishes once the next frame has drawn, outside that frame's task. */
  private schedulePublish() {
    if (this.publishPending) return;
    this.publishPending = true;
    this.renderer.once('afterRender', () => {
      this.publishTimer = setTimeout(() => {
        this.publishPending = false;
        this.publish();
      }, 0);
    });
  }

  private publish() {
    const element = this.container;
    const styles = this.drawnStyles();
    element.dataset.boldCaptions = String(styles.boldCaptions);
    element.dataset.italicCaptions = String(styles.italicCaptions);
    element.dataset.dashedEdges = String(styles.dashedEdges);
    element.dataset.contrastsMarkers = String(styles.contrastsMarkers);
    element.dataset.accentEdges = String(styles.accentEdges);
    element.dataset.ringed = styles.ringed.join(' ');
    element.dataset.captionsShown = String(this.renderer.getNodeDisplayedLabels().size);
    if (this.graph.order <= PUBLISH_CAPTIONS_MAX) {
      element.dataset.captionBoxes = JSON.stringify(
        this.captionBoxes.map(([id, box]) => [id, Math.round(box.minX), Math.round(box.minY), Math.round(box.maxX), Math.round(box.maxY)]),
      );
    }
    const first = styles.ringed[0];
    const at = first ? this.nodeViewportPosition(first) : null;
    if (at) element.dataset.ringedAt = `${Math.round(at.x)},${Math.round(at.y)}`;
    else delete element.dataset.ringedAt;
  }

  /** Where a node is drawn, in pixels of the container. */
  nodeViewportPosition(id: string): { x: number; y: number } | null {
    if (!this.graph.hasNode(id)) return null;
    const data = this.renderer.getNodeDisplayData(id);
    if (!data) return null;
    return this.renderer.framedGraphToViewport({ x: data.x, y: data.y });
  }

  kill() {
    clearTimeout(this.settle);
    clearTimeout(this.publishTimer);
    this.layout?.stop();
    this.layout = null;
    for (const element of this.labels.values()) element.remove();
    this.labels.clear();
    this.renderer.kill();
  }
}
