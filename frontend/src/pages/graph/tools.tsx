import { ArrowRight, ChevronDown, ChevronRight, EyeOff, Layers, Lightbulb, MessageCircle, MessageSquare, Network, Scale, Sparkles, XCircle, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import { useJobEvents } from '../../api/jobEvents';
import { Badge } from '../../components/Badge';
import { Button, IconButton } from '../../components/Button';
import { Card } from '../../components/Card';
import { Dropdown } from '../../components/Dropdown';
import { ErrorState } from '../../components/ErrorState';
import { Spinner } from '../../components/Spinner';
import {
  useDiscoverBridgesMutation,
  useExecuteRefactorPlanMutation,
  useGetAutoApplyPreferenceQuery,
  useGetEntityTimelineQuery,
  useGetGlobalTimelineQuery,
  useGetIsolatedClustersQuery,
  useGetQualityScoreQuery,
  useGetQualityTrendQuery,
  useLazyGetLatestRefactorPlanQuery,
  useListEntitiesQuery,
  useSetAutoApplyPreferenceMutation,
  useStartRefactorMutation,
  useUndoRefactorActionsMutation,
  type BridgesResponse,
  type RefactorAction,
  type RefactorExecutionResult,
  type RefactorPlan,
  type TimelineEvent,
  type TimelineResponse,
} from '../../features/graph';
import { useLazyGetJobQuery } from '../../features/system';
import { useProject } from '../../layout';
import { relationLabel } from '../../lib/graph/rules';
import { isCompositionKey } from '../../lib/keys';
import {
  confidenceTone,
  executeFailureKey,
  groupActions,
  initialApproval,
  mergeTimeline,
  qualityTone,
  sparklinePoints,
  timelineDescription,
  TIMELINE_PAGE,
  TIMELINE_TYPES,
  toggleTimelineType,
  trendTone,
  type TimelineType,
} from './toolModel';
import styles from './graph.module.css';

const JOB_POLL_MS = 5000;
const TERMINAL = new Set(['completed', 'failed', 'cancelled']);

type DrawerState = 'idle' | 'analyzing' | 'plan_ready' | 'executing' | 'completed' | 'error';

// ------------------------------------------------------------------ cleanup drawer

export interface ToolPanelProps {
  onClose(): void;
  /** Where the focus goes when the panel closes with the focus inside it. */
  returnFocus(): HTMLElement | null;
}

/**
 * What every tool panel does with the focus: opening moves it onto the panel's close button
 * (whether a button or the address opened the panel), Escape inside the panel closes it,
 * and closing with the focus inside (the close button, Escape) gives it back to what
 * `returnFocus` names. Answers the close button's ref and the panel's key handler.
 */
function useToolPanelFocus({ onClose, returnFocus }: ToolPanelProps) {
  const closeRef = useRef<HTMLButtonElement | null>(null);
  const returnRef = useRef(returnFocus);
  returnRef.current = returnFocus;
  useEffect(() => {
    closeRef.current?.focus();
    return () => {
      if (document.activeElement === null || document.activeElement === document.body) returnRef.current()?.focus();
    };
  }, []);
  // An open menu inside the panel takes its own Escape first (and marks it handled); the Escape
  // that ends a composition in one of its fields only ends it.
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== 'Escape' || event.defaultPrevented || isCompositionKey(event)) return;
    event.preventDefault();
    onClose();
  };
  return { closeRef, onKeyDown };
}

export function RefactorDrawer({ onClose, returnFocus }: ToolPanelProps) {
  const t = useTranslations('graph');
  const { closeRef, onKeyDown } = useToolPanelFocus({ onClose, returnFocus });
  const [state, setState] = useState<DrawerState>('idle');
  const [jobId, setJobId] = useState<string | null>(null);
  const handled = useRef<string | null>(null);
  const [plan, setPlan] = useState<RefactorPlan | null>(null);
  const [approved, setApproved] = useState<Set<string>>(new Set());
  const [result, setResult] = useState<RefactorExecutionResult | null>(null);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [openGroups, setOpenGroups] = useState<Record<string, boolean>>({});
  const [clustersOpen, setClustersOpen] = useState(false);

  const [start] = useStartRefactorMutation();
  const [fetchPlan] = useLazyGetLatestRefactorPlanQuery();
  const [fetchJob] = useLazyGetJobQuery();
  const [execute] = useExecuteRefactorPlanMutation();
  const [undo] = useUndoRefactorActionsMutation();
  const quality = useGetQualityScoreQuery();
  const trend = useGetQualityTrendQuery(30);
  const clusters = useGetIsolatedClustersQuery();
  const autoApply = useGetAutoApplyPreferenceQuery();
  const [saveAutoApply] = useSetAutoApplyPreferenceMutation();
  const [autoApplyShown, setAutoApplyShown] = useState<boolean | null>(null);
  const jobs = useJobEvents();

  const fail = useCallback((key = 'error_analysis') => {
    setErrorKey(key);
    setState('error');
  }, []);

  /** The first terminal status of the remembered job decides, once. */
  const settle = useCallback(
    async (id: string, status: string) => {
      if (handled.current === id || !TERMINAL.has(status)) return;
      handled.current = id;
      if (status !== 'completed') return fail();
      try {
        const latest = await fetchPlan(undefined, false).unwrap();
        if (!latest) return fail();
        setPlan(latest);
        setApproved(initialApproval(latest));
        setOpenGroups({});
        setState('plan_ready');
      } catch {
        fail();
      }
    },
    [fetchPlan, fail],
  );

  const checkJob = useCallback(
    async (id: string) => {
      try {
        const answer = await fetchJob(id, false).unwrap();
        if (answer?.job?.status) await settle(id, answer.job.status);
      } catch {
        // the stream or the next poll tells
      }
    },
    [fetchJob, settle],
  );

  // the stream is connected while the drawer is open
  const { connect, disconnect } = jobs;
  useEffect(() => {
    connect();
    return () => disconnect();
  }, [connect, disconnect]);

  // job events: the last event of the remembered job decides
  useEffect(() => {
    if (!jobId || state !== 'analyzing') return;
    const mine = jobs.events.filter((event) => event.job_id === jobId);
    const last = mine[mine.length - 1];
    if (last) void settle(jobId, last.status);
  }, [jobs.events, jobId, state, settle]);

  // a (re)connected stream may have missed the end: read the job
  useEffect(() => {
    if (jobs.isConnected && jobId && state === 'analyzing') void checkJob(jobId);
  }, [jobs.isConnected, jobId, state, checkJob]);

  // and every 5 s while analyzing
  useEffect(() => {
    if (!jobId || state !== 'analyzing') return;
    const timer = setInterval(() => void checkJob(jobId), JOB_POLL_MS);
    return () => clearInterval(timer);
  }, [jobId, state, checkJob]);

  const analyze = async () => {
    setState('analyzing');
    setErrorKey(null);
    setResult(null);
    setPlan(null);
    handled.current = null;
    setJobId(null);
    try {
      const queued = await start().unwrap();
      setJobId(queued.job_id);
      void checkJob(queued.job_id);
    } catch {
      fail();
    }
  };

  const apply = async () => {
    if (!plan) return;
    setState('executing');
    try {
      const outcome = await execute({ plan_id: plan.plan_id, approved_action_ids: [...approved] }).unwrap();
      setResult(outcome);
      setState('completed');
    } catch (error) {
      fail(executeFailureKey(error));
    }
  };

  const undoAutoApplied = async () => {
    if (!plan?.auto_apply_plan_id) return;
    try {
      await undo({ plan_id: plan.auto_apply_plan_id, action_ids: plan.auto_applied_action_ids }).unwrap();
      setPlan({ ...plan, auto_applied_count: 0, auto_apply_plan_id: null, auto_applied_action_ids: [] });
    } catch {
      fail();
    }
  };

  const undoExecuted = async () => {
    if (!plan || !result) return;
    try {
      await undo({ plan_id: plan.plan_id, action_ids: result.results.filter((item) => item.status === 'success').map((item) => item.action_id) }).unwrap();
      setPlan(null);
      setResult(null);
      setState('idle');
    } catch {
      fail();
    }
  };

  const scores = (trend.data ?? []).map((point) => point.score);
  const points = sparklinePoints(scores);
  const score = quality.data?.score;
  const autoApplyValue = autoApplyShown ?? autoApply.data?.enabled ?? true;

  const clusterList = (
    <section className={styles.panelSection}>
      <button type="button" className={styles.sectionToggle} aria-expanded={clustersOpen} onClick={() => setClustersOpen((open) => !open)}>
        {clustersOpen ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        {`${t('isolated_clusters')} (${clusters.data?.length ?? 0})`}
      </button>
      {clustersOpen ? (
        <ul className={styles.relationList}>
          {(clusters.data ?? []).map((cluster, index) => (
            <li key={index}>
              <strong>{cluster.entity_names.slice(0, 3).join(', ') + (cluster.entity_names.length > 3 ? ` +${cluster.entity_names.length - 3}` : '')}</strong>
              <div className={styles.muted}>
                {cluster.shared_mention_entity_ids.length > 0 ? t('potential_bridges', { count: cluster.shared_mention_entity_ids.length }) : t('no_shared_mentions')}
              </div>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );

  return (
    <Card
      as="section"
      tone="raised"
      padding="md"
      className={styles.toolPanel}
      aria-labelledby="refactor-title"
      data-testid="refactor-drawer"
      data-state={state}
      onKeyDown={onKeyDown}
    >
      <div className={styles.panelHeader}>
        <h2 id="refactor-title" className={styles.panelTitle}>
          {t('tool_refactor')}
        </h2>
        {typeof score === 'number' ? (
          <Badge size="sm" tone={qualityTone(score) === 'good' ? 'positive' : qualityTone(score) === 'fair' ? 'warn' : 'alert'} title={t('quality_tooltip', { score: Math.round(score) })} data-testid="quality-badge">
            {Math.round(score)}
          </Badge>
        ) : null}
        {points ? (
          <svg width={60} height={20} viewBox="0 0 60 20" className={styles.sparkline} data-trend={trendTone(scores)} data-testid="quality-sparkline" role="img" aria-label={t('trend_tooltip', { first: scores[0] ?? 0, last: scores[scores.length - 1] ?? 0 })}>
            <title>{t('trend_tooltip', { first: scores[0] ?? 0, last: scores[scores.length - 1] ?? 0 })}</title>
            <polyline points={points} fill="none" strokeWidth={1.5} />
          </svg>
        ) : null}
        <IconButton ref={closeRef} label={t('close_refactor')} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
      </div>

      {state === 'idle' ? (
        <div className={styles.panelSection}>
          <p className={styles.muted}>{t('refactor_intro')}</p>
          <div>
            <Button variant="primary" onClick={() => void analyze()}>
              {t('analyze_graph')}
            </Button>
          </div>
          <label className={styles.checkbox}>
            <input
              type="checkbox"
              checked={autoApplyValue}
              onChange={async (event) => {
                const next = event.target.checked;
                setAutoApplyShown(next);
                try {
                  await saveAutoApply({ enabled: next }).unwrap();
                } catch {
                  setAutoApplyShown(!next);
                }
              }}
            />
            <span>
              {t('auto_apply')}
              <span className={styles.hint}>{t('auto_apply_hint')}</span>
            </span>
          </label>
          {clusterList}
        </div>
      ) : null}

      {state === 'analyzing' ? (
        <div role="status" className={styles.busy}>
          <Spinner size={16} />
          <span>{t('analyzing')}</span>
        </div>
      ) : null}

      {state === 'error' ? (
        <ErrorState variant="inline" title={t(errorKey ?? 'error_analysis')} onRetry={() => void analyze()} retryLabel={t('retry_analysis')} data-testid="refactor-error" />
      ) : null}

      {(state === 'plan_ready' || state === 'executing') && plan ? (
        <div className={styles.panelSection}>
          {/* a plan without actions says so once, in the interface language */}
          {plan.action_count > 0 ? (
            <Card as="div" tone="paper" padding="sm">
              {plan.summary}
            </Card>
          ) : null}
          {plan.auto_applied_count > 0 ? (
            <div className={styles.inlineActions}>
              <span>{t('auto_applied_line', { applied: plan.auto_applied_count, review: plan.action_count })}</span>
              <Button size="sm" variant="secondary" onClick={() => void undoAutoApplied()}>
                {t('undo_all')}
              </Button>
            </div>
          ) : null}
          {plan.action_count === 0 ? (
            <p>{t('no_issues')}</p>
          ) : (
            groupActions(plan.actions).map((group) => {
              const open = openGroups[group.type] ?? group.open;
              const approvedCount = group.actions.filter((action) => approved.has(action.action_id)).length;
              return (
                <section key={group.type} className={styles.actionGroup} data-testid={`action-group-${group.type}`}>
                  <button type="button" className={styles.sectionToggle} aria-expanded={open} onClick={() => setOpenGroups((all) => ({ ...all, [group.type]: !open }))}>
                    {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                    {`${t(group.title)} ${approvedCount}/${group.actions.length}`}
                  </button>
                  {open ? (
                    <ul className={styles.relationList}>
                      {group.actions.map((action) => (
                        <ActionCard
                          key={action.action_id}
                          action={action}
                          title={t(group.title)}
                          checked={approved.has(action.action_id)}
                          onToggle={() =>
                            setApproved((all) => {
                              const next = new Set(all);
                              if (next.has(action.action_id)) next.delete(action.action_id);
                              else next.add(action.action_id);
                              return next;
                            })
                          }
                        />
                      ))}
                    </ul>
                  ) : null}
                </section>
              );
            })
          )}
          {clusterList}
          {plan.action_count > 0 ? (
            <div>
              <Button variant="primary" disabled={approved.size === 0 || state === 'executing'} loading={state === 'executing'} onClick={() => void apply()}>
                {t('apply_actions', { count: approved.size })}
              </Button>
            </div>
          ) : null}
        </div>
      ) : null}

      {state === 'completed' && result ? (
        <div className={styles.panelSection} data-testid="refactor-result">
          <p>
            {`✓ ${result.succeeded} ${t('succeeded')}`}
            {result.skipped > 0 ? ` · ${result.skipped} ${t('skipped')}` : ''}
            {result.failed > 0 ? ` · ${result.failed} ${t('failed')}` : ''}
          </p>
          <div className={styles.inlineActions}>
            <Button size="sm" variant="secondary" onClick={() => void undoExecuted()}>
              {t('undo_all')}
            </Button>
            <Button size="sm" variant="primary" onClick={() => void analyze()}>
              {t('run_again')}
            </Button>
          </div>
        </div>
      ) : null}
    </Card>
  );
}

const ACTION_ICONS = {
  merge: Layers,
  reject_relation: XCircle,
  remove_duplicate_relation: Network,
  suggest_relation: Sparkles,
  normalize_relation_type: ArrowRight,
  hide_entity: EyeOff,
  delete_entity: XCircle,
} as const;

function ActionCard({ action, title, checked, onToggle }: { action: RefactorAction; title: string; checked: boolean; onToggle(): void }) {
  const t = useTranslations('graph');
  const Icon = ACTION_ICONS[action.action_type] ?? Sparkles;
  let detail = title;
  if (action.action_type === 'normalize_relation_type' && action.details && typeof action.details === 'object' && !Array.isArray(action.details)) {
    const details = action.details as { relation_ids?: unknown; target_type?: unknown };
    const count = Array.isArray(details.relation_ids) ? details.relation_ids.length : 0;
    detail = `${count} ${t('relations_arrow')} ${typeof details.target_type === 'string' ? details.target_type : ''}`;
  }
  const confidence = typeof action.confidence === 'number' ? action.confidence : 0;
  return (
    <li className={styles.actionCard} data-testid="refactor-action">
      <label className={styles.checkbox}>
        <input type="checkbox" checked={checked} onChange={onToggle} aria-label={`${detail}: ${action.reason}`} />
        <Icon size={14} aria-hidden="true" />
        <span>
          <strong>{detail}</strong>
          <span className={styles.hint}>{action.reason}</span>
        </span>
      </label>
      <Badge size="sm" tone={confidenceTone(confidence, 0.8, 0.6) === 'high' ? 'positive' : confidenceTone(confidence, 0.8, 0.6) === 'medium' ? 'warn' : 'muted'}>
        {`${Math.round(confidence * 100)}%`}
      </Badge>
    </li>
  );
}

// ------------------------------------------------------------------ bridges

export function BridgesPanel({ onClose, returnFocus }: ToolPanelProps) {
  const t = useTranslations('graph');
  const { closeRef, onKeyDown } = useToolPanelFocus({ onClose, returnFocus });
  const { scopeQueryParams } = useProject();
  const entities = useListEntitiesQuery({ limit: 200, ...scopeQueryParams });
  const [expanded, setExpanded] = useState(true);
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const [discover, state] = useDiscoverBridgesMutation();
  const [answer, setAnswer] = useState<BridgesResponse | null>(null);
  const [failed, setFailed] = useState(false);
  const items = (entities.data?.items ?? []).map((entity) => ({ value: entity.entity_id, label: entity.canonical_name }));

  const search = async () => {
    if (!first || !second || first === second) return;
    setFailed(false);
    try {
      setAnswer(await discover({ entity_id_a: first, entity_id_b: second, max_depth: 3 }).unwrap());
    } catch {
      setAnswer(null);
      setFailed(true);
    }
  };

  return (
    <Card as="section" tone="raised" padding="md" className={styles.toolPanel} aria-labelledby="bridges-title" data-testid="bridges-panel" onKeyDown={onKeyDown}>
      <div className={styles.panelHeader}>
        <button type="button" id="bridges-title" className={styles.sectionToggle} aria-expanded={expanded} onClick={() => setExpanded((open) => !open)}>
          {expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          <span className={styles.panelTitle}>{t('bridges_title')}</span>
        </button>
        <IconButton ref={closeRef} label={`${t('close')}: ${t('bridges_title')}`} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
      </div>
      {expanded ? (
        <div className={styles.panelSection}>
          <p className={styles.muted}>{t('bridges_intro')}</p>
          <div className={styles.filterRow}>
            <Dropdown aria-label={t('select_first')} placeholder={t('select_first')} items={items} value={first || undefined} onChange={setFirst} disabled={entities.isLoading} />
            <Dropdown aria-label={t('select_second')} placeholder={t('select_second')} items={items} value={second || undefined} onChange={setSecond} disabled={entities.isLoading} />
            <Button variant="primary" disabled={!first || !second || first === second || state.isLoading} onClick={() => void search()}>
              {state.isLoading ? t('searching_bridges') : t('discover_bridges')}
            </Button>
          </div>
          {failed ? (
            <ErrorState variant="inline" title={t('request_failed')} onRetry={() => void search()} retryLabel={t('try_again')} />
          ) : !answer ? (
            <p className={styles.muted}>{t('bridges_pick')}</p>
          ) : answer.paths.length === 0 ? (
            <div data-testid="bridges-empty">
              <p>{answer.search_truncated ? t('bridges_truncated_empty') : t('bridges_none')}</p>
              <Button
                size="sm"
                variant="secondary"
                onClick={() => {
                  setFirst('');
                  setSecond('');
                  setAnswer(null);
                }}
              >
                {t('choose_different')}
              </Button>
            </div>
          ) : (
            <>
              {answer.search_truncated ? <p className={styles.muted}>{t('bridges_truncated')}</p> : null}
              <ol className={styles.relationList} data-testid="bridge-paths">
                {answer.paths.map((path, index) => {
                  const confidence = Math.min(1, Math.max(0, path.total_confidence));
                  return (
                    <li key={index} className={styles.bridgePath}>
                      <span>{`#${index + 1}`}</span>
                      <Badge size="sm" tone={confidenceTone(confidence, 0.7, 0.4) === 'high' ? 'positive' : confidenceTone(confidence, 0.7, 0.4) === 'medium' ? 'warn' : 'muted'}>
                        {t('confidence_badge', { value: Math.round(confidence * 100) })}
                      </Badge>
                      <span className={styles.chain}>
                        {path.hops.map((hop, hopIndex) => {
                          const next = path.hops[hopIndex + 1];
                          return (
                            <span key={`${hop.entity_id}-${hopIndex}`} className={styles.chain}>
                              <Badge size="sm" tone="plain">
                                {hop.canonical_name}
                              </Badge>
                              {next && next.relation_type ? <span className={styles.muted}>{`→ ${relationLabel(t, next.relation_type)} →`}</span> : null}
                            </span>
                          );
                        })}
                      </span>
                    </li>
                  );
                })}
              </ol>
            </>
          )}
        </div>
      ) : null}
    </Card>
  );
}

// ------------------------------------------------------------------ timelines

const EVENT_ICONS: Record<string, typeof MessageCircle> = {
  mention: MessageCircle,
  relation: Network,
  memory: Lightbulb,
  insight: Lightbulb,
  decision: Scale,
  session: MessageSquare,
};
const TYPE_NAME_KEYS: Record<string, string> = {
  mention: 'event_mention',
  relation: 'event_relation',
  memory: 'event_memory',
  decision: 'event_decision',
  session: 'event_session',
};

interface TimelineQuery {
  currentData?: TimelineResponse;
  isFetching: boolean;
  isError: boolean;
  refetch(): unknown;
}

function useTimelineState(resetKey: string) {
  const [types, setTypes] = useState<TimelineType[]>([...TIMELINE_TYPES]);
  const [offset, setOffset] = useState(0);
  const [events, setEvents] = useState<TimelineEvent[]>([]);
  useEffect(() => {
    setTypes([...TIMELINE_TYPES]);
    setOffset(0);
    setEvents([]);
  }, [resetKey]);
  const toggle = (type: TimelineType) => {
    setTypes((chosen) => toggleTimelineType(chosen, type));
    setOffset(0);
    setEvents([]);
  };
  const showAll = () => {
    setTypes([...TIMELINE_TYPES]);
    setOffset(0);
    setEvents([]);
  };
  return { types, offset, setOffset, events, setEvents, toggle, showAll };
}

function TimelineView({ state, query }: { state: ReturnType<typeof useTimelineState>; query: TimelineQuery }) {
  const t = useTranslations('graph');
  const locale = useLocale();
  const data = query.currentData;
  const { setEvents } = state;
  useEffect(() => {
    if (data) setEvents((loaded) => mergeTimeline(loaded, data.events));
  }, [data, setEvents]);
  const total = data?.total ?? 0;
  const step = data?.limit || TIMELINE_PAGE;
  const allChosen = state.types.length === TIMELINE_TYPES.length;
  const format = (timestamp: string) => {
    const time = Date.parse(timestamp);
    return Number.isNaN(time) ? timestamp : new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(time);
  };

  return (
    <div className={styles.panelSection} data-testid="timeline">
      <div className={styles.chips} role="group" aria-label={t('event_types')}>
        {TIMELINE_TYPES.map((type) => (
          <Button key={type} size="sm" variant={state.types.includes(type) ? 'primary' : 'ghost'} aria-pressed={state.types.includes(type)} onClick={() => state.toggle(type)}>
            {t(TYPE_NAME_KEYS[type] ?? 'event_memory')}
          </Button>
        ))}
      </div>
      {query.isError && state.events.length === 0 ? (
        <ErrorState variant="inline" title={t('timeline_failed')} onRetry={() => query.refetch()} retryLabel={t('try_again')} />
      ) : query.isFetching && state.events.length === 0 ? (
        <div role="status" className={styles.busy}>
          <Spinner size={16} />
          <span>{t('timeline_loading')}</span>
        </div>
      ) : state.events.length === 0 ? (
        <div>
          <p className={styles.muted}>{t('timeline_empty')}</p>
          {!allChosen ? (
            <Button size="sm" variant="secondary" onClick={state.showAll}>
              {t('show_all_event_types')}
            </Button>
          ) : null}
        </div>
      ) : (
        <>
          <ol className={styles.timeline}>
            {state.events.map((event, index) => {
              const Icon = EVENT_ICONS[event.event_type] ?? Lightbulb;
              const description = timelineDescription(event);
              return (
                <li key={`${event.event_type}-${event.timestamp}-${index}`} className={styles.timelineItem} data-event-type={event.event_type} data-testid="timeline-event">
                  <Icon size={14} aria-hidden="true" />
                  <span className="sr-only">{t(TYPE_NAME_KEYS[event.event_type] ?? 'event_memory')}</span>
                  <div>
                    <strong>{event.title}</strong>
                    <div className={styles.muted}>{format(event.timestamp)}</div>
                    {description ? <div className={styles.muted}>{'key' in description ? t(description.key) : description.text}</div> : null}
                  </div>
                </li>
              );
            })}
          </ol>
          {state.events.length < total ? (
            query.isFetching ? (
              <div role="status" className={styles.busy}>
                <Spinner size={16} />
                <span>{t('timeline_loading')}</span>
              </div>
            ) : (
              <Button size="sm" variant="secondary" onClick={() => state.setOffset((data?.offset ?? state.offset) + step)}>
                {t('load_more')}
              </Button>
            )
          ) : null}
        </>
      )}
    </div>
  );
}

export function TimelinePanel({ onClose, returnFocus }: ToolPanelProps) {
  const t = useTranslations('graph');
  const { closeRef, onKeyDown } = useToolPanelFocus({ onClose, returnFocus });
  const state = useTimelineState('global');
  const query = useGetGlobalTimelineQuery({ limit: TIMELINE_PAGE, offset: state.offset, event_types: state.types });
  return (
    <Card as="section" tone="raised" padding="md" className={styles.toolPanel} aria-labelledby="timeline-title" data-testid="timeline-panel" onKeyDown={onKeyDown}>
      <div className={styles.panelHeader}>
        <h2 id="timeline-title" className={styles.panelTitle}>
          {t('thought_timeline')}
        </h2>
        <IconButton ref={closeRef} label={`${t('close')}: ${t('thought_timeline')}`} icon={<X size={14} aria-hidden="true" />} onClick={onClose} />
      </div>
      <TimelineView state={state} query={query} />
    </Card>
  );
}

export function EntityTimeline({ entityId }: { entityId: string }) {
  const t = useTranslations('graph');
  const state = useTimelineState(entityId);
  const query = useGetEntityTimelineQuery({ id: entityId, limit: TIMELINE_PAGE, offset: state.offset, event_types: state.types });
  const key = useMemo(() => entityId, [entityId]);
  return (
    <div key={key}>
      <h4 className={styles.sectionTitle}>{t('thought_timeline')}</h4>
      <TimelineView state={state} query={query} />
    </div>
  );
}
