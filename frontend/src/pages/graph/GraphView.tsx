import { RotateCcw } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { GraphCanvas, type CanvasEdge, type CanvasNode, type CanvasPoint, type GraphCanvasHandle } from '../../components/graph';
import { useGetEntityQuery, type GraphViewEdge } from '../../features/graph';
import {
  captionAlignment,
  edgeStyleForKind,
  EDGE_LABEL_FONT,
  nodeColorForType,
  relationLabel,
  truncateToWidth,
} from '../../lib/graph/rules';
import { nodeSize, pairGroups, nextInPair, relationKind, statusOpacity, withOpacity, type Drawn, type Filtered } from './graphModel';
import { EntityTypeIcon } from './labels';
import { useGraphPalette } from './usePalette';
import styles from './graph.module.css';

const HOVER_DELAY_MS = 200;
const CARD_W = 320;
const CARD_H = 280;

export interface GraphViewProps {
  drawn: Drawn;
  filtered: Filtered;
  query: string;
  selectedEntity: string | null;
  selectedRelation: string | null;
  highlighted: string | null;
  onSelectEntity(id: string): void;
  onSelectRelation(id: string | null): void;
  onClear(): void;
}

/** Where the hover card goes: right of and below the pointer, flipped when it would leave the canvas. */
export function hoverCardPosition(point: CanvasPoint, width: number, height: number): { left: number; top: number } {
  let left = point.x + 16;
  let top = point.y + 12;
  if (width - point.x < CARD_W + 16 + 20) left = point.x - 16 - CARD_W;
  if (height - point.y < CARD_H + 12 + 20) top = point.y - 12 - CARD_H;
  return { left: Math.max(8, left), top: Math.max(8, top) };
}

export function GraphView({ drawn, filtered, query, selectedEntity, selectedRelation, highlighted, onSelectEntity, onSelectRelation, onClear }: GraphViewProps) {
  const t = useTranslations('graph');
  const palette = useGraphPalette();
  const canvas = useRef<GraphCanvasHandle | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const [hovered, setHovered] = useState<{ id: string; point: CanvasPoint } | null>(null);
  const [hoverCard, setHoverCard] = useState<{ id: string; point: CanvasPoint } | null>(null);

  const searchActive = query.length > 0;
  const groups = useMemo(() => pairGroups(drawn.edges), [drawn.edges]);
  const edgeById = useMemo(() => new Map(drawn.edges.map((edge) => [edge.relation_id, edge])), [drawn.edges]);

  const nodes: CanvasNode[] = useMemo(
    () =>
      drawn.nodes.map((node) => {
        const match = filtered.matches.has(node.entity_id);
        const dimmed = (drawn.neighbourhood !== null && !drawn.neighbourhood.has(node.entity_id)) || (searchActive && !match) || node.is_hidden;
        const color = dimmed ? palette.dimmed : node.is_graph_anchor ? palette.selected : nodeColorForType(node.entity_type, palette);
        const selected = node.entity_id === selectedEntity;
        return {
          id: node.entity_id,
          label: node.canonical_name,
          color,
          size: nodeSize({ mentionCount: node.mention_count, name: node.canonical_name, selected, searchActive, match, hidden: node.is_hidden }),
          labelWeight: selected || node.is_graph_anchor ? 'bold' : 'normal',
          italic: node.is_hidden,
          raised: selected || (searchActive && match),
          selected,
        };
      }),
    [drawn, filtered.matches, searchActive, selectedEntity, palette],
  );

  const edges: CanvasEdge[] = useMemo(() => {
    const out: CanvasEdge[] = [];
    for (const pair of groups.values()) {
      const pairSelected = pair.some((edge) => edge.relation_id === selectedRelation);
      pair.forEach((edge: GraphViewEdge, index) => {
        const selected = edge.relation_id === selectedRelation;
        const touchesSelected = selectedEntity !== null && (edge.from_entity_id === selectedEntity || edge.to_entity_id === selectedEntity);
        const inHood = drawn.neighbourhood === null || (drawn.neighbourhood.has(edge.from_entity_id) && drawn.neighbourhood.has(edge.to_entity_id));
        const searchMiss = searchActive && !filtered.matches.has(edge.from_entity_id) && !filtered.matches.has(edge.to_entity_id);
        const kind = relationKind(edge.relation_type);
        // an anchoring relation of the selected entity is the active anchor
        const style = edgeStyleForKind(kind, kind === 'anchors' && touchesSelected, palette);
        const base = selected ? palette.labelText : !inHood || searchMiss ? palette.edgeMuted : style.color;
        const color = withOpacity(base, statusOpacity(edge.status));
        const suffix = pair.length >= 3 || (pair.length === 2 && (selected || touchesSelected)) ? ` ·${index + 1}/${pair.length}` : '';
        const text = truncateToWidth(`${relationLabel(t, edge.relation_type)}${suffix}`, selected || touchesSelected ? 36 : 22);
        const visible = (pair.length <= 2 || selected || (index === 0 && !pairSelected)) && (inHood || selected);
        out.push({
          id: edge.relation_id,
          source: edge.from_entity_id,
          target: edge.to_entity_id,
          color,
          width: selected ? 3 : 2,
          label: text,
          labelVisible: visible,
          labelSelected: selected,
          labelColor: palette.labelText,
          labelBackground: inHood ? palette.labelBg : palette.labelBgDimmed,
          labelBorder: inHood ? palette.labelBorder : palette.labelBorderDimmed,
          alignment: captionAlignment(edge.relation_id, index, pair.length),
          labelClickable: true,
          dashed: style.dashed,
          marker: style.marker,
        });
      });
    }
    return out;
  }, [groups, selectedRelation, selectedEntity, drawn.neighbourhood, searchActive, filtered.matches, palette, t]);

  const clickEdge = useCallback(
    (id: string) => {
      const edge = edgeById.get(id);
      if (!edge) return;
      const pair = groups.get([...groups.keys()].find((key) => groups.get(key)?.includes(edge)) ?? '') ?? [edge];
      onSelectRelation(nextInPair(id, pair, selectedRelation));
    },
    [edgeById, groups, selectedRelation, onSelectRelation],
  );

  // fit when the set of drawn nodes changes; a highlighted entity is fitted alone
  const nodeKey = useMemo(() => drawn.nodes.map((node) => node.entity_id).join(','), [drawn.nodes]);
  useEffect(() => {
    const frame = requestAnimationFrame(() => canvas.current?.fit());
    return () => cancelAnimationFrame(frame);
  }, [nodeKey]);
  useEffect(() => {
    if (!highlighted) return;
    const frame = requestAnimationFrame(() => canvas.current?.focusNode(highlighted, 2));
    return () => cancelAnimationFrame(frame);
  }, [highlighted]);

  // the hover card shows 200 ms after the pointer rests on a node
  useEffect(() => {
    if (!hovered) {
      setHoverCard(null);
      return;
    }
    const timer = setTimeout(() => setHoverCard(hovered), HOVER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [hovered]);

  const hoveredNode = hovered ? drawn.nodes.find((node) => node.entity_id === hovered.id) : undefined;
  const description = `${t('count_concepts', { count: drawn.nodes.length })} · ${t('count_connections', { count: drawn.edges.length })}`;

  return (
    <div ref={box} className={styles.canvasWrap}>
      <GraphCanvas
        ref={canvas}
        nodes={nodes}
        edges={edges}
        label={t('canvas_label')}
        description={description}
        labelColor={palette.labelText}
        selectedColor={palette.selected}
        paperColor={palette.background}
        labelFont={EDGE_LABEL_FONT.replace('"Geist Mono"', 'Geist')}
        fitMaxZoom={1.8}
        onNodeClick={(id) => onSelectEntity(id)}
        onNodeDoubleClick={(id) => canvas.current?.focusNode(id, 2.4)}
        onEdgeClick={clickEdge}
        onStageClick={onClear}
        onNodeHover={(id, point) => setHovered(id && point ? { id, point } : null)}
        onLayoutDone={() => requestAnimationFrame(() => canvas.current?.fit())}
      >
        <div className={styles.corner}>
          <Button
            size="sm"
            variant="secondary"
            onClick={() => {
              onClear();
              canvas.current?.fit();
            }}
          >
            <RotateCcw size={14} aria-hidden="true" />
            {t('reset_view')}
          </Button>
          {hoveredNode && hoveredNode.entity_id !== selectedEntity ? (
            <span className={styles.hoverName} data-testid="graph-hovered-name">
              {hoveredNode.canonical_name}
            </span>
          ) : null}
        </div>
        {hoverCard && hoveredNode ? (
          <HoverCard
            id={hoverCard.id}
            name={hoveredNode.canonical_name}
            type={hoveredNode.entity_type}
            mentions={hoveredNode.mention_count}
            position={hoverCardPosition(hoverCard.point, box.current?.clientWidth ?? 800, box.current?.clientHeight ?? 600)}
          />
        ) : null}
      </GraphCanvas>
    </div>
  );
}

function HoverCard({ id, name, type, mentions, position }: { id: string; name: string; type: string; mentions: number; position: { left: number; top: number } }) {
  const t = useTranslations('graph');
  const entity = useGetEntityQuery(id);
  const quotes = (entity.data?.mentions ?? []).map((mention) => mention.quote_snippet).filter((quote): quote is string => Boolean(quote && quote.trim())).slice(0, 3);
  return (
    <Card as="div" tone="raised" padding="sm" className={styles.hoverCard} style={{ left: position.left, top: position.top }} data-testid="graph-hover-card">
      <div className={styles.hoverTitle}>
        <EntityTypeIcon type={type} />
        <strong>{name}</strong>
      </div>
      <div className={styles.muted}>{t('found_in', { count: mentions })}</div>
      {entity.isFetching && !entity.data ? (
        <div className={styles.dots} aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
      ) : quotes.length > 0 ? (
        <ul className={styles.quotes}>
          {quotes.map((quote, index) => (
            <li key={index}>{quote}</li>
          ))}
        </ul>
      ) : (
        <div className={styles.muted}>{t('no_context')}</div>
      )}
    </Card>
  );
}
