import { Compass, Search } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { Badge, Button, Card, NativeSelect, Skeleton, TextArea, TextInput } from '../../../components';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import {
  useInterviewMutation,
  useReasonMutation,
  type InterviewResponse,
  type ReasonResponse,
  ANCHOR_KINDS,
  CLAIM_KINDS,
  EVIDENCE_SHOWN,
  QUESTION_MAX,
  claimKindKey,
  confidenceKey,
  cutQuestion,
  followUpChips,
  interviewSourceKey,
  perspectiveOf,
  quotePreview,
  signalKey,
  tierKey,
  toolKey,
  verificationKey,
  type AnchorKind,
  docTypeKey,
  searchPath,
  type SessionTriplet,
} from '../../../features/sessions';
import { useRelationLabel } from '../../../lib/graph/useRelationLabel';
import { isCompositionKey, radioKeyTarget } from '../../../lib/keys';
import type { ReviewBundleState } from './useReviewBundle';
import styles from './review.module.css';

export interface FollowUpAnalysisProps {
  sessionId: string;
  hasMessages: boolean;
  triplet: SessionTriplet | null;
  bundle: ReviewBundleState;
}

function Collapsible({ title, count, children, defaultOpen = false }: { title: string; count: number; children: React.ReactNode; defaultOpen?: boolean }) {
  const [open, setOpen] = useState(defaultOpen);
  const id = useId();
  return (
    <div className={styles.collapsible}>
      <button type="button" className={styles.collapsibleToggle} aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <span aria-hidden="true">{open ? '▾' : '▸'}</span> {title} <span className={styles.count}>{count}</span>
      </button>
      {open ? <div id={id}>{children}</div> : null}
    </div>
  );
}

function ReasonResult({ result, onAgain }: { result: ReasonResponse; onAgain: () => void }) {
  const t = useTranslations('session_review');
  const locale = useLocale();
  const time = Number.isNaN(new Date(result.generated_at).getTime())
    ? ''
    : new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(result.generated_at));
  const evidence = (result.evidence ?? []).slice(0, EVIDENCE_SHOWN);
  const opinion = result.opinion_influence;
  const principles = opinion?.principles_applied ?? [];
  const preferences = opinion?.preferences_considered ?? [];
  const relationLabel = useRelationLabel();
  return (
    <div className={styles.result} data-testid="reason-result">
      <div className={styles.resultHead}>
        <span className={styles.muted}>{time}</span>
        <Badge tone="muted" title={result.query} className={styles.queryBadge}>
          {result.query}
        </Badge>
        <Button size="sm" variant="ghost" onClick={onAgain}>
          {t('run_again')}
        </Button>
      </div>
      <h5 className={styles.groupTitle}>{t('fu_summary')}</h5>
      <MarkdownContent text={result.synthesis_notes} variant="compact" />
      {result.open_questions?.length ? (
        <>
          <h5 className={styles.groupTitle}>{t('open_questions')}</h5>
          <ul className={styles.plainList}>
            {result.open_questions.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ul>
        </>
      ) : null}
      <Collapsible title={t('reasoning_steps')} count={result.steps?.length ?? 0}>
        <ol className={styles.plainList}>
          {(result.steps ?? []).map((step, i) => (
            <li key={i} className={styles.stepRow}>
              <strong>{step.step_number}</strong> {t(toolKey(step.tool_used))} · {t('result_count', { count: step.evidence_count })}
              {(step.uncertainty_signals ?? []).map((signal, j) => (
                <Badge key={j} tone="warn">
                  {t(signalKey(signal))}
                </Badge>
              ))}
            </li>
          ))}
        </ol>
      </Collapsible>
      <Collapsible title={t('tools_evidence')} count={evidence.length}>
        <ul className={styles.plainList}>
          {evidence.map((hit, i) => (
            <li key={i} data-testid="reason-evidence">
              <Badge tone="muted">{t(docTypeKey(hit.doc_type))}</Badge>{' '}
              <strong title={hit.title}>{hit.title}</strong> <span className={styles.muted}>{hit.snippet}</span>{' '}
              <Badge tone="accent">{t(tierKey(hit.evidence_tier))}</Badge>
            </li>
          ))}
        </ul>
      </Collapsible>
      <Collapsible title={t('connections_used')} count={result.graph_paths?.length ?? 0}>
        <ul className={styles.plainList}>
          {(result.graph_paths ?? []).map((path, i) => (
            <li key={i}>
              {path.from_entity} → {relationLabel(path.relation_type)} → {path.to_entity}
            </li>
          ))}
        </ul>
      </Collapsible>
      <Collapsible title={t('historical_claims')} count={result.historical_claims?.length ?? 0}>
        <ul className={styles.plainList}>
          {(result.historical_claims ?? []).map((claim, i) => {
            const kind = claimKindKey(claim.claim_kind);
            const confidence = confidenceKey(claim.confidence);
            const verification = verificationKey(claim.verification_state);
            return (
              <li key={i}>
                {claim.statement} {kind ? <Badge tone="muted">{t(kind)}</Badge> : null} {confidence ? <Badge tone="muted">{t(confidence)}</Badge> : null}{' '}
                {verification ? <Badge tone="muted">{t(verification)}</Badge> : null}
              </li>
            );
          })}
        </ul>
      </Collapsible>
      {principles.length || preferences.length ? (
        <div>
          <h5 className={styles.groupTitle}>{t('opinion_applied')}</h5>
          {principles.length ? (
            <>
              <h6 className={styles.subTitle}>{t('principles')}</h6>
              <ul className={styles.plainList}>
                {principles.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </>
          ) : null}
          {preferences.length ? (
            <>
              <h6 className={styles.subTitle}>{t('preferences')}</h6>
              <ul className={styles.plainList}>
                {preferences.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

/**
 * The question field of a tool whose request failed: "Try again" brings the form back with the
 * question as it was sent, and the caret at its end, ready to send again.
 */
function useRetryField(showing: boolean) {
  const field = useRef<HTMLTextAreaElement>(null);
  const retrying = useRef(false);
  useLayoutEffect(() => {
    const area = field.current;
    if (!showing || !retrying.current || !area) return;
    retrying.current = false;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, [showing]);
  return { field, retry: () => void (retrying.current = true) };
}

function ReasonTool({ sessionId, hasMessages, prefill, onPrefillTaken }: { sessionId: string; hasMessages: boolean; prefill: string | null; onPrefillTaken: () => void }) {
  const t = useTranslations('session_review');
  const [reason, { isLoading }] = useReasonMutation();
  const [query, setQuery] = useState('');
  const [depth, setDepth] = useState(3);
  const [withOpinion, setWithOpinion] = useState(true);
  const [result, setResult] = useState<ReasonResponse | null>(null);
  const [failed, setFailed] = useState(false);
  const [key, setKey] = useState(0);
  const running = useRef(false);
  const fieldId = useId();
  const retryField = useRetryField(!isLoading && !failed && !result);

  useEffect(() => {
    if (prefill === null) return;
    setQuery(cutQuestion(prefill));
    setResult(null);
    setFailed(false);
    onPrefillTaken();
  }, [prefill, onPrefillTaken]);

  const submit = async () => {
    const text = query.trim();
    if (!text || !hasMessages || running.current) return;
    running.current = true;
    setFailed(false);
    try {
      setResult(await reason({ id: sessionId, query: text.slice(0, QUESTION_MAX), max_steps: depth, include_opinion: withOpinion }).unwrap());
    } catch {
      setFailed(true);
    } finally {
      running.current = false;
    }
  };

  if (isLoading) {
    return (
      <div role="status" aria-label={t('reasoning_busy')} className={styles.skeleton}>
        <Skeleton height={14} />
        <Skeleton height={14} width="80%" />
        <Skeleton height={14} width="60%" />
      </div>
    );
  }
  if (failed && !result) {
    return (
      <Card tone="paper" padding="md" role="alert" className={styles.statusCard}>
        {t('reason_failed')}
        <Button size="sm" onClick={() => { retryField.retry(); setFailed(false); }}>
          {t('try_again')}
        </Button>
      </Card>
    );
  }
  if (result) {
    return (
      <ReasonResult
        key={key}
        result={result}
        onAgain={() => {
          setResult(null);
          setQuery('');
          setKey((k) => k + 1);
        }}
      />
    );
  }
  return (
    <form className={styles.toolForm} onSubmit={(e) => { e.preventDefault(); void submit(); }} data-testid="reason-form">
      <label htmlFor={fieldId} className={styles.fieldLabel}>
        {t('reason_label')}
      </label>
      <TextArea
        ref={retryField.field}
        id={fieldId}
        rows={3}
        value={query}
        maxLength={QUESTION_MAX}
        placeholder={t('reason_label')}
        disabled={!hasMessages}
        onChange={(e) => setQuery(cutQuestion(e.target.value))}
      />
      {!hasMessages ? <p className={styles.muted}>{t('start_conversation_hint')}</p> : null}
      <span className={styles.counter}>{`${query.length}/${QUESTION_MAX}`}</span>
      <div className={styles.formRow} role="group" aria-label={t('depth')}>
        <span>{t('depth')}</span>
        {[2, 3, 4].map((n) => (
          <Button key={n} size="sm" variant={depth === n ? 'primary' : 'secondary'} aria-pressed={depth === n} onClick={() => setDepth(n)}>
            {n}
          </Button>
        ))}
      </div>
      <label className={styles.check}>
        <input type="checkbox" checked={withOpinion} onChange={(e) => setWithOpinion(e.target.checked)} /> {t('include_opinion')}
      </label>
      <Button type="submit" variant="primary" disabled={!query.trim() || !hasMessages}>
        {t('analyze_further')}
      </Button>
    </form>
  );
}

function InterviewResult({ result, onAgain }: { result: InterviewResponse; onAgain: () => void }) {
  const t = useTranslations('session_review');
  const [expanded, setExpanded] = useState<Set<number>>(new Set());
  const confidence = confidenceKey(result.confidence);
  return (
    <div className={styles.result} data-testid="interview-result">
      <div className={styles.resultHead}>
        <strong>{result.perspective_label}</strong>
        <Badge tone={confidence ? 'accent' : 'warn'} data-confidence={confidence ? result.confidence : 'insufficient'}>
          {t(confidence ?? 'confidence_unknown')}
        </Badge>
        <Button size="sm" variant="ghost" onClick={onAgain}>
          {t('ask_another')}
        </Button>
      </div>
      {result.caveats?.length ? (
        <>
          <h5 className={styles.groupTitle}>{t('caveats')}</h5>
          {result.caveats.map((c, i) => (
            <p key={i} className={styles.muted}>
              {c}
            </p>
          ))}
        </>
      ) : null}
      <h5 className={styles.groupTitle}>{t('answer')}</h5>
      <p className={styles.plainText}>{result.answer}</p>
      <Collapsible title={t('saved_evidence')} count={result.evidence?.length ?? 0} defaultOpen>
        {result.evidence?.length ? (
          <ul className={styles.plainList}>
            {result.evidence.map((item, i) => {
              const quote = quotePreview(item.quoted_text ?? '', expanded.has(i));
              return (
                <li key={i}>
                  <Badge tone="muted">{t(interviewSourceKey(item.source_type))}</Badge> {item.doc_title ? <strong>{item.doc_title}</strong> : null}
                  <blockquote className={styles.quote}>{quote.text}</blockquote>
                  {quote.long ? (
                    <Button
                      size="sm"
                      variant="link"
                      onClick={() =>
                        setExpanded((prev) => {
                          const next = new Set(prev);
                          if (next.has(i)) next.delete(i);
                          else next.add(i);
                          return next;
                        })
                      }
                    >
                      {expanded.has(i) ? t('show_less') : t('show_more')}
                    </Button>
                  ) : null}
                  <p className={styles.muted}>{item.relevance_note}</p>
                </li>
              );
            })}
          </ul>
        ) : (
          <p className={styles.muted}>{t('no_evidence_items')}</p>
        )}
      </Collapsible>
    </div>
  );
}

function InterviewTool({ sessionId, hasMessages, prefill, onPrefillTaken }: { sessionId: string; hasMessages: boolean; prefill: string | null; onPrefillTaken: () => void }) {
  const t = useTranslations('session_review');
  const [interview, { isLoading }] = useInterviewMutation();
  const [anchor, setAnchor] = useState<AnchorKind>('opinion_profile');
  const [claimKind, setClaimKind] = useState<string>('principle');
  const [name, setName] = useState('');
  const [entityId, setEntityId] = useState('');
  const [question, setQuestion] = useState('');
  const [result, setResult] = useState<InterviewResponse | null>(null);
  const [failed, setFailed] = useState(false);
  const running = useRef(false);
  const radios = useRef<(HTMLButtonElement | null)[]>([]);
  const ids = { question: useId(), extra: useId(), group: useId() };
  const retryField = useRetryField(!isLoading && !failed && !result);

  useEffect(() => {
    if (prefill === null) return;
    setQuestion(cutQuestion(prefill));
    setResult(null);
    setFailed(false);
    onPrefillTaken();
  }, [prefill, onPrefillTaken]);

  const perspective = perspectiveOf(anchor, { claimKind, name, entityId });
  const canAsk = Boolean(question.trim()) && hasMessages && !isLoading && perspective !== null;

  const submit = async () => {
    if (!canAsk || running.current || !perspective) return;
    running.current = true;
    setFailed(false);
    try {
      setResult(await interview({ id: sessionId, question: question.trim().slice(0, QUESTION_MAX), perspective }).unwrap());
    } catch {
      setFailed(true);
    } finally {
      running.current = false;
    }
  };

  const onRadioKey = (event: KeyboardEvent, index: number) => {
    if (isCompositionKey(event)) return;
    const next = radioKeyTarget(event.key, index, ANCHOR_KINDS.length);
    if (next === null) return;
    event.preventDefault();
    setAnchor(ANCHOR_KINDS[next] ?? 'opinion_profile');
    radios.current[next]?.focus();
  };

  if (isLoading) {
    return (
      <div role="status" aria-label={t('interviewing_busy')} className={styles.skeleton}>
        <Skeleton height={14} />
        <Skeleton height={14} width="70%" />
      </div>
    );
  }
  if (failed && !result) {
    return (
      <Card tone="paper" padding="md" role="alert" className={styles.statusCard}>
        {t('interview_failed')}
        <Button size="sm" onClick={() => { retryField.retry(); setFailed(false); }}>
          {t('try_again')}
        </Button>
      </Card>
    );
  }
  if (result) {
    return (
      <InterviewResult
        result={result}
        onAgain={() => {
          setResult(null);
          setQuestion('');
        }}
      />
    );
  }
  const anchorLabel: Record<AnchorKind, string> = {
    opinion_profile: t('anchor_opinion'),
    claim_cluster: t('anchor_topic_type'),
    entity_by_name: t('anchor_concept_name'),
    entity: t('anchor_concept_ref'),
  };
  return (
    <form className={styles.toolForm} onSubmit={(e) => { e.preventDefault(); void submit(); }} data-testid="interview-form">
      <span id={ids.group} className={styles.fieldLabel}>
        {t('perspective_type')}
      </span>
      <div role="radiogroup" aria-labelledby={ids.group} className={styles.formRow}>
        {ANCHOR_KINDS.map((kind, index) => (
          <button
            key={kind}
            ref={(el) => {
              radios.current[index] = el;
            }}
            type="button"
            role="radio"
            aria-checked={anchor === kind}
            tabIndex={anchor === kind ? 0 : -1}
            className={styles.radio}
            onClick={() => setAnchor(kind)}
            onKeyDown={(e) => onRadioKey(e, index)}
          >
            {anchorLabel[kind]}
          </button>
        ))}
      </div>
      {anchor === 'claim_cluster' ? (
        <>
          <label htmlFor={ids.extra} className={styles.fieldLabel}>
            {t('topic_type')}
          </label>
          <NativeSelect id={ids.extra} value={claimKind} onChange={(e) => setClaimKind(e.target.value)}>
            {CLAIM_KINDS.map((kind) => (
              <option key={kind} value={kind}>
                {t(`kind_${kind}`)}
              </option>
            ))}
          </NativeSelect>
        </>
      ) : null}
      {anchor === 'entity_by_name' ? (
        <>
          <label htmlFor={ids.extra} className={styles.fieldLabel}>
            {t('concept_name')}
          </label>
          <TextInput id={ids.extra} value={name} placeholder={t('concept_name_placeholder')} onChange={(e) => setName(e.target.value)} />
        </>
      ) : null}
      {anchor === 'entity' ? (
        <>
          <label htmlFor={ids.extra} className={styles.fieldLabel}>
            {t('concept_ref')}
          </label>
          <TextInput id={ids.extra} value={entityId} placeholder={t('concept_ref_placeholder')} onChange={(e) => setEntityId(e.target.value)} />
          <p className={styles.muted}>{t('concept_ref_hint')}</p>
        </>
      ) : null}
      <label htmlFor={ids.question} className={styles.fieldLabel}>
        {t('interview_question')}
      </label>
      <TextArea
        ref={retryField.field}
        id={ids.question}
        rows={3}
        value={question}
        maxLength={QUESTION_MAX}
        placeholder={t('interview_placeholder')}
        onChange={(e) => setQuestion(cutQuestion(e.target.value))}
      />
      <span className={styles.counter}>{`${question.length}/${QUESTION_MAX}`}</span>
      <Button type="submit" variant="primary" disabled={!canAsk}>
        {t('explore_perspectives')}
      </Button>
    </form>
  );
}

/** The body of "Follow-up Analysis": suggested questions, the reasoning tool and the interview tool. */
export function FollowUpAnalysis({ sessionId, hasMessages, triplet, bundle }: FollowUpAnalysisProps) {
  const t = useTranslations('session_review');
  const navigate = useNavigate();
  const location = useLocation();
  const [reasonPrefill, setReasonPrefill] = useState<string | null>(null);
  const [interviewPrefill, setInterviewPrefill] = useState<string | null>(null);
  const chips = followUpChips(bundle.bundle, triplet);
  const here = `${location.pathname}${location.search}${location.hash}`;
  const waiting = bundle.loading || (!chips.length && (bundle.running || bundle.refreshing));

  return (
    <div className={styles.followUp} data-testid="follow-up">
      {waiting ? (
        <p role="status" className={styles.muted}>
          {t('generating_suggestions')}
        </p>
      ) : chips.length ? (
        <div>
          <h5 className={styles.groupTitle}>{t('suggested_follow_ups')}</h5>
          <ul className={styles.chips}>
            {chips.map((chip) => (
              <li key={chip.text} className={styles.chip} data-testid="follow-up-chip" data-target={chip.target}>
                <button type="button" className={styles.chipMain} title={chip.text} onClick={() => setReasonPrefill(chip.text)}>
                  {chip.text}
                </button>
                {chip.target === 'perspective' ? (
                  <button type="button" className={styles.chipSide} aria-label={`${t('explore_perspective')}: ${chip.text}`} onClick={() => setInterviewPrefill(chip.text)}>
                    <Compass size={14} aria-hidden="true" />
                  </button>
                ) : null}
                <button
                  type="button"
                  className={styles.chipSide}
                  title={t('search_in_kb')}
                  aria-label={`${t('search_in_kb')}: ${chip.text}`}
                  onClick={() => navigate(searchPath(chip.text, here))}
                >
                  <Search size={14} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : (
        <p className={styles.muted}>{t('no_follow_ups')}</p>
      )}
      <h4 className={styles.toolTitle}>{t('analyze_further')}</h4>
      <ReasonTool sessionId={sessionId} hasMessages={hasMessages} prefill={reasonPrefill} onPrefillTaken={() => setReasonPrefill(null)} />
      <h4 className={styles.toolTitle}>{t('explore_perspectives')}</h4>
      <InterviewTool sessionId={sessionId} hasMessages={hasMessages} prefill={interviewPrefill} onPrefillTaken={() => setInterviewPrefill(null)} />
    </div>
  );
}
