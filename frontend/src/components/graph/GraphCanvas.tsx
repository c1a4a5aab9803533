import { forwardRef, useEffect, useId, useImperativeHandle, useRef, useState, type ReactNode } from 'react';
import type { GraphDrawing } from './drawing';
import styles from './GraphCanvas.module.css';
import type { CanvasEdge, CanvasNode, DrawingCallbacks } from './types';

export interface GraphCanvasHandle {
  /** Fits all drawn nodes. */
  /** Fits every node; settles once the camera has stopped (at once without a drawing). */
  fit(): Promise<void>;
  /** Centres one node at the given zoom. */
  focusNode(id: string, zoom: number): void;
  zoomBy(factor: number): void;
  /** Where a node is drawn, in pixels from the canvas's top left; null before the drawing exists. */
  nodePoint(id: string): { x: number; y: number } | null;
}

export interface GraphCanvasProps extends DrawingCallbacks {
  nodes: readonly CanvasNode[];
  edges: readonly CanvasEdge[];
  /** Accessible name of the canvas. */
  label: string;
  /** Hidden description (what is drawn). */
  description?: string;
  labelColor: string;
  labelFont?: string;
  /** Colour of the selected node's borders and shadow. */
  selectedColor?: string;
  /** The paper under the drawing. */
  paperColor?: string;
  fitMaxZoom?: number;
  /** Every node keeps its caption (small drawings); otherwise crowded captions give way. */
  allCaptions?: boolean;
  className?: string;
  /** Drawn over the canvas: controls, hover cards, placeholders. */
  children?: ReactNode;
  testId?: string;
}

const DEFAULT_FONT = 'Geist, system-ui, sans-serif';
/**
 * The shared graph drawing: loads the drawing library on first use, only while
 * its container has a size, and drops the drawing when the container
 * collapses to nothing (it is made anew when the size comes back).
 */
export const GraphCanvas = forwardRef<GraphCanvasHandle, GraphCanvasProps>(function GraphCanvas(props, ref) {
  const {
    nodes,
    edges,
    label,
    description,
    labelColor,
    labelFont = DEFAULT_FONT,
    selectedColor = '#E35B4A',
    paperColor = '#FAFAF5',
    fitMaxZoom = 1.8,
    allCaptions = false,
    className,
    children,
    testId,
  } = props;
  const container = useRef<HTMLDivElement | null>(null);
  const overlay = useRef<HTMLDivElement | null>(null);
  const drawing = useRef<GraphDrawing | null>(null);
  const [hasSize, setHasSize] = useState(false);
  const [ready, setReady] = useState(0);
  const descriptionId = useId();
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const element = container.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const sized = element.clientWidth > 0 && element.clientHeight > 0;
      setHasSize(sized);
      drawing.current?.resize();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!hasSize) return;
    let cancelled = false;
    let made: GraphDrawing | null = null;
    // every callback reaches the props of the latest render
    const callbacks = new Proxy({} as DrawingCallbacks, {
      get: (_target, name) => (...args: unknown[]) => (latest.current[name as keyof DrawingCallbacks] as ((...a: unknown[]) => void) | undefined)?.(...args),
    });
    void import('./drawing').then(({ GraphDrawing }) => {
      if (cancelled || !container.current || !overlay.current) return;
      made = new GraphDrawing(container.current, overlay.current, callbacks, { labelColor, labelFont, fitMaxZoom, selectedColor, paperColor, allCaptions });
      drawing.current = made;
      setReady((n) => n + 1);
    });
    return () => {
      cancelled = true;
      made?.kill();
      if (drawing.current === made) drawing.current = null;
    };
    // the drawing is made once per sized container; options follow below
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasSize]);

  useEffect(() => {
    drawing.current?.setOptions({ labelColor, labelFont, fitMaxZoom, selectedColor, paperColor, allCaptions });
  }, [labelColor, labelFont, fitMaxZoom, selectedColor, paperColor, allCaptions, ready]);

  useEffect(() => {
    drawing.current?.update(nodes, edges);
  }, [nodes, edges, ready, labelColor, labelFont, selectedColor, paperColor, allCaptions]);

  useImperativeHandle(
    ref,
    () => ({
      fit: () => drawing.current?.fit() ?? Promise.resolve(),
      focusNode: (id, zoom) => drawing.current?.focusNode(id, zoom),
      zoomBy: (factor) => drawing.current?.zoomBy(factor),
      nodePoint: (id) => drawing.current?.nodePoint(id) ?? null,
    }),
    [],
  );

  return (
    <div className={[styles.frame, className].filter(Boolean).join(' ')}>
      <div
        ref={container}
        className={styles.canvas}
        role="img"
        aria-label={label}
        aria-describedby={description ? descriptionId : undefined}
        data-testid={testId ?? 'graph-canvas'}
        data-ready={ready > 0 ? 'true' : 'false'}
      />
      <div ref={overlay} className={styles.overlay} />
      {description ? (
        <span id={descriptionId} className="sr-only">
          {description}
        </span>
      ) : null}
      {children}
    </div>
  );
});
