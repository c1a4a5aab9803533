import { Search, SearchX } from 'lucide-react';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type FormEvent } from 'react';
import { useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { isPermanentError } from '../../api/errors';
import { useToast } from '../../api/toast';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../../api/windowEvents';
import { Button } from '../../components/Button';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { LoadingCards } from '../../components/LoadingCards';
import { PageFrame, PageHeader } from '../../components/Page';
import { BackLink } from '../../components/BackLink';
import { SectionHeader } from '../../components/SectionHeader';
import { SearchField } from '../../components/SearchField';
import { useCreateInsightMutation } from '../../features/insights';
import { useCreateNoteMutation } from '../../features/notes';
import {
  anySignals,
  groupCards,
  savedAnswerMarkdown,
  savedAnswerTitle,
  savedInsightTitle,
  searchQueryExcess,
  useAnswerSearchMutation,
  useSearchLimitText,
  useSearchMutation,
  visibleGroups,
  type AnswerResponse,
  type RefusalText,
  type SearchCard,
  type SearchKind,
} from '../../features/search';
import { FieldError, fieldErrorAttributes } from '../../components/Form';
import { ScopeStatus, useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { useCreateThenOpen } from '../../lib/useCreateThenOpen';
import { updateSearch, useAddressWriter } from '../../lib/queryState';
import { safeReturnPath } from '../../lib/returnPath';
import { loadMarkdown } from '../../lib/markdownLoader';
import { AnswerPanel, confidenceKey } from './AnswerPanel';
import { kindLabelKey } from './kinds';
import { ReadinessBanners } from './ReadinessBanners';
import { ResultGroup, SignalBadges } from './ResultGroups';
import styles from './search.module.css';

export const SEARCH_LIMIT = 50;
export const ANSWER_LIMIT = 8;

interface Outcome {
  /** The query and scope the outcome answers (`outcomeKey`); null before any. */
  key: string | null;
  cards: SearchCard[] | null;
  answer: AnswerResponse | null;
  searchFailed: boolean;
  /** What the service said when it refused the search, where asking again cannot help. */
  refused: RefusalText | null;
  answerFailed: boolean;
}

/** The skeleton of a result card while the search runs: a title and a line. */
const RESULT_LINES = [
  ['50%', 16],
  ['100%', 12],
] as const;

const NO_OUTCOME: Outcome = { key: null, cards: null, answer: null, searchFailed: false, refused: null, answerFailed: false };

const outcomeKey = (query: string, scopeKey: string) => JSON.stringify([query, scopeKey]);

export function SearchPage() {
  const t = useTranslations('search');
  const common = useTranslations('common');
  const toast = useToast();
  const location = useLocation();
  const writeAddress = useAddressWriter();
  const params = useMemo(() => new URLSearchParams(location.search), [location.search]);
  const q = (params.get('q') ?? '').trim();
  const returnParam = params.get('returnTo');
  const returnTo = returnParam ? safeReturnPath(returnParam, '') : '';
  const here = `${location.pathname}${location.search}`;
  const { scope, scopeQueryParams } = useProject();
  const scopeKey = JSON.stringify(scopeQueryParams);
  const projectId = scope.scopeMode === 'project' ? scope.projectId : null;

  const [text, setText] = useState(q);
  const inputRef = useRef<HTMLInputElement>(null);
  const [search] = useSearchMutation();
  const [answerSearch] = useAnswerSearchMutation();
  const [createNote] = useCreateNoteMutation();
  const [createInsight] = useCreateInsightMutation();
  const [outcome, setOutcome] = useState<Outcome>(NO_OUTCOME);
  const [searching, setSearching] = useState(false);
  const [explain, setExplain] = useState(false);
  const [unfolded, setUnfolded] = useState(false);
  const [expandedGroups, setExpandedGroups] = useState<ReadonlySet<SearchKind>>(new Set());
  const [detailsOpen, setDetailsOpen] = useState(false);
  const latest = useRef(0);
  const limitText = useSearchLimitText();
  const limitId = useId();
  // a search the service would refuse is not sent: the field says why, before and after Enter
  const typedTooLong = searchQueryExcess(text) > 0;
  const addressTooLong = searchQueryExcess(q) > 0;

  // The field follows `q`; on arrival it takes the focus when nothing else has it.
  useEffect(() => setText(q), [q]);
  useEffect(() => {
    if (document.activeElement === document.body || document.activeElement === null) inputRef.current?.focus();
  }, []);

  const run = useCallback(
    async (query: string) => {
      const number = ++latest.current;
      setSearching(true);
      setOutcome((current) => ({ ...current, answer: null, searchFailed: false, refused: null, answerFailed: false }));
      const scoped = JSON.parse(scopeKey) as typeof scopeQueryParams;
      const [found, answered] = await Promise.allSettled([
        search({ query, limit: SEARCH_LIMIT, include_memory: true, mode: 'default', ...scoped }).unwrap(),
        answerSearch({ query, limit: ANSWER_LIMIT, include_memory: true, mode: 'default', ...scoped }).unwrap(),
      ]);
      // A newer query wins: only the answers of the latest request are applied.
      if (number !== latest.current) return;
      const answer = answered.status === 'fulfilled' ? answered.value : null;
      setOutcome({
        key: outcomeKey(query, scopeKey),
        cards: found.status === 'fulfilled' ? found.value.cards : null,
        answer,
        searchFailed: found.status === 'rejected',
        refused: found.status === 'rejected' ? limitText.refused(query, found.reason) : null,
        answerFailed: answered.status === 'rejected',
      });
      if (answer) setDetailsOpen(true);
      setSearching(false);
    },
    [search, answerSearch, scopeKey, limitText],
  );

  useEffect(() => {
    if (!q || addressTooLong) {
      latest.current += 1;
      setOutcome(NO_OUTCOME);
      setSearching(false);
      setExplain(false);
      setUnfolded(false);
      setExpandedGroups(new Set());
      setDetailsOpen(false);
      return;
    }
    void run(q);
  }, [q, addressTooLong, run]);

  const writeQuery = (value: string) => writeAddress((current) => ({ search: updateSearch(current.search, { q: value }) }));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (typedTooLong) return;
    writeQuery(text.trim());
  };

  const clear = () => {
    setText('');
    writeQuery('');
    inputRef.current?.focus();
  };

  const toggleExplain = () => {
    setExplain((on) => !on);
    setExpandedGroups(new Set());
  };

  const toggleGroup = (kind: SearchKind) =>
    setExpandedGroups((current) => {
      const next = new Set(current);
      if (next.has(kind)) next.delete(kind);
      else next.add(kind);
      return next;
    });

  const kindLabel = (kind: string) => t(kindLabelKey(kind));

  // "Save as note" and "Save insight" each keep the answer and open what they made on top of this page
  const opener = useCreateThenOpen<'note' | 'insight'>();

  const saveNote = () => {
    const answer = outcome.answer;
    if (!answer) return;
    const markdown = savedAnswerMarkdown(
      { query: q, answer: answer.answer, citations: answer.citations, confidence: answer.confidence },
      {
        heading: t('saved_heading'),
        question: t('saved_question'),
        answer: t('saved_answer'),
        sources: t('saved_sources'),
        confidence: t('saved_confidence'),
        untitled: common('untitled'),
        kindLabel,
        confidenceLabel: (value) => {
          const key = confidenceKey(value);
          return key ? t(key) : undefined;
        },
      },
    );
    void opener.run(
      'note',
      async () => {
        // The markdown converter loads only when an answer is kept.
        const { markdownToHtml } = await loadMarkdown();
        const note = await createNote({
          title: savedAnswerTitle(t('saved_heading'), q),
          // Note bodies are the editor's HTML.
          body: markdownToHtml(markdown),
          tags: ['ai-answer', 'search'],
          note_type: 'standard',
          project_id: projectId,
        }).unwrap();
        toast.success(t('saved_note_done'));
        return addQueryParam(`/notes/${encodeURIComponent(note.note_id)}`, 'returnTo', here);
      },
      (error) => {
        if (isPermanentError(error)) toast.error(t('saved_note_failed'));
      },
    );
  };

  const saveInsight = () => {
    const answer = outcome.answer;
    if (!answer) return;
    void opener.run(
      'insight',
      async () => {
        const insight = await createInsight({
          title: savedInsightTitle(q),
          body: answer.answer,
          status: 'active',
          origin: 'manual',
          source_doc_ids: answer.citations.map((citation) => citation.doc_id),
          evidence_snippets: answer.citations.map((citation) => citation.title?.trim() ?? '').filter(Boolean),
          project_id: projectId,
        }).unwrap();
        toast.success(t('saved_insight_done'));
        return addQueryParam(`/insights/${encodeURIComponent(insight.doc_id)}`, 'returnTo', here);
      },
      (error) => {
        if (isPermanentError(error)) toast.error(common('error_request_failed'));
      },
    );
  };

  const cards = useMemo(() => outcome.cards ?? [], [outcome.cards]);
  const groups = useMemo(() => groupCards(cards), [cards]);
  const signals = useMemo(() => anySignals(cards), [cards]);
  const { shown, hidden } = visibleGroups(groups, explain, unfolded);
  // A query (or scope) whose outcome has not come yet counts as searching from its
  // first render on: the search starts in an effect, after that render, and the
  // outcome shown until then belongs to another query.
  const busy = Boolean(q) && !addressTooLong && (searching || outcome.key !== outcomeKey(q, scopeKey));
  const failed = outcome.searchFailed && !outcome.answer;
  const count = groups.reduce((sum, group) => sum + group.cards.length, 0);
  const fieldError = typedTooLong ? limitText.sentence(limitText.tooLong(text)) : null;
  const failure = outcome.refused ? limitText.sentence(outcome.refused) : common('error_request_failed');
  const status =
    !q || addressTooLong ? '' : busy ? t('searching') : failed ? failure : count === 0 ? t('no_results') : t('result_count_status', { count });
  const backAction = returnTo ? { label: common('back'), href: returnTo } : { label: t('browse_library'), href: '/library' };
  const showAnswer = Boolean(q) && !addressTooLong && (busy || outcome.answer !== null || outcome.answerFailed);
  const sourceScope = scopeQueryParams;

  const answerPanel = showAnswer ? (
    <AnswerPanel
      loading={busy}
      failed={outcome.answerFailed}
      answer={busy ? null : outcome.answer}
      open={detailsOpen}
      onToggle={() => setDetailsOpen((open) => !open)}
      returnTo={here}
      saving={opener.pending}
      onSaveNote={saveNote}
      onSaveInsight={saveInsight}
    />
  ) : null;

  let body;
  if (addressTooLong) {
    // the field above says why nothing was searched
    body = null;
  } else if (!q) {
    body = (
      <EmptyState
        icon={<Search size={40} aria-hidden="true" />}
        title={t('empty_title')}
        description={t('empty_description')}
        primaryAction={backAction}
      />
    );
  } else if (busy) {
    body = (
      <>
        {answerPanel}
        <LoadingCards label={common('loading')} size="md" lines={RESULT_LINES} />
      </>
    );
  } else if (failed) {
    // a refusal says why; "Try again" only where asking again can help
    body = outcome.refused ? (
      <ErrorState title={outcome.refused.title} message={outcome.refused.detail} backHref={backAction.href} backLabel={backAction.label} />
    ) : (
      <ErrorState title={common('error_request_failed')} onRetry={() => void run(q)} backHref={backAction.href} backLabel={backAction.label} />
    );
  } else if (count === 0) {
    body = (
      <>
        {answerPanel}
        <EmptyState
          icon={<SearchX size={40} aria-hidden="true" />}
          title={outcome.answer ? t('no_direct_matches') : t('no_results')}
          description={
            <>
              {outcome.answer ? t('no_direct_matches_text') : t('no_results_text', { query: q })}
              <br />
              {t('add_hint')}
            </>
          }
          primaryAction={{ label: t('add_content'), onClick: () => dispatchWindowEvent(OPEN_CAPTURE_EVENT, {}) }}
          secondaryAction={backAction}
        />
      </>
    );
  } else {
    body = (
      <>
        {answerPanel}
        <SectionHeader
          title={t('results_for', { query: q })}
          count={t('result_count', { count })}
          actions={
            <Button variant="link" aria-pressed={explain} onClick={toggleExplain}>
              {explain ? t('hide_relevance') : t('explain_relevance')}
            </Button>
          }
        />
        {explain ? (
          <div className={styles.signalSummary} data-testid="signal-summary">
            <span>{t('search_signals')}</span>
            <SignalBadges signals={signals} label={t('search_signals')} />
          </div>
        ) : null}
        {shown.map((group) => (
          <ResultGroup
            key={group.kind}
            group={group}
            explain={explain}
            expanded={expandedGroups.has(group.kind)}
            onToggle={() => toggleGroup(group.kind)}
            returnTo={here}
          />
        ))}
        {!explain && hidden > 0 ? (
          <Button variant="link" className={styles.expand} aria-expanded={unfolded} onClick={() => setUnfolded((open) => !open)} data-testid="groups-expand">
            {unfolded ? t('collapse') : `${t('expand')} +${hidden}`}
          </Button>
        ) : null}
      </>
    );
  }

  return (
    <PageFrame width="list">
      <PageHeader title={t('title')}>
        {returnTo ? <BackLink to={returnTo} className={styles.back} /> : null}
        <ScopeStatus />
      </PageHeader>
      <form className={styles.form} role="search" onSubmit={submit}>
        <label htmlFor="search-page-field" className={styles.fieldLabel}>
          {t('field_label')}
        </label>
        <SearchField
          id="search-page-field"
          ref={inputRef}
          className={styles.field}
          size="lg"
          value={text}
          onValueChange={setText}
          onClear={clear}
          placeholder={t('placeholder')}
          aria-label={t('field_name')}
          clearLabel={t('clear')}
          {...fieldErrorAttributes(limitId, fieldError !== null)}
        />
        {fieldError ? (
          <FieldError id={limitId} className={styles.fieldError}>
            {fieldError}
          </FieldError>
        ) : null}
      </form>
      <p role="status" className="sr-only" data-testid="search-status">
        {status}
      </p>
      {q ? <ReadinessBanners scope={sourceScope} resultsUseVectors={signals.vector} returnTo={here} /> : null}
      <div className={styles.results}>{body}</div>
    </PageFrame>
  );
}
