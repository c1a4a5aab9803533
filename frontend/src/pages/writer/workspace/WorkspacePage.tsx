import { Check } from 'lucide-react';
import { Fragment, lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Link, useLocation, useParams, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError } from '../../../api/errors';
import { Badge } from '../../../components/Badge';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { ErrorState } from '../../../components/ErrorState';
import { LoadingState } from '../../../components/LoadingState';
import { PageFrame, PageHeader } from '../../../components/Page';
import { Spinner } from '../../../components/Spinner';
import { useListInsightsQuery } from '../../../features/insights';
import { loadReviewApi, STEPS, stepOpen, type Step } from '../../../features/outputs';
import { addQueryParam } from '../../../lib/documents';
import { headingOf, recoverFocus } from '../../../lib/focus';
import { isApplePlatform } from '../../../lib/platform';
import { useAddressWriter } from '../../../lib/queryState';
import { safeReturnPath } from '../../../lib/returnPath';
import { LockMark } from '../icons';
import { openedOnCreate, StatusBadge, shortDate, TypeBadge } from '../shared';
import { DraftStep, FinalizeStep } from './DraftSteps';
import { editsSince, takeOutputHandoff } from '../handoff';
import { EvidenceStep, GoalStep, SupportPanel, useGoal } from './EvidenceStep';
import { useGuide } from './guide';
import { OutlineStep } from './OutlineStep';
import { SkillsPopover, useSkillSelection } from './SkillsPopover';
import { useWorkspace } from './useWorkspace';
import styles from '../writer.module.css';

// The review panel and its endpoints load only for a complete output.
const ReviewPanel = lazy(async () => {
  const [{ reviewPanelWith }, review] = await Promise.all([import('./ReviewPanel'), loadReviewApi()]);
  return { default: reviewPanelWith(review) };
});

const STEP_NAMES: Record<Step, string> = { 1: 'step_goal', 2: 'step_evidence', 3: 'step_outline', 4: 'step_draft', 5: 'step_finalize' };
const STEP_HINTS: Record<Step, string> = { 1: '', 2: 'guide_goal', 3: 'guide_evidence_none', 4: 'guide_outline_none', 5: 'guide_draft_none' };

export function OutputWorkspacePage() {
  const { id = '' } = useParams();
  const [params] = useSearchParams();
  const sessionId = params.get('session_id')?.trim() || null;
  return <Workspace key={id} outputId={id} sessionId={sessionId} returnTo={params.get('returnTo')} />;
}

function Workspace({ outputId, sessionId, returnTo }: { outputId: string; sessionId: string | null; returnTo: string | null }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const locale = useLocale();
  const location = useLocation();
  const here = `${location.pathname}${location.search}`;
  const back = safeReturnPath(returnTo, '/writer');
  // The field the person last wrote the outline or the draft in, else the open draft editor:
  // after "Stay" on the question a failed save raised, the focus goes back to it.
  const editor = useRef<HTMLTextAreaElement>(null);
  const goalField = useRef<HTMLTextAreaElement>(null);
  const lastField = useRef<HTMLElement | null>(null);
  const wordsField = useCallback(() => (lastField.current?.isConnected ? lastField.current : editor.current), []);
  const ws = useWorkspace(outputId, sessionId, wordsField);
  const { output } = ws;
  const [filedId, setFiledId] = useState<string | null>(null);
  const skills = useSkillSelection();
  const apple = isApplePlatform();

  // The filed insight: one of the user's own insights whose sources hold this output.
  const filed = useListInsightsQuery({ origin: 'manual', limit: 200 }, { skip: !output });
  const filedInsight =
    filedId ??
    filed.data?.insights.find((insight) => output && (insight.source_doc_ids ?? []).includes(output.doc_id))?.doc_id ??
    null;

  const guide = useGuide(ws, apple);

  // Every change of step scrolls the content to its top, focuses it and closes the skills pop-over.
  const content = useRef<HTMLDivElement>(null);
  const firstStep = useRef(true);
  useEffect(() => {
    skills.close();
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    content.current?.scrollIntoView?.({ block: 'start' });
    content.current?.focus({ preventScroll: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ws.step]);

  // The focus of a control that went away goes where one more Space or Enter changes nothing:
  // the open draft editor, where the person writes, else the step's heading (never the step's
  // buttons, which add a section, save or show details). That is so for a guide button whose
  // action changed (the bar draws a new button then), for whatever an action that ends took
  // away (a generation, a polish: the Draft step's actions, the editor), and after "Open it" on
  // a kept draft; a focus the person put elsewhere stays there. An action that changes the
  // step ends on the step's content instead, which the change of step focuses (above).
  const guideFocus = useRef<Element | null>(null);
  const refocus = useRef(false);
  const lastActivity = useRef(ws.activity);
  const focusStepLater = useCallback(() => {
    refocus.current = true;
  }, []);
  useLayoutEffect(() => {
    const ended = lastActivity.current !== null && ws.activity === null;
    lastActivity.current = ws.activity;
    const guideGone = guideFocus.current !== null && !guideFocus.current.isConnected;
    if (guideGone) guideFocus.current = null;
    if (!ended && !guideGone && !refocus.current) return;
    refocus.current = false;
    recoverFocus(editor.current ?? headingOf(content.current));
  });

  // An output just created opens with what was typed on the new-output page since its request,
  // which the goal stores, and with the focus in its goal, where the person goes on: the
  // caret where it was when the person was typing the goal, else after its words (the form
  // that held the focus has gone). The address then forgets how the page was opened, so that
  // coming back to it later moves no focus.
  const writeAddress = useAddressWriter();
  const justCreated = useRef(openedOnCreate(location.state));
  const goal = useGoal(output, goalField);
  useLayoutEffect(() => {
    if (!justCreated.current || !output) return;
    justCreated.current = false;
    const handed = takeOutputHandoff(output.output_id);
    goal.arrive({
      edits: handed ? editsSince(handed.stored, handed.latest) : null,
      goal: handed?.latest.goal ?? null,
      caret: handed?.goalCaret ?? null,
    });
    writeAddress(() => ({}), { state: null });
    // once, as the output first shows
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [output, writeAddress]);

  // Keyboard shortcuts of the whole page.
  const guideRef = useRef(guide);
  guideRef.current = guide;
  const saveRef = useRef({ unsaved: ws.unsaved, saving: ws.saving, save: ws.saveVersion });
  saveRef.current = { unsaved: ws.unsaved, saving: ws.saving, save: ws.saveVersion };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const mod = apple ? event.metaKey : event.ctrlKey;
      if (!mod || event.altKey) return;
      if (event.key.toLowerCase() === 's' && !event.shiftKey) {
        event.preventDefault();
        const save = saveRef.current;
        if (save.unsaved && !save.saving) void save.save();
        return;
      }
      if (event.key === 'Enter') {
        const action = event.shiftKey ? guideRef.current.secondary : guideRef.current.primary;
        event.preventDefault();
        if (action && !action.disabled && !action.busy) action.run();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [apple]);

  if (ws.query.isLoading || (!output && ws.query.isFetching)) {
    return (
      <PageFrame width="detail">
        <LoadingState label={t('loading_output')} />
      </PageFrame>
    );
  }
  if (!output) {
    const notFound = !ws.query.isError || isNotFoundError(ws.query.error);
    return (
      <PageFrame width="detail">
        <ErrorState
          title={notFound ? t('not_found') : t('load_failed_title')}
          message={notFound ? undefined : t('load_failed')}
          onRetry={() => void ws.query.refetch()}
          backHref={back}
          backLabel={t('back_to_outputs')}
        />
      </PageFrame>
    );
  }

  const question = ws.confirmation?.question ?? 'replace';
  const saveState = ws.saving ? t('saving') : ws.unsaved ? t('unsaved', { shortcut: apple ? 'Cmd+S' : 'Ctrl+S' }) : t('saved');

  return (
    <PageFrame width="full">
      <PageHeader
        title={output.title?.trim() || common('untitled')}
        breadcrumb={[{ label: t('title'), href: back }, { label: output.title?.trim() || common('untitled') }]}
        actions={
          <span className={styles.headerBadges}>
            <StatusBadge status={output.status} />
            <Badge size="sm" tone={ws.unsaved ? 'warn' : 'muted'} data-testid="save-state">
              {saveState}
            </Badge>
            {filedInsight ? (
              <Badge
                as={Link}
                size="sm"
                tone="positive"
                to={addQueryParam(`/insights/${encodeURIComponent(filedInsight)}`, 'returnTo', here)}
                data-testid="filed-badge"
              >
                {t('saved_to_knowledge')}
              </Badge>
            ) : null}
          </span>
        }
      >
        <div className={styles.metaRow}>
          <TypeBadge type={output.output_type} />
          {output.source_session_id ? (
            <Link to={addQueryParam(`/sessions/${encodeURIComponent(output.source_session_id)}`, 'returnTo', here)}>{t('from_session')}</Link>
          ) : null}
          <span>{shortDate(output.created_at, locale)}</span>
        </div>
      </PageHeader>

      <nav aria-label={t('steps_label')}>
        <ol className={styles.stepBar}>
          {STEPS.map((step, index) => {
            const open = stepOpen(step, ws.completed);
            const current = ws.step === step;
            const done = ws.completed.includes(step) && !current;
            const name = t(STEP_NAMES[step]);
            return (
              <Fragment key={step}>
                {index > 0 ? <li className={styles.connector} aria-hidden="true" /> : null}
                <li>
                  <Button
                    size="sm"
                    variant={current ? 'primary' : 'ghost'}
                    disabled={!open}
                    aria-current={current ? 'step' : undefined}
                    aria-label={open ? undefined : `${name} — ${t(STEP_HINTS[step])}`}
                    title={open ? undefined : t(STEP_HINTS[step])}
                    onClick={() => ws.setStep(step)}
                    data-testid={`step-${step}`}
                  >
                    {done ? <Check size={14} aria-hidden="true" /> : !open ? <LockMark /> : null}
                    {name}
                  </Button>
                </li>
              </Fragment>
            );
          })}
        </ol>
      </nav>

      <section
        className={styles.guide}
        data-tone={guide.tone}
        aria-label={t('guide_eyebrow')}
        onFocus={(event) => {
          guideFocus.current = event.target;
        }}
        data-testid="guide-bar"
      >
        <div className={styles.guideText}>
          <span className={styles.eyebrow}>{t('guide_eyebrow')}</span>
          <p id="guide-description" data-testid="guide-description">
            {guide.description}
          </p>
          <span className={styles.guideMeta}>
            <span data-testid="guide-progress">{t('progress', { current: guide.progress, total: 5 })}</span> · {guide.tip}
          </span>
        </div>
        <div className={styles.guideActions}>
          {[guide.secondary, guide.primary].map((action, index) =>
            action ? (
              <Button
                key={action.id}
                variant={index === 1 ? 'primary' : 'secondary'}
                disabled={action.disabled || action.busy}
                title={`${action.label} (${index === 1 ? guide.primaryShortcut : guide.secondaryShortcut})`}
                aria-describedby={index === 1 && action.disabled ? 'guide-description' : undefined}
                onClick={() => {
                  action.run();
                  if (action.backToEditor) editor.current?.focus();
                }}
                data-testid={index === 1 ? 'guide-primary' : 'guide-secondary'}
              >
                {action.busy ? <Spinner size={14} /> : null}
                {action.busy ? action.busyLabel : action.label}
              </Button>
            ) : null,
          )}
        </div>
      </section>

      <div className={styles.workspace}>
        <div
          className={styles.stepContent}
          ref={content}
          tabIndex={-1}
          onInput={(event) => {
            const field = event.target;
            if ((field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) && field !== goalField.current) lastField.current = field;
          }}
          data-testid="step-content"
        >
          {ws.step === 1 && output ? <GoalStep goal={goal} output={output} fieldRef={goalField} /> : null}
          {ws.step === 2 ? <EvidenceStep ws={ws} /> : null}
          {ws.step === 3 ? <OutlineStep ws={ws} /> : null}
          {ws.step === 4 ? <DraftStep ws={ws} skills={skills} editorRef={editor} onKeptOpened={focusStepLater} /> : null}
          {ws.step === 5 ? <FinalizeStep ws={ws} skills={skills} filedId={filedInsight} onFiled={setFiledId} /> : null}
        </div>
        {ws.step < 4 && ws.chosen.length > 0 ? <SupportPanel ws={ws} /> : null}
      </div>

      {output.status === 'complete' ? (
        <Suspense fallback={null}>
          <ReviewPanel output={output} />
        </Suspense>
      ) : null}
      <SkillsPopover skills={skills} />

      <ConfirmDialog
        isOpen={ws.confirmation !== null}
        title={t(`${question}_title`)}
        description={t(`${question}_description`)}
        confirmLabel={t(`${question}_confirm`)}
        cancelLabel={common('cancel')}
        onConfirm={() => ws.answerConfirmation(true)}
        onCancel={() => ws.answerConfirmation(false)}
      />
    </PageFrame>
  );
}
