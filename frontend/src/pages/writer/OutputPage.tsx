import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { useLocation, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { PageFrame } from '../../components/Page';
import { useListInsightsQuery } from '../../features/insights';
import { useRegisterUnsavedChanges } from '../../layout';
import { isApplePlatform } from '../../lib/platform';
import { useAddressWriter } from '../../lib/queryState';
import { safeReturnPath } from '../../lib/returnPath';
import { BriefCard, useBrief, type Brief } from './brief';
import { createdAddress, forgetCreated, NewOutputChoices, NewOutputFooter, NewOutputHeader, newOutputAddress, useOutputCreation } from './newOutput';
import { StoredElsewhereNotices } from './storedElsewhere';
import { DraftStep, FinalizeStep } from './workspace/DraftSteps';
import { EvidenceStep, SupportPanel } from './workspace/EvidenceStep';
import { useGuide } from './workspace/guide';
import { OutlineStep } from './workspace/OutlineStep';
import { SkillsPopover, useSkillSelection } from './workspace/SkillsPopover';
import { useWorkspace } from './workspace/useWorkspace';
import { GuideBar, OutputHeader, OutputMissing, ReviewPanel, StepBar, useWorkspaceFocus, useWorkspaceShortcuts, type SaveState } from './workspace/WorkspacePage';
import styles from './writer.module.css';

/** The history state of the move from the new-output form to the workspace of the output it created. */
export const createdBy = (page: string) => ({ outputCreatedBy: page });
/** The page that created the output an address opens, from its history state. */
export const creatorOf = (state: unknown): string | null => {
  const page = state !== null && typeof state === 'object' ? (state as Record<string, unknown>).outputCreatedBy : null;
  return typeof page === 'string' ? page : null;
};

export interface OutputPageProps {
  /** The output the address opens; none on the new-output form. */
  routeId: string | null;
  /** This page, as its history state names it. */
  page: string;
}

/**
 * The new-output form and an output's workspace as one page. The form becomes the workspace of
 * the output it created without being rebuilt: the brief's fields (title, goal, tags) are the
 * same elements before and after the move, at the same place in the same card, so that the
 * person types on in whichever field the caret is in, with its composition, its selection and
 * its undo history; what only the form or only the workspace shows comes and goes around them
 * as keyed parts. The workspace's state lives here from the start, and has the created output
 * in the request cache before the move, so it never shows a loading state for it.
 */
export function OutputPage({ routeId, page }: OutputPageProps) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const location = useLocation();
  const [params] = useSearchParams();
  const here = `${location.pathname}${location.search}`;
  const isNew = routeId === null;
  const sessionId = params.get('session_id')?.trim() || null;
  const returnTo = params.get('returnTo');
  const back = safeReturnPath(returnTo, '/writer');
  const apple = isApplePlatform();
  // the form's address is read once
  const [address] = useState(() => newOutputAddress(params));
  const [details, setDetails] = useState(address.details);

  // The form becomes the workspace of the output it created: the output's address takes the
  // form's in the history, as the page's own write of its address (the page stays, with its
  // fields), which the unsaved-changes guard lets through while it goes on guarding the words.
  const writeAddress = useAddressWriter();
  const openCreated = (outputId: string) => {
    const [pathname, search = ''] = createdAddress(outputId, params).split('?');
    writeAddress(() => ({ search, hash: '' }), { pathname, state: createdBy(page) });
    forgetCreated(page);
  };
  const briefRef = useRef<Brief | null>(null);
  const creation = useOutputCreation(() => briefRef.current!, address.type, sessionId, page, openCreated);
  const outputId = routeId ?? creation.created;
  const idNow = useRef(outputId);
  idNow.current = outputId;

  // The field the person last wrote the outline or the draft in, else the open draft editor:
  // after "Stay" on the question a failed save raised, the focus goes back to it. While a
  // generation or a polish runs, the question's "Stay" gives the focus to its busy button.
  const editor = useRef<HTMLTextAreaElement>(null);
  const lastField = useRef<HTMLElement | null>(null);
  const busyButton = useRef<HTMLButtonElement>(null);
  const running = useRef<string | null>(null);
  const wordsField = useCallback(() => {
    if (running.current !== null && running.current !== 'complete') return busyButton.current;
    return lastField.current?.isConnected ? lastField.current : editor.current;
  }, []);
  const ws = useWorkspace(outputId, sessionId, wordsField);
  running.current = ws.activity;
  const { output } = ws;

  const brief = useBrief({
    output,
    initial: address.brief,
    target: () => {
      const id = idNow.current ?? creation.createdNow();
      return id ? Promise.resolve(id) : creation.running();
    },
  });
  briefRef.current = brief;

  // the form opens with the caret in its title
  useEffect(() => {
    if (isNew) brief.titleField.current?.focus();
    // once, as the page opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const [filedId, setFiledId] = useState<string | null>(null);
  const skills = useSkillSelection();
  const content = useRef<HTMLDivElement>(null);

  // The filed insight: one of the user's own insights whose sources hold this output.
  const filed = useListInsightsQuery({ origin: 'manual', limit: 200 }, { skip: !output || isNew });
  const filedInsight =
    filedId ?? filed.data?.insights.find((insight) => output && (insight.source_doc_ids ?? []).includes(output.doc_id))?.doc_id ?? null;

  const guide = useGuide(ws, apple);
  const focus = useWorkspaceFocus(ws, !isNew, content, editor, skills);

  // Words the output does not store yet (typed before "Create", while it is created, or kept
  // by a save that failed) keep the page, through its move to the workspace too: a move waits
  // for the create, then saves them first and asks only about what is still unsaved, and "Stay"
  // gives the focus back to the field that holds them, or, when the Goal step is not shown, to
  // the step's content.
  const newNow = useRef(isNew);
  newNow.current = isNew;
  const saveBrief = () => {
    const saveAll = () => briefRef.current!.saveAll();
    return newNow.current ? creation.beforeLeaving(saveAll) : saveAll();
  };
  useRegisterUnsavedChanges((isNew && creation.busy) || brief.unsaved, () => briefRef.current?.wordsField() ?? content.current, saveBrief);

  useWorkspaceShortcuts(!isNew && output !== null, apple, () => ({
    guide,
    beforeAction: () => brief.commitTypedTag(),
    save: () => {
      if (brief.unsaved) void brief.saveAll();
      if (ws.unsaved && !ws.saving) void ws.saveVersion();
    },
  }));

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    if (isNew) void creation.submit(event);
    else event.preventDefault();
  };
  const onInput = useMemo(
    () => (event: { target: EventTarget }) => {
      const field = event.target;
      if ((field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) && !brief.card.current?.contains(field)) lastField.current = field;
    },
    [brief.card],
  );

  // the output this page created is read before the move: its page never waits for it
  if (!isNew && !output && creation.created !== routeId) return <OutputMissing ws={ws} back={back} />;

  const saveState: SaveState = brief.saving || ws.saving ? 'saving' : brief.unsaved || ws.unsaved ? 'unsaved' : 'saved';
  const question = ws.confirmation?.question ?? 'replace';
  const step = isNew ? 1 : ws.step;

  return (
    <PageFrame width={isNew ? 'form' : 'full'}>
      {isNew ? <NewOutputHeader key="new-header" back={back} sessionId={sessionId} here={here} /> : null}
      {!isNew && output ? <OutputHeader key="header" output={output} saveState={saveState} filedInsight={filedInsight} back={back} here={here} apple={apple} /> : null}
      {isNew ? null : <StepBar key="steps" ws={ws} />}
      {isNew ? null : <GuideBar key="guide" guide={guide} focus={focus} editor={editor} busyButton={busyButton} />}

      <div key="workspace" className={styles.workspace}>
        <div key="content" className={styles.stepContent} ref={content} tabIndex={-1} onInput={onInput} data-testid="step-content">
          {isNew ? null : <StoredElsewhereNotices key="stored-elsewhere" brief={brief} ws={ws} wordsField={wordsField} />}
          {step === 1 ? (
            <BriefCard
              key="brief"
              brief={brief}
              storedTitle={output?.title ?? null}
              newForm={isNew}
              details={!isNew || details}
              onSubmit={onSubmit}
              afterTitle={isNew ? <NewOutputChoices key="choices" creation={creation} details={details} onDetails={() => setDetails((open) => !open)} /> : null}
              footer={isNew ? <NewOutputFooter key="footer" creation={creation} brief={brief} back={back} /> : null}
            />
          ) : null}
          {step === 2 ? <EvidenceStep key="evidence" ws={ws} /> : null}
          {step === 3 ? <OutlineStep key="outline" ws={ws} /> : null}
          {step === 4 ? <DraftStep key="draft" ws={ws} skills={skills} editorRef={editor} onKeptOpened={focus.focusStepLater} /> : null}
          {step === 5 ? <FinalizeStep key="finalize" ws={ws} skills={skills} filedId={filedInsight} onFiled={setFiledId} /> : null}
        </div>
        {!isNew && ws.step < 4 && ws.chosen.length > 0 ? <SupportPanel key="support" ws={ws} /> : null}
      </div>

      {!isNew && output?.status === 'complete' ? (
        <Suspense key="review" fallback={null}>
          <ReviewPanel output={output} />
        </Suspense>
      ) : null}
      {isNew ? null : <SkillsPopover key="skills" skills={skills} />}
      {isNew ? null : (
        <ConfirmDialog
          key="confirm"
          isOpen={ws.confirmation !== null}
          title={t(`${question}_title`)}
          description={t(`${question}_description`)}
          confirmLabel={t(`${question}_confirm`)}
          cancelLabel={common('cancel')}
          onConfirm={() => ws.answerConfirmation(true)}
          onCancel={() => ws.answerConfirmation(false)}
        />
      )}
    </PageFrame>
  );
}
