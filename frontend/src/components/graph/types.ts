/** A node as the drawing takes it: colours and sizes already decided by the page. */
export interface CanvasNode {
  id: string;
  label: string;
  color: string;
  /** Size in the page's units; the drawing scales it to pixels. */
  size: number;
  labelWeight?: 'normal' | 'bold';
  italic?: boolean;
  /** Drawn above the others (the selected node, matches). */
  raised?: boolean;
  /** Ringed: a border, an inner border and a shadow in the selected colour. */
  selected?: boolean;
}

export interface CanvasEdge {
  id: string;
  source: string;
  target: string;
  color: string;
  /** 2 for an edge, 3 when selected. */
  width: number;
  /** The caption carried by a text element over the edge. */
  label?: string;
  labelVisible?: boolean;
  labelSelected?: boolean;
  labelColor?: string;
  labelBackground?: string;
  labelBorder?: string;
  alignment?: 'top' | 'bottom';
  /** Whether a click on the visible caption counts as a click on the edge. */
  labelClickable?: boolean;
  dashed?: boolean;
  /** The mark at the target end: none, or the bar of a contrasting relation. */
  marker?: 'none' | 'contrasts';
}

export interface CanvasPoint {
  x: number;
  y: number;
}

export interface DrawingCallbacks {
  onNodeClick?(id: string): void;
  onNodeDoubleClick?(id: string): void;
  onEdgeClick?(id: string): void;
  onStageClick?(): void;
  onNodeHover?(id: string | null, point: CanvasPoint | null): void;
  onLayoutDone?(stats: { iterations: number; ms: number; worker: boolean; workerUrl?: string; fallback?: string }): void;
  onFirstFrame?(): void;
  /** The camera stopped moving. */
  onViewSettled?(): void;
}

export interface DrawingOptions {
  labelColor: string;
  labelFont: string;
  /** Maximum zoom when all nodes are fitted. */
  fitMaxZoom: number;
  /** Colour of the selected node's rings and shadow. */
  selectedColor: string;
  /** The paper under the graph: the gap between a selected node and its border. */
  paperColor: string;
  /** Every node keeps its caption, however close its neighbours (small drawings). */
  allCaptions?: boolean;
}
