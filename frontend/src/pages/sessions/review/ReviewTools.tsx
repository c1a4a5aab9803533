import { useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isPermanentError } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import { Badge, Button, Card, Spinner } from '../../../components';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { useGetUserPreferencesQuery } from '../../../features/analytics';
import { useDismissInsightMutation, useListInsightsQuery, usePromoteInsightMutation } from '../../../features/insights';
import {
  useHideSessionGraphEdgeMutation,
  useHideSessionGraphNodeMutation,
  docTypeKey,
  autoSavedDrafts,
  bundleCounts,
  bundleEdges,
  bundleNodes,
  edgeHideKey,
  fileBackSuggestions,
  findingText,
  formatDateTime,
  graphEditQuery,
  nodeLabel,
  reasoningStepLine,
  searchPath,
  stageKey,
  stageStatusKey,
  type BundleEdge,
  type BundleNode,
  type FileBackSuggestion,
  type ReviewBundle,
} from '../../../features/sessions';
import { useRelationLabel } from '../../../lib/graph/useRelationLabel';
import type { ReviewBundleState } from './useReviewBundle';
import styles from './review.module.css';

export interface ReviewToolsProps {
  sessionId: string;
  summaryPresent: boolean;
  returnPath: string;
  bundle: ReviewBundleState;
  /** The suggestion being filed, shared with "Save insights" (one save at a time). */
  saving: string | null;
  onFileBack: (suggestion: FileBackSuggestion, key: string) => void;
}

function SearchThis({ text, returnPath }: { text: string; returnPath: string }) {
  const t = useTranslations('session_review');
  const navigate = useNavigate();
  return (
    <Button size="sm" variant="ghost" aria-label={t('search_this')} title={t('search_this')} onClick={() => navigate(searchPath(text, returnPath))}>
      {t('search_this')}
    </Button>
  );
}

function Section({ title, count, children, testId }: { title: string; count: number; children: React.ReactNode; testId?: string }) {
  return (
    <section className={styles.toolSection} data-testid={testId}>
      <h4 className={styles.toolTitle}>
        {title} <span className={styles.count}>{count}</span>
      </h4>
      {children}
    </section>
  );
}

/** The graph additions of the bundle, removable from the session graph. */
type Removed = { bundleId: string; keys: Set<string> };

function GraphRows({ sessionId, bundle, returnPath, removed, setRemoved }: { sessionId: string; bundle: ReviewBundle; returnPath: string; removed: Removed; setRemoved: React.Dispatch<React.SetStateAction<Removed>> }) {
  const t = useTranslations('session_review');
  const relationLabel = useRelationLabel();
  const toast = useToast();
  const navigate = useNavigate();
  const [hideNode] = useHideSessionGraphNodeMutation();
  const [hideEdge] = useHideSessionGraphEdgeMutation();
  const keys = removed.bundleId === bundle.bundle_id ? removed.keys : new Set<string>();

  const mark = (key: string, on: boolean) =>
    setRemoved((prev) => {
      const next = new Set(prev.bundleId === bundle.bundle_id ? prev.keys : []);
      if (on) next.add(key);
      else next.delete(key);
      return { bundleId: bundle.bundle_id, keys: next };
    });

  const remove = async (key: string | null, send: () => Promise<unknown>) => {
    if (!key) {
      toast.error(t('remove_failed'));
      return;
    }
    mark(key, true);
    try {
      await send();
      toast.success(t('removed'));
    } catch (error) {
      mark(key, false);
      if (isPermanentError(error)) toast.error(t('remove_failed'));
    }
  };

  const nodeKey = (node: BundleNode) => (node.entity_id ?? '').trim() || null;
  const removeNode = (node: BundleNode) => {
    const id = nodeKey(node);
    void remove(id ? `node:${id}` : null, () => hideNode({ id: sessionId, node_id: id! }).unwrap());
  };
  const removeEdge = (edge: BundleEdge) => {
    const key = edgeHideKey(edge);
    void remove(key ? `edge:${key}` : null, () => hideEdge({ id: sessionId, edge_key: key! }).unwrap());
  };

  return (
    <>
      <p className={styles.muted}>{t('saved_to_graph')}</p>
      <ul className={styles.rows}>
        {bundleNodes(bundle).map((node, index) => {
          const id = nodeKey(node);
          if (id && keys.has(`node:${id}`)) return null;
          const name = nodeLabel(node, index + 1, (n) => t('concept_n', { n }));
          return (
            <li key={`n${index}`} className={styles.row} data-testid="review-graph-node">
              <span className={styles.rowKind}>{t('saved_concept')}</span>
              <span className={styles.rowText}>{name}</span>
              <Badge tone="positive">{t('auto_saved')}</Badge>
              <Button size="sm" variant="ghost" onClick={() => navigate(graphEditQuery({ node }, returnPath))}>
                {t('edit')}
              </Button>
              <Button size="sm" variant="ghost" aria-label={`${t('remove')}: ${name}`} onClick={() => removeNode(node)}>
                {t('remove')}
              </Button>
            </li>
          );
        })}
        {bundleEdges(bundle).map((edge, index) => {
          const key = edgeHideKey(edge);
          if (key && keys.has(`edge:${key}`)) return null;
          const type = (edge.relation_type ?? '').trim();
          const label = type ? relationLabel(type) : t('related');
          return (
            <li key={`e${index}`} className={styles.row} data-testid="review-graph-edge">
              <span className={styles.rowKind}>{t('saved_connection')}</span>
              <span className={styles.rowText}>{label}</span>
              <Badge tone="positive">{t('auto_saved')}</Badge>
              <Button size="sm" variant="ghost" onClick={() => navigate(graphEditQuery({ edge }, returnPath))}>
                {t('edit')}
              </Button>
              <Button size="sm" variant="ghost" aria-label={`${t('remove')}: ${label}`} onClick={() => removeEdge(edge)}>
                {t('remove')}
              </Button>
            </li>
          );
        })}
      </ul>
    </>
  );
}

/** The principle drafts the service saved for this session: keep or dismiss each. */
function Drafts({ sessionId }: { sessionId: string }) {
  const t = useTranslations('session_review');
  const toast = useToast();
  const drafts = useListInsightsQuery({ origin: 'session', status: 'draft', limit: 100 });
  const [promote] = usePromoteInsightMutation();
  const [dismiss] = useDismissInsightMutation();
  const [busy, setBusy] = useState<string | null>(null);
  const rows = autoSavedDrafts(drafts.data?.insights, sessionId);
  if (!rows.length) return null;

  const act = async (id: string, kind: 'keep' | 'dismiss') => {
    setBusy(id);
    try {
      if (kind === 'keep') await promote(id).unwrap();
      else await dismiss({ id }).unwrap();
      toast.success(t(kind === 'keep' ? 'draft_kept' : 'draft_dismissed'));
    } catch (error) {
      if (isPermanentError(error)) toast.error(t(kind === 'keep' ? 'draft_keep_failed' : 'draft_dismiss_failed'));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Section title={t('drafts')} count={rows.length} testId="review-drafts">
      <ul className={styles.rows}>
        {rows.map((draft) => (
          <li key={draft.doc_id} className={styles.row} data-testid="review-draft">
            <span className={styles.rowKind}>{t('principle_draft')}</span>
            <span className={styles.rowText}>{draft.title}</span>
            <Button size="sm" variant="secondary" disabled={busy === draft.doc_id} onClick={() => void act(draft.doc_id, 'keep')}>
              {t('keep')}
            </Button>
            <Button size="sm" variant="ghost" disabled={busy === draft.doc_id} onClick={() => void act(draft.doc_id, 'dismiss')}>
              {t('dismiss')}
            </Button>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function BundleView({
  sessionId,
  bundle,
  returnPath,
  saving,
  onFileBack,
  refreshing,
  removed,
  setRemoved,
}: Omit<ReviewToolsProps, 'bundle' | 'summaryPresent'> & { bundle: ReviewBundle; refreshing: boolean; removed: Removed; setRemoved: React.Dispatch<React.SetStateAction<Removed>> }) {
  const t = useTranslations('session_review');
  const locale = useLocale();
  const preferences = useGetUserPreferencesQuery();
  // A preference that cannot be read counts as absent: on.
  const autoPromote = preferences.data?.auto_promote_session_artifacts ?? true;
  const counts = bundleCounts(bundle);
  const suggestions = useMemo(
    () => fileBackSuggestions(bundle, { viewpoint: (n) => t('viewpoint_n', { n }), principle: (n) => t('principle_note_n', { n }) }),
    [bundle, t],
  );
  const steps = bundle.synthesis_result?.reasoning_steps ?? [];
  const triplet = bundle.insight_triplet;
  const group = (title: string, items: { text?: string | null }[] | null | undefined) =>
    items?.length ? (
      <div>
        <h5 className={styles.groupTitle}>{title}</h5>
        <ul className={styles.plainList}>
          {items.map((item, i) => (
            <li key={i}>{item.text}</li>
          ))}
        </ul>
      </div>
    ) : null;
  const graphItems = counts.nodes + counts.edges > 0;

  return (
    <div className={styles.toolBody} data-testid="review-bundle">
      <p className={styles.muted}>
        {t('last_updated')} {formatDateTime(bundle.generated_at, locale)}
        {refreshing ? (
          <span role="status" className={styles.inlineStatus}>
            <Spinner size={12} /> {t('loading')}
          </span>
        ) : null}
      </p>
      <div>
        <h5 className={styles.groupTitle}>{t('analysis_progress')}</h5>
        <ul className={styles.stageList}>
          {(bundle.stage_status ?? []).map((stage, i) => (
            <li key={i} className={styles.stage}>
              <span>{t(stageKey(stage.stage))}</span>
              <Badge tone={stage.status === 'ok' ? 'positive' : stage.status === 'failed' ? 'alert' : 'muted'}>{t(stageStatusKey(stage.status))}</Badge>
              {stage.error ? <span className={styles.errorText}>{t('request_failed')}</span> : null}
            </li>
          ))}
        </ul>
      </div>

      <Section title={t('tools_summary')} count={counts.summary}>
        {bundle.synthesis_result ? (
          <>
            <MarkdownContent text={bundle.synthesis_result.summary ?? ''} variant="compact" />
            {steps.length ? (
              <>
                <h5 className={styles.groupTitle}>{t('analysis_steps')}</h5>
                <ol className={styles.plainList}>
                  {steps.map((step, i) => {
                    const line = reasoningStepLine(step, i + 1);
                    if ('text' in line) return <li key={i}>{line.text}</li>;
                    return (
                      <li key={i}>
                        {line.input ? t('step_line', { number: line.number, input: line.input }) : t('step_number', { number: line.number })}
                        {line.detail ? <div className={styles.muted}>{line.detail}</div> : null}
                      </li>
                    );
                  })}
                </ol>
              </>
            ) : null}
          </>
        ) : (
          <p className={styles.muted}>{t('no_items')}</p>
        )}
      </Section>

      <Section title={t('tools_evidence')} count={counts.evidence}>
        {counts.evidence ? (
          <ul className={styles.plainList}>
            {(bundle.evidence_references ?? []).map((ref, i) => (
              <li key={i}>
                <Badge tone="muted">{t(docTypeKey(ref.source_type))}</Badge> {ref.snippet_text}
              </li>
            ))}
          </ul>
        ) : (
          <p className={styles.muted}>{t('no_items')}</p>
        )}
      </Section>

      <Section title={t('tools_insights')} count={counts.insights}>
        {group(t('assumptions'), triplet?.assumptions)}
        {group(t('tensions'), triplet?.tensions)}
        {group(t('next_steps'), triplet?.next_steps)}
      </Section>

      <Section title={t('tools_conflicts')} count={counts.conflicts}>
        {counts.conflicts ? (
          <ul className={styles.rows}>
            {(bundle.conflict_findings ?? []).map((finding, i) => {
              const text = findingText(finding);
              return (
                <li key={i} className={styles.row}>
                  <span className={styles.rowText}>{text || t('no_items')}</span>
                  {text ? <SearchThis text={text} returnPath={returnPath} /> : null}
                </li>
              );
            })}
          </ul>
        ) : (
          <p className={styles.muted}>{t('no_items')}</p>
        )}
      </Section>

      <Drafts sessionId={sessionId} />

      <Section title={t('save_suggestions')} count={counts.suggestions} testId="review-suggestions">
        {graphItems ? <GraphRows sessionId={sessionId} bundle={bundle} returnPath={returnPath} removed={removed} setRemoved={setRemoved} /> : null}
        {!autoPromote && suggestions.length ? (
          <ul className={styles.rows}>
            {suggestions.map((suggestion, i) => {
              const key = `suggestion:${i}`;
              return (
                <li key={key} className={styles.row} data-testid="review-suggestion">
                  <Badge tone="accent">{t(suggestion.type === 'insight' ? 'suggestion_insight' : 'suggestion_principle')}</Badge>
                  <span className={styles.rowText}>{suggestion.title}</span>
                  <Button size="sm" variant="secondary" disabled={saving !== null} onClick={() => onFileBack(suggestion, key)}>
                    {saving === key ? t('saving') : t('save_to_knowledge')}
                  </Button>
                </li>
              );
            })}
          </ul>
        ) : null}
        {!autoPromote && !suggestions.length && !graphItems ? <p className={styles.muted}>{t('no_items')}</p> : null}
        <p className={styles.countLine} data-testid="review-suggestion-counts">
          {t('count_insights')}: {counts.candidates} · {t('count_concepts')}: {counts.nodes} · {t('count_connections')}: {counts.edges} ·{' '}
          {t('count_principles')}: {counts.principles}
        </p>
      </Section>

      <Section title={t('open_questions')} count={counts.openQuestions}>
        {[
          ['follow_up_questions', bundle.follow_up_questions] as const,
          ['whats_missing', bundle.knowledge_gaps] as const,
        ].map(([title, items]) =>
          items?.length ? (
            <div key={title}>
              <h5 className={styles.groupTitle}>{t(title)}</h5>
              <ul className={styles.rows}>
                {items.map((text, i) => (
                  <li key={i} className={styles.row}>
                    <span className={styles.rowText}>{text}</span>
                    <SearchThis text={text} returnPath={returnPath} />
                  </li>
                ))}
              </ul>
            </div>
          ) : null,
        )}
      </Section>
    </div>
  );
}

/** The body of the "Review tools" section: the latest improvement bundle and what it offers. */
export function ReviewTools(props: ReviewToolsProps) {
  const t = useTranslations('session_review');
  const { bundle: state } = props;
  // graph items removed during this visit, forgotten when another bundle is shown
  const [removed, setRemoved] = useState<Removed>({ bundleId: '', keys: new Set() });

  if (state.bundle) return <BundleView {...props} bundle={state.bundle} refreshing={state.refreshing} removed={removed} setRemoved={setRemoved} />;
  if (state.loading || state.refreshing) {
    return (
      <Card tone="paper" padding="md" className={styles.statusCard} role="status">
        <Spinner /> {t('loading')}
      </Card>
    );
  }
  if (state.error) {
    return (
      <Card tone="paper" padding="md" className={styles.statusCard} role="alert">
        {t('request_failed')}
      </Card>
    );
  }
  return (
    <Card tone="paper" padding="md" className={styles.statusCard} data-testid="review-no-bundle">
      <strong>{t(props.summaryPresent ? 'generate_review' : 'no_review_yet')}</strong>
      <p className={styles.muted}>{t(props.summaryPresent ? 'generate_review_hint' : 'no_review_hint')}</p>
    </Card>
  );
}
