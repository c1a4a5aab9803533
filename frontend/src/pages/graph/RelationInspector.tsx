import { X } from 'lucide-react';
import { useMemo } from 'react';
import { useTranslations } from 'use-intl';
import { Badge } from '../../components/Badge';
import { Button, IconButton } from '../../components/Button';
import { Card } from '../../components/Card';
import { useGetRelationQuery, useUpdateRelationStatusMutation, type GraphViewEdge, type GraphViewNode } from '../../features/graph';
import { pairKey, relationLabel } from '../../lib/graph/rules';
import { STATUS_TONES } from './EntityPanel';
import { EvidenceItem } from './Evidence';
import { relationAge } from './labels';
import styles from './graph.module.css';

export interface RelationInspectorProps {
  relationId: string;
  edges: readonly GraphViewEdge[];
  nodes: readonly GraphViewNode[];
  here: string;
  onSelectEntity(id: string): void;
  onSelectRelation(id: string): void;
  onClose(): void;
}

const percent = (value: number | null | undefined) => Math.round((typeof value === 'number' && Number.isFinite(value) ? value : 0) * 100);

export function RelationInspector({ relationId, edges, nodes, here, onSelectEntity, onSelectRelation, onClose }: RelationInspectorProps) {
  const t = useTranslations('graph');
  const edge = edges.find((item) => item.relation_id === relationId);
  const detail = useGetRelationQuery(relationId, { skip: !edge });
  const [updateStatus] = useUpdateRelationStatusMutation();
  const group = useMemo(() => {
    if (!edge) return [];
    const key = pairKey(edge.from_entity_id, edge.to_entity_id);
    return edges
      .filter((item) => pairKey(item.from_entity_id, item.to_entity_id) === key)
      .sort((a, b) => (b.quality_score ?? 0) - (a.quality_score ?? 0));
  }, [edge, edges]);
  if (!edge) return null;

  const nameOf = (id: string) => nodes.find((node) => node.entity_id === id)?.canonical_name ?? id;
  const from = nameOf(edge.from_entity_id);
  const to = nameOf(edge.to_entity_id);
  const label = relationLabel(t, edge.relation_type);
  const self = edge.from_entity_id === edge.to_entity_id;
  const age = relationAge(edge.created_at, Date.now());
  const path = `${from} ${label} ${to}`;
  const samples = detail.data?.evidence_samples ?? [];

  return (
    <Card as="aside" tone="raised" padding="md" className={styles.sidePanel} aria-label={t('connection')} data-testid="relation-inspector">
      <div className={styles.panelHeader}>
        <h2 className={styles.panelTitle}>{t('connection')}</h2>
        <IconButton label={t('close')} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
      </div>
      <div className={styles.relationRow} data-testid="relation-path">
        <Button size="sm" variant="link" onClick={() => onSelectEntity(edge.from_entity_id)}>
          {from}
        </Button>
        <span aria-hidden="true">→</span>
        <span>{label}</span>
        <span aria-hidden="true">→</span>
        <Button size="sm" variant="link" onClick={() => onSelectEntity(edge.to_entity_id)}>
          {to}
        </Button>
      </div>
      <div className={styles.badges}>
        <Badge size="sm" tone={STATUS_TONES[edge.status] ?? 'plain'}>
          {t('status_badge', { status: t(`status_${edge.status}`) })}
        </Badge>
        <Badge size="sm" tone="plain">
          {t('confidence_badge', { value: percent(edge.quality_score) })}
        </Badge>
        <Badge size="sm" tone="muted">
          {age ? t(`age_${age.unit}`, { count: age.count }) : t('age_unknown')}
        </Badge>
      </div>
      {self || group.length > 1 ? (
        <section className={styles.panelSection} data-testid="parallel-connections">
          <h3 className={styles.sectionTitle}>{`${self ? t('self_connections') : t('parallel_connections')} (${group.length})`}</h3>
          <ul className={styles.relationList}>
            {group.map((member) => (
              <li key={member.relation_id}>
                <Button size="sm" variant={member.relation_id === relationId ? 'primary' : 'ghost'} aria-pressed={member.relation_id === relationId} onClick={() => onSelectRelation(member.relation_id)}>
                  {`${relationLabel(t, member.relation_type)} · ${percent(member.quality_score)}%`}
                </Button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {detail.isFetching && !detail.data ? <p className={styles.muted}>{t('loading_short')}</p> : null}
      {samples.length > 0 ? (
        <section className={styles.panelSection}>
          <h3 className={styles.sectionTitle}>{t('evidence_count', { count: detail.data?.evidence_count ?? samples.length })}</h3>
          <ul className={styles.evidenceList}>
            {samples.map((sample) => (
              <EvidenceItem key={sample.relation_evidence_id} sample={sample} here={here} full={false} />
            ))}
          </ul>
        </section>
      ) : null}
      <section className={styles.panelSection}>
        <h3 className={styles.sectionTitle}>{t('actions')}</h3>
        <div className={styles.inlineActions}>
          <Button size="sm" variant="secondary" aria-label={t('accept_relation', { name: path })} onClick={() => void updateStatus({ id: relationId, status: 'accepted' })}>
            {t('accept')}
          </Button>
          <Button size="sm" variant="secondary" aria-label={t('reject_relation', { name: path })} onClick={() => void updateStatus({ id: relationId, status: 'rejected' })}>
            {t('reject')}
          </Button>
        </div>
      </section>
    </Card>
  );
}
