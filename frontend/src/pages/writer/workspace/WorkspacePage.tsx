import { Check } from 'lucide-react';
import { Fragment, lazy, useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { Link } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError } from '../../../api/errors';
import { Badge } from '../../../components/Badge';
import { Button } from '../../../components/Button';
import { ErrorState } from '../../../components/ErrorState';
import { LoadingState } from '../../../components/LoadingState';
import { PageFrame, PageHeader } from '../../../components/Page';
import { Spinner } from '../../../components/Spinner';
import { loadReviewApi, STEPS, stepOpen, type Output, type Step } from '../../../features/outputs';
import { addQueryParam } from '../../../lib/documents';
import { headingOf, recoverFocus } from '../../../lib/focus';
import { isCompositionKey } from '../../../lib/keys';
import { LockMark } from '../icons';
import { StatusBadge, shortDate, TypeBadge } from '../shared';
import type { useGuide } from './guide';
import type { SkillSelection } from './SkillsPopover';
import type { Workspace } from './useWorkspace';
import styles from '../writer.module.css';

// The parts of the output page that only the workspace has: its header with the badges, the
// step bar, the guide bar, and the way the focus follows the steps. The page (`OutputPage`)
// draws them around the brief's fields, which the new-output form drew before.

// The review panel and its endpoints load only for a complete output.
export const ReviewPanel = lazy(async () => {
  const [{ reviewPanelWith }, review] = await Promise.all([import('./ReviewPanel'), loadReviewApi()]);
  return { default: reviewPanelWith(review) };
});

const STEP_NAMES: Record<Step, string> = { 1: 'step_goal', 2: 'step_evidence', 3: 'step_outline', 4: 'step_draft', 5: 'step_finalize' };
const STEP_HINTS: Record<Step, string> = { 1: '', 2: 'guide_goal', 3: 'guide_evidence_none', 4: 'guide_outline_none', 5: 'guide_draft_none' };

/** The output that is not on the page yet: loading, not found, or failed. */
export function OutputMissing({ ws, back }: { ws: Workspace; back: string }) {
  const t = useTranslations('outputs');
  // a copy cached by an earlier visit waits for its read (`useStoredNow`), which answers it or fails
  if (ws.query.isLoading || ws.query.isFetching || (ws.query.currentData !== undefined && !ws.query.isError)) {
    return (
      <PageFrame width="detail">
        <LoadingState label={t('loading_output')} />
      </PageFrame>
    );
  }
  const notFound = !ws.query.isError || isNotFoundError(ws.query.error);
  return (
    <PageFrame width="detail">
      <ErrorState
        level={1}
        title={notFound ? t('not_found') : t('load_failed_title')}
        message={notFound ? undefined : t('load_failed')}
        onRetry={() => void ws.query.refetch()}
        backHref={back}
        backLabel={t('back_to_outputs')}
      />
    </PageFrame>
  );
}

/** What the page holds, as one state: every part's save, and every part's words the service does not store. */
export type SaveState = 'saving' | 'unsaved' | 'saved';

/** The workspace's header: the stored title, the status, the save state of the whole page and the filing badge. */
export function OutputHeader({
  output,
  saveState,
  filedInsight,
  back,
  here,
  apple,
}: {
  output: Output;
  saveState: SaveState;
  filedInsight: string | null;
  back: string;
  here: string;
  apple: boolean;
}) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const locale = useLocale();
  const title = output.title?.trim() || common('untitled');
  return (
    <PageHeader
      title={title}
      breadcrumb={[{ label: t('title'), href: back }, { label: title }]}
      actions={
        <span className={styles.headerBadges}>
          <StatusBadge status={output.status} />
          <Badge size="sm" tone={saveState === 'unsaved' ? 'warn' : 'muted'} data-testid="save-state">
            {saveState === 'saving' ? t('saving') : saveState === 'unsaved' ? t('unsaved', { shortcut: apple ? 'Cmd+S' : 'Ctrl+S' }) : t('saved')}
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
  );
}

export function StepBar({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  return (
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
  );
}

/**
 * The guide bar. A busy action's button ignores presses and is marked so, yet takes the focus:
 * the focus can rest on what runs (the leave question's "Stay" during a generation gives it
 * there, `busyButton`).
 */
export function GuideBar({
  guide,
  focus,
  editor,
  busyButton,
}: {
  guide: ReturnType<typeof useGuide>;
  focus: WorkspaceFocus;
  editor: RefObject<HTMLTextAreaElement | null>;
  busyButton: RefObject<HTMLButtonElement | null>;
}) {
  const t = useTranslations('outputs');
  return (
    <section className={styles.guide} data-tone={guide.tone} aria-label={t('guide_eyebrow')} onFocus={focus.onGuideFocus} data-testid="guide-bar">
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
              ref={action.busy ? busyButton : undefined}
              variant={index === 1 ? 'primary' : 'secondary'}
              disabled={action.disabled}
              aria-disabled={action.busy || undefined}
              title={`${action.label} (${index === 1 ? guide.primaryShortcut : guide.secondaryShortcut})`}
              aria-describedby={index === 1 && action.disabled ? 'guide-description' : undefined}
              onClick={() => {
                if (action.busy) return;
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
  );
}

export interface WorkspaceFocus {
  onGuideFocus(event: { target: EventTarget }): void;
  /** The step's heading takes the focus after the next render, when the focus has fallen to the page. */
  focusStepLater(): void;
}

/**
 * Where the focus goes as the workspace changes under it. Every change of step scrolls the
 * content to its top, focuses it and closes the skills pop-over. The focus of a control that
 * went away goes where one more Space or Enter changes nothing: the open draft editor, where the
 * person writes, else the step's heading (never the step's buttons, which add a section, save
 * or show details). That is so for a guide button whose action changed (the bar draws a new
 * button then), for whatever an action that ends took away (a generation, a polish: the Draft
 * step's actions, the editor), after "Open it" on a kept draft, and for the new-output form's
 * buttons, which go as the page moves to the workspace; a focus the person put elsewhere stays
 * there. An action that changes the step ends on the step's content instead, which the change
 * of step focuses.
 */
export function useWorkspaceFocus(ws: Workspace, shown: boolean, content: RefObject<HTMLElement | null>, editor: RefObject<HTMLTextAreaElement | null>, skills: SkillSelection): WorkspaceFocus {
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

  const guideFocus = useRef<Element | null>(null);
  const refocus = useRef(false);
  const lastActivity = useRef(ws.activity);
  const wasShown = useRef(shown);
  useLayoutEffect(() => {
    const ended = lastActivity.current !== null && ws.activity === null;
    lastActivity.current = ws.activity;
    const guideGone = guideFocus.current !== null && !guideFocus.current.isConnected;
    if (guideGone) guideFocus.current = null;
    // the new-output form's parts went as the page became the workspace
    const arrived = shown && !wasShown.current;
    wasShown.current = shown;
    if (!ended && !guideGone && !arrived && !refocus.current) return;
    refocus.current = false;
    recoverFocus(editor.current ?? headingOf(content.current));
  });

  return {
    onGuideFocus: useCallback((event: { target: EventTarget }) => {
      guideFocus.current = event.target instanceof Element ? event.target : null;
    }, []),
    focusStepLater: useCallback(() => {
      refocus.current = true;
    }, []),
  };
}

/**
 * The shortcuts of the whole page: Ctrl+S (Cmd+S) stores every part holding words the service
 * does not (the brief's fields, and a version of the outline and the draft); Ctrl+Enter and
 * Ctrl+Shift+Enter run the guide's primary and secondary action. Only while `on`.
 */
export function useWorkspaceShortcuts(on: boolean, apple: boolean, read: () => { guide: ReturnType<typeof useGuide>; save: () => void; beforeAction: () => void }) {
  const live = useRef(read);
  live.current = read;
  useEffect(() => {
    if (!on) return;
    const onKey = (event: KeyboardEvent) => {
      // Ctrl+Enter during a composition is the input method's: the guide's action waits for the words
      if (isCompositionKey(event)) return;
      const mod = apple ? event.metaKey : event.ctrlKey;
      if (!mod || event.altKey) return;
      const now = live.current();
      if (event.key.toLowerCase() === 's' && !event.shiftKey) {
        event.preventDefault();
        now.save();
        return;
      }
      if (event.key === 'Enter') {
        const action = event.shiftKey ? now.guide.secondary : now.guide.primary;
        event.preventDefault();
        if (action && !action.disabled && !action.busy) {
          now.beforeAction();
          action.run();
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [on, apple]);
}
