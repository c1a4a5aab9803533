import { ChevronDown, ChevronRight, Maximize2, Minimize2, RotateCcw, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MutableRefObject } from 'react';
import { createPortal } from 'react-dom';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button, IconButton } from '../../../components/Button';
import { StoredChangeNotice } from '../../../components/StoredChangeNotice';
import { GraphCanvas, type CanvasEdge, type CanvasNode, type CanvasPoint, type GraphCanvasHandle } from '../../../components/graph';
import {
  exposedEdges,
  nodeSize,
  statusLine,
  type GraphStatus,
  type LiveGraph,
  type NodeRename,
  type SessionGraphEdge,
  type SessionGraphNode,
  type StatusLine,
  type StoredConcept,
} from '../../../features/sessions';
import { useRegisterUnsavedChanges } from '../../../layout';
import { captionAlignment, EDGE_LABEL_FONT, nodeColorForType, pairKey, truncateToWidth } from '../../../lib/graph/rules';
import { isCompositionKey } from '../../../lib/keys';
import { useRelationLabel } from '../../../lib/graph/useRelationLabel';
import { useGraphPalette } from '../../graph/usePalette';
import styles from './map.module.css';

// The session map: the drawing of the live graph with zoom controls, an
// expand mode and a popover to rename or remove a node; the live card of the
// active conversation with its status line; the topics strip.

/** Renaming a node: its rename opening, and the rename sent (over a refusal's state, for "Save my version"). */
export interface NodeRenaming {
  open(nodeId: string): void;
  rename(nodeId: string, name: string, over?: StoredConcept): Promise<NodeRename>;
}

export interface SessionMapDrawingProps {
  nodes: readonly SessionGraphNode[];
  edges: readonly SessionGraphEdge[];
  renames?: NodeRenaming;
  onRemove?: (nodeId: string) => void;
  /**
   * Where refused renames wait for their field, kept by a holder that outlives the drawing (a
   * card that folds it away); `unseen` marks one refused while no drawing was there to show it.
   */
  kept?: MutableRefObject<Map<string, WaitingRename>>;
  /** A rename was refused while the drawing was gone: its holder shows the drawing again. */
  onRefusedUnseen?: () => void;
}

/** The node's popover: its rename field's words, and the concept as a refusal of them said it is stored. */
interface Popover {
  id: string;
  point: CanvasPoint;
  renaming: boolean;
  name: string;
  refused?: StoredConcept;
}

/** A refused rename waiting for its field to open again. */
export type WaitingRename = Popover & { unseen?: boolean };

/** The rename field of `open` holds words not stored: typed over `stored`, or kept by a refusal. */
const holdsWords = (open: Popover | null, stored: string | undefined): open is Popover =>
  Boolean(open?.renaming && stored !== undefined && (open.refused || open.name !== stored));

const edgeId = (edge: SessionGraphEdge) => `${edge.from_entity_id}-${edge.relation_type}-${edge.to_entity_id}`;

/** The drawing of a session map. */
export function SessionMapDrawing({ nodes, edges, renames, onRemove, kept, onRefusedUnseen }: SessionMapDrawingProps) {
  const t = useTranslations('sessions');
  const relationLabel = useRelationLabel();
  const palette = useGraphPalette();
  const canvas = useRef<GraphCanvasHandle | null>(null);
  const frame = useRef<HTMLDivElement | null>(null);
  const layoutsDone = useRef(0);
  const [expanded, setExpanded] = useState(false);
  const [popover, setPopover] = useState<Popover | null>(null);
  const popoverNow = useRef(popover);
  popoverNow.current = popover;
  /** The name a node has on the map now. */
  const nameOf = useRef((_id: string): string | undefined => undefined);
  nameOf.current = (id) => nodes.find((node) => node.entity_id === id)?.canonical_name;
  const renameField = useRef<HTMLInputElement | null>(null);
  /**
   * Refused renames of nodes whose rename field could not open again (another one was open, or
   * the drawing was gone): their words wait for it.
   */
  const ownWaiting = useRef(new Map<string, WaitingRename>());
  const waiting = kept ?? ownWaiting;
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    // a rename refused while the drawing was gone opens again with its words
    const unseen = [...waiting.current.values()].find((entry) => entry.unseen);
    if (unseen) {
      waiting.current.delete(unseen.id);
      setPopover({ id: unseen.id, point: unseen.point, renaming: true, name: unseen.name, refused: unseen.refused });
    }
    return () => {
      shown.current = false;
      // folded away with words in the rename field (typed, or kept by a refusal): they wait
      const open = popoverNow.current;
      if (holdsWords(open, open ? nameOf.current(open.id) : undefined)) waiting.current.set(open.id, { ...open, unseen: true });
    };
  }, [waiting]);
  const restoreFocus = useRef<HTMLElement | null>(null);
  const firstControl = useRef<HTMLButtonElement | null>(null);
  const expandControl = useRef<HTMLButtonElement | null>(null);
  const editable = Boolean(renames || onRemove);

  const canvasNodes: CanvasNode[] = useMemo(
    () =>
      nodes.map((node) => ({
        id: node.entity_id,
        label: node.canonical_name,
        color: nodeColorForType(node.entity_type || 'other', palette),
        size: nodeSize(node.canonical_name),
      })),
    [nodes, palette],
  );

  const canvasEdges: CanvasEdge[] = useMemo(() => {
    const pairs = new Map<string, string[]>();
    for (const edge of edges) {
      const key = pairKey(edge.from_entity_id, edge.to_entity_id);
      pairs.set(key, [...(pairs.get(key) ?? []), edgeId(edge)]);
    }
    for (const list of pairs.values()) list.sort();
    const labelsShown = edges.length <= 80;
    return edges.map((edge) => {
      const id = edgeId(edge);
      const pair = pairs.get(pairKey(edge.from_entity_id, edge.to_entity_id)) ?? [id];
      const index = pair.indexOf(id);
      const suffix = pair.length >= 3 ? ` ·${index + 1}/${pair.length}` : '';
      return {
        id,
        source: edge.from_entity_id,
        target: edge.to_entity_id,
        color: palette.edgeDefault,
        width: 2,
        label: truncateToWidth(`${relationLabel(edge.relation_type)}${suffix}`, 22),
        labelVisible: labelsShown && (pair.length <= 2 || index === 0),
        labelColor: palette.labelText,
        labelBackground: palette.labelBg,
        labelBorder: palette.labelBorder,
        alignment: captionAlignment(id, index, pair.length),
      };
    });
  }, [edges, palette, relationLabel]);

  const nodeKey = useMemo(() => nodes.map((node) => node.entity_id).join(','), [nodes]);
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => canvas.current?.fit());
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [nodeKey, expanded]);

  // Expanding moves the focus to the first control; minimising (the button, Escape or
  // the backdrop) brings it back to where it was. The expanded map is drawn anew outside
  // the page, so the control that had the focus may be gone: "Expand" takes it then.
  const wasExpanded = useRef(false);
  useEffect(() => {
    if (!expanded) {
      if (!wasExpanded.current) return;
      wasExpanded.current = false;
      const back = restoreFocus.current?.isConnected ? restoreFocus.current : expandControl.current;
      back?.focus();
      return;
    }
    wasExpanded.current = true;
    firstControl.current?.focus();
    const onKey = (event: globalThis.KeyboardEvent) => {
      // the Escape that ends a composition (the rename's) only ends it
      if (event.key === 'Escape' && !isCompositionKey(event)) setExpanded(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [expanded]);

  const toggleExpanded = () => {
    if (!expanded) restoreFocus.current = document.activeElement as HTMLElement | null;
    setExpanded(!expanded);
  };

  const popNode = popover ? nodes.find((node) => node.entity_id === popover.id) : undefined;
  // words typed in the rename field, or kept there by a refusal, are unsaved
  useRegisterUnsavedChanges(holdsWords(popover, popNode?.canonical_name), () => renameField.current);

  const openRename = (open: Popover) => {
    const kept = waiting.current.get(open.id);
    waiting.current.delete(open.id);
    if (kept) {
      setPopover({ ...kept, point: open.point });
      return;
    }
    renames?.open(open.id);
    setPopover({ ...open, renaming: true });
  };
  /**
   * Sends the rename and closes the popover. A rename refused as built on an older state of the
   * concept opens the field again with the words, beside the name stored now ("Save my version"
   * sends them over it, `over`); while it says so, Enter stores nothing.
   */
  const saveRename = (over?: StoredConcept) => {
    if (!popover || !renames) return;
    if (popover.refused && !over) return;
    const name = popover.name.trim();
    if (!name) return;
    const { id, name: words } = popover;
    setPopover(null);
    void renames.rename(id, name, over).then((result) => {
      if (result.outcome !== 'refused') return;
      const again: Popover = { id, point: canvas.current?.nodePoint(id) ?? { x: 40, y: 40 }, renaming: true, name: words, refused: result.current };
      if (!shown.current) {
        waiting.current.set(id, { ...again, unseen: true });
        onRefusedUnseen?.();
        return;
      }
      const open = popoverNow.current;
      if (open?.renaming && open.id !== id) waiting.current.set(id, again);
      else setPopover(again);
    });
  };
  /** A refused rename's words, left by a click elsewhere, wait for the next rename of their node. */
  const keepRefused = () => {
    const open = popoverNow.current;
    if (open?.renaming && open.refused) waiting.current.set(open.id, open);
  };
  const onRenameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    // the Enter or Escape that ends a composition only ends it
    if (isCompositionKey(event)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      saveRename();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      setPopover((current) => (current ? { ...current, renaming: false, refused: undefined } : current));
    }
  };

  const description = t('map_counts', { nodes: nodes.length, edges: edges.length });

  const body = (
    <div ref={frame} className={expanded ? styles.expandedFrame : styles.frame} role={expanded ? 'dialog' : undefined} aria-label={expanded ? t('map_expand') : undefined} data-testid="session-map">
      {nodes.length === 0 ? (
        <div className={styles.empty} role="status" aria-live="polite">
          <strong>{t('map_empty_title')}</strong>
          <span>{t('map_empty_body')}</span>
        </div>
      ) : (
        <GraphCanvas
          ref={canvas}
          nodes={canvasNodes}
          edges={canvasEdges}
          label={t('map_title')}
          description={description}
          labelColor={palette.labelText}
          labelFont={EDGE_LABEL_FONT.replace('"Geist Mono"', 'Geist')}
          fitMaxZoom={expanded ? 2.75 : 2.25}
          allCaptions={expanded}
          testId="session-map-canvas"
          onNodeClick={(id) => {
            if (!editable) return;
            keepRefused();
            const node = nodes.find((entry) => entry.entity_id === id);
            setPopover({ id, point: canvas.current?.nodePoint(id) ?? { x: 40, y: 40 }, renaming: false, name: node?.canonical_name ?? '' });
          }}
          onStageClick={() => {
            keepRefused();
            setPopover(null);
          }}
          onLayoutDone={() => {
            const layout = (layoutsDone.current += 1);
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                // where the nodes settle, for the browser checks: once the fit's camera has
                // stopped, and only for the newest layout
                void canvas.current?.fit().then(() => {
                  if (layout !== layoutsDone.current) return;
                  const points = Object.fromEntries(nodes.map((node) => [node.entity_id, canvas.current?.nodePoint(node.entity_id)]));
                  frame.current?.setAttribute('data-node-points', JSON.stringify(points));
                });
              }),
            );
          }}
        >
          <div className={styles.controls}>
            <IconButton ref={firstControl} size="sm" variant="secondary" label={t('map_zoom_in')} icon={<ZoomIn size={14} aria-hidden="true" />} onClick={() => canvas.current?.zoomBy(1.5)} />
            <IconButton size="sm" variant="secondary" label={t('map_zoom_out')} icon={<ZoomOut size={14} aria-hidden="true" />} onClick={() => canvas.current?.zoomBy(1 / 1.5)} />
            <IconButton size="sm" variant="secondary" label={t('map_reset')} icon={<RotateCcw size={14} aria-hidden="true" />} onClick={() => canvas.current?.fit()} />
            <IconButton
              ref={expandControl}
              size="sm"
              variant="secondary"
              label={expanded ? t('map_minimize') : t('map_expand')}
              icon={expanded ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
              onClick={toggleExpanded}
            />
          </div>
          {popover && popNode ? (
            <div className={styles.popover} style={{ left: popover.point.x, top: popover.point.y }} data-testid="map-node-popover">
              {popover.renaming ? (
                <>
                  <input
                    ref={renameField}
                    className={styles.renameInput}
                    value={popover.name}
                    aria-label={t('map_rename_label', { name: popNode.canonical_name })}
                    autoFocus
                    onChange={(event) => setPopover({ ...popover, name: event.target.value })}
                    onKeyDown={onRenameKey}
                  />
                  {popover.refused ? (
                    <StoredChangeNotice
                      other={[{ label: t('map_concept_name'), text: popover.refused.canonical_name }]}
                      keeps="nothing"
                      onSaveMine={() => saveRename(popover.refused)}
                      wordsField={() => renameField.current}
                    />
                  ) : null}
                  <span className={styles.popoverActions}>
                    <Button size="sm" variant="primary" onClick={() => saveRename()} disabled={!popover.name.trim()}>
                      {t('save')}
                    </Button>
                    <Button size="sm" variant="ghost" onClick={() => setPopover({ ...popover, renaming: false, refused: undefined })}>
                      {t('cancel')}
                    </Button>
                  </span>
                </>
              ) : (
                <>
                  <strong className={styles.popoverName}>{popNode.canonical_name}</strong>
                  <span className={styles.popoverActions}>
                    {renames ? (
                      <Button size="sm" variant="secondary" aria-label={t('map_rename_named', { name: popNode.canonical_name })} onClick={() => openRename(popover)}>
                        {t('map_rename')}
                      </Button>
                    ) : null}
                    {onRemove ? (
                      <Button
                        size="sm"
                        variant="danger"
                        aria-label={t('map_remove_named', { name: popNode.canonical_name })}
                        onClick={() => {
                          onRemove(popover.id);
                          setPopover(null);
                        }}
                      >
                        {t('map_remove')}
                      </Button>
                    ) : null}
                  </span>
                </>
              )}
            </div>
          ) : null}
        </GraphCanvas>
      )}
    </div>
  );

  if (!expanded) return body;
  // The modal layer lives at the end of the page, above the top bar and the side
  // columns (whose sticky boxes would otherwise hold it in their own layers).
  return (
    <>
      <div className={styles.frame} data-testid="session-map-placeholder" />
      {createPortal(
        <>
          <button type="button" className={styles.backdrop} aria-label={`${t('close')}: ${t('map_title')}`} onClick={toggleExpanded} />
          {body}
        </>,
        document.body,
      )}
    </>
  );
}

export function statusText(t: (key: string, values?: Record<string, string | number>) => string, line: StatusLine): string {
  switch (line.key) {
    case 'status_picking_up':
      return t('map_status_picking_up');
    case 'status_mapping':
      return t('map_status_mapping', { nodes: line.nodes, edges: line.edges });
    case 'status_counts': {
      const counts = t('map_counts', { nodes: line.nodes, edges: line.edges });
      return line.failed ? `${counts} · ${t('map_status_turn_not_updated')}` : counts;
    }
    case 'status_failed_empty':
      return t('map_status_failed_empty');
    default:
      return `${t('map_empty_title')} ${t('map_empty_body')}`;
  }
}

export interface LiveMapCardProps {
  graph: LiveGraph;
  streaming: boolean;
  streamStatus: GraphStatus | null;
  pageStatus: GraphStatus | null;
  renames: NodeRenaming;
  onRemove: (nodeId: string) => void;
}

/** The map card beside the active conversation. */
export function LiveMapCard({ graph, streaming, streamStatus, pageStatus, renames, onRemove }: LiveMapCardProps) {
  const t = useTranslations('sessions');
  const [open, setOpen] = useState(true);
  // refused renames outlive the drawing while the card is folded; one refused then unfolds it
  const keptRenames = useRef(new Map<string, WaitingRename>());
  const toggle = useRef<HTMLButtonElement | null>(null);
  // words of a rename folded away are unsaved all the same: the guard asks about them
  const [foldedWords, setFoldedWords] = useState(false);
  useEffect(() => setFoldedWords(!open && [...keptRenames.current.values()].some((entry) => entry.unseen)), [open]);
  useRegisterUnsavedChanges(foldedWords, () => toggle.current);
  const edges = useMemo(() => exposedEdges(graph), [graph]);
  const { line, running } = statusLine({ streaming, streamStatus, pageStatus, nodes: graph.nodes.length, edges: edges.length });
  return (
    <section className={styles.card} aria-label={t('map_title')} data-testid="live-map-card">
      <header className={styles.cardHeader}>
        <button ref={toggle} type="button" className={styles.toggle} aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {t('map_title')}
        </button>
        {running ? (
          <span className={styles.running} data-testid="map-running">
            {t('map_running')}
          </span>
        ) : null}
      </header>
      {open ? (
        <div className={styles.cardBody}>
          <SessionMapDrawing
            nodes={graph.nodes}
            edges={edges}
            renames={renames}
            onRemove={onRemove}
            kept={keptRenames}
            onRefusedUnseen={() => setOpen(true)}
          />
        </div>
      ) : null}
      <p className={styles.statusLine} data-testid="map-status">
        {statusText(t, line)}
      </p>
    </section>
  );
}

export interface EndedMapProps {
  graph: LiveGraph;
  renames?: NodeRenaming;
  onRemove?: (nodeId: string) => void;
}

/** The body of the review's "Session map" section: the stored map and its counts, or the word that it has none. */
export function EndedMap({ graph, renames, onRemove }: EndedMapProps) {
  const t = useTranslations('sessions');
  const edges = useMemo(() => exposedEdges(graph), [graph]);
  const nodes = graph.nodes.length;
  return (
    <div className={styles.ended} data-testid="ended-map">
      {nodes > 0 ? (
        <div className={styles.endedDrawing}>
          <SessionMapDrawing nodes={graph.nodes} edges={edges} renames={renames} onRemove={onRemove} />
        </div>
      ) : null}
      <p className={styles.statusLine} role="status" aria-live="polite" data-testid="map-status">
        {nodes > 0 ? t('map_counts', { nodes, edges: edges.length }) : t('map_empty_title')}
      </p>
    </div>
  );
}

/** The first topics of the map, each a link to the graph page. */
export function TopicsStrip({ graph }: { graph: LiveGraph }) {
  const t = useTranslations('sessions');
  const topics = graph.nodes.slice(0, 8);
  if (topics.length === 0) return null;
  return (
    <ul className={styles.topics} aria-label={t('map_topics')} data-testid="session-topics">
      {topics.map((node) => (
        <li key={node.entity_id}>
          <Link className={styles.topic} to={`/graph?q=${encodeURIComponent(node.canonical_name)}`} title={node.canonical_name}>
            {node.canonical_name}
          </Link>
        </li>
      ))}
    </ul>
  );
}
