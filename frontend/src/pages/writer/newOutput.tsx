import { Fragment, useContext, useRef, useState, type FormEvent, type MouseEvent } from 'react';
import { UNSAFE_DataRouterContext as DataRouterContext, Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice } from '../../components/Controls';
import { PageHeader } from '../../components/Page';
import { OUTPUT_TYPES, useCreateOutputMutation, useLazyGetOutputQuery, type WriterType } from '../../features/outputs';
import { useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { isSafeReturnPath } from '../../lib/returnPath';
import { CREATED_OUTPUT_SESSION_PREFIX, readSessionString, removeSessionKey, writeSessionString } from '../../lib/storage';
import { useStillMounted } from '../../lib/useStillMounted';
import type { Brief, BriefValues } from './brief';
import styles from './writer.module.css';

// The parts of the output page that only the new-output form has (its header, the type, the
// details toggle, its alert and its buttons), and the create. The form's fields are the brief's
// (`brief.tsx`), which the workspace goes on showing once the output exists.

const splitTags = (value: string | null) =>
  (value ?? '')
    .split(',')
    .map((tag) => tag.trim())
    .filter(Boolean);

/** What the new-output form opens with, read from its address once. */
export interface NewOutputAddress {
  brief: BriefValues;
  type: WriterType;
  /** The goal or tags are given: the details show. */
  details: boolean;
}

export function newOutputAddress(params: URLSearchParams): NewOutputAddress {
  const type = params.get('type');
  const goal = params.get('goal') ?? '';
  const tags = splitTags(params.get('tags'));
  return {
    brief: { title: params.get('title') ?? '', goal, tags },
    type: ((OUTPUT_TYPES as readonly string[]).includes(type ?? '') ? type : 'standard') as WriterType,
    details: Boolean(goal) || tags.length > 0,
  };
}

/** The address of the workspace of an output the form created, with the form's `session_id` and `returnTo`. */
export function createdAddress(outputId: string, params: URLSearchParams): string {
  let target = `/writer/${encodeURIComponent(outputId)}`;
  const sessionId = params.get('session_id')?.trim();
  const returnTo = params.get('returnTo');
  if (sessionId) target = addQueryParam(target, 'session_id', sessionId);
  if (isSafeReturnPath(returnTo)) target = addQueryParam(target, 'returnTo', returnTo);
  return target;
}

// The output each new-output form created, by the history entry the form was on. The form
// takes the output's address in its entry's place when it opens the workspace; a move away
// made while the output was created (Back, a link) leaves the entry behind, and coming back
// to it (Back, Forward, a reload) opens the output in its place, never an empty form for an
// output that exists. Kept in the tab's session storage; the entry the tab opened on has no
// key of its own (the router names it "default"), so that one is kept for this document only.
const UNKEYED_ENTRY = 'default';
const createdInThisDocument = new Map<string, string>();

/** The form on history entry `entry` created `outputId`. */
export function rememberCreated(entry: string, outputId: string): void {
  if (entry === UNKEYED_ENTRY) createdInThisDocument.set(entry, outputId);
  else writeSessionString(`${CREATED_OUTPUT_SESSION_PREFIX}${entry}`, outputId);
}

/** The output the form on history entry `entry` created, if any. */
export function createdOn(entry: string): string | null {
  if (entry === UNKEYED_ENTRY) return createdInThisDocument.get(entry) ?? null;
  return readSessionString(`${CREATED_OUTPUT_SESSION_PREFIX}${entry}`);
}

/** The entry no longer holds the form (the output's address took its place). */
export function forgetCreated(entry: string): void {
  createdInThisDocument.delete(entry);
  removeSessionKey(`${CREATED_OUTPUT_SESSION_PREFIX}${entry}`);
}

export interface Creation {
  /** The output this page created, once it exists. */
  created: string | null;
  /** From the press on "Create" until the workspace has opened (or the person left): one output only. */
  busy: boolean;
  /** The create failed, or the words typed since could not be stored before a move. */
  failed: 'create' | 'save' | null;
  type: WriterType;
  setType(type: WriterType): void;
  submit(event?: FormEvent): Promise<void>;
  /** The create that runs: the created output's id once it answers, null when it fails. */
  running(): Promise<string | null> | null;
  /** The output created, now. */
  createdNow(): string | null;
  /**
   * The person leaves while the output is (or was just) created: the move waits for the create
   * (false when it failed), and the workspace is not opened; then `stored` tells whether the
   * words typed since were stored. When they were not, the page stays on the form, with the
   * words and the alert, and "Create" opens the output created.
   */
  beforeLeaving(storeWords: () => Promise<boolean>): Promise<boolean>;
}

/**
 * The create of the output, while the person goes on typing: from the press on "Create" until
 * the workspace has opened, the button stays busy (one more Enter or Space creates nothing)
 * and the fields take keys. The brief's fields go with the create, and a save of one of them
 * started meanwhile waits for it. `briefNow` reads the brief as it stands. Once the output is
 * created and read, `open` moves the page to its workspace, unless the person is leaving: a
 * move away that the leave guard holds (it stores the fields first) or that is under way, as
 * the router has it (the page renders a move later than the router takes it, much later on a
 * busy machine), goes where the person went.
 */
export function useOutputCreation(
  briefNow: () => Brief,
  type0: WriterType,
  sessionId: string | null,
  entry: string,
  open: (outputId: string) => void,
): Creation {
  const { scope } = useProject();
  const [createOutput] = useCreateOutputMutation();
  const [readOutput] = useLazyGetOutputQuery();
  const [type, setType] = useState<WriterType>(type0);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<'create' | 'save' | null>(null);
  const [created, setCreated] = useState<string | null>(null);
  const pressed = useRef(false);
  const creating = useRef<Promise<string | null> | null>(null);
  const createdId = useRef<string | null>(null);
  /** The person leaves for another page: the workspace is not opened. */
  const leaving = useRef(false);
  const mounted = useStillMounted();
  const opener = useRef(open);
  opener.current = open;
  const router = useContext(DataRouterContext)?.router ?? null;
  /** The person leaves for another page, as the router has it now: a move held by the leave guard, or under way. */
  const movingAway = () => {
    if (!router) return false;
    const { blockers, navigation, location } = router.state;
    return [...blockers.values()].some((blocker) => blocker.state !== 'unblocked') || (navigation.location ?? location).key !== entry;
  };

  const create = async (): Promise<string | null> => {
    const form = briefNow().values();
    const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
    const run = createOutput({
      title: form.title.trim(),
      output_type: type,
      ...(form.goal.trim() ? { goal: form.goal.trim() } : {}),
      ...(form.tags.length > 0 ? { tags: [...form.tags] } : {}),
      ...(projectId ? { project_id: projectId } : {}),
      ...(sessionId ? { source_session_id: sessionId } : {}),
    })
      .unwrap()
      .then(
        (answer) => answer.output.output_id,
        () => null,
      );
    creating.current = run;
    briefNow().sendWith(run);
    const id = await run;
    creating.current = null;
    if (id) {
      createdId.current = id;
      // however the create ends (the page moving to the workspace, or a move away it waited
      // for), the form's entry stands for the output from now on
      rememberCreated(entry, id);
      setCreated(id);
    }
    return id;
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (pressed.current) return;
    if (!createdId.current && !briefNow().values().title.trim()) {
      briefNow().setTitleBlank(true);
      briefNow().titleField.current?.focus();
      return;
    }
    pressed.current = true;
    leaving.current = false;
    setBusy(true);
    setFailed(null);
    const id = createdId.current ?? (await create());
    if (!mounted.current || leaving.current) return;
    if (!id) {
      pressed.current = false;
      setBusy(false);
      setFailed('create');
      return;
    }
    // the workspace shows the output in the render that moves the page to it: its parts come
    // in around the fields the person types in, and never wait for a reading
    if (!movingAway()) {
      try {
        await readOutput(id).unwrap();
      } catch {
        // the workspace reads it again
      }
    }
    if (!mounted.current || leaving.current) return;
    if (movingAway()) {
      // a move the person made meanwhile goes where they went, the fields stored first; should
      // they stay after all, "Create" opens the output created
      pressed.current = false;
      setBusy(false);
      return;
    }
    opener.current(id);
  };

  const beforeLeaving = async (storeWords: () => Promise<boolean>): Promise<boolean> => {
    if (pressed.current) leaving.current = true;
    const running = creating.current;
    if (running && !(await running)) {
      leaving.current = false;
      return false;
    }
    const stored = await storeWords();
    if (createdId.current && mounted.current) {
      if (stored) setBusy(false);
      else {
        // the words stay in the form; "Create" opens the output created
        leaving.current = false;
        pressed.current = false;
        setBusy(false);
        setFailed('save');
      }
    }
    return stored;
  };

  return {
    created,
    busy,
    failed,
    type,
    setType,
    submit,
    running: () => creating.current,
    createdNow: () => createdId.current,
    beforeLeaving,
  };
}

/** The new-output form's header, and the banner of an output made from a session. */
export function NewOutputHeader({ back, sessionId, here }: { back: string; sessionId: string | null; here: string }) {
  const t = useTranslations('outputs');
  return (
    <Fragment>
      <PageHeader title={t('new_title')} breadcrumb={[{ label: t('title'), href: back }, { label: t('new_title') }]} />
      {sessionId ? (
        <Notice tone="info" title={t('from_session_banner')}>
          <Link to={addQueryParam(`/sessions/${encodeURIComponent(sessionId)}`, 'returnTo', here)}>{t('view_session')}</Link>
        </Notice>
      ) : null}
    </Fragment>
  );
}

/** The output's type (fixed once sent: the service keeps an output's type) and the details toggle. */
export function NewOutputChoices({ creation, details, onDetails }: { creation: Creation; details: boolean; onDetails: () => void }) {
  const t = useTranslations('outputs');
  const sent = creation.busy || creation.created !== null;
  return (
    <Fragment>
      <fieldset className={styles.typeChoices}>
        <legend className={styles.legend}>{t('field_type')}</legend>
        {OUTPUT_TYPES.map((value) => (
          <Card
            key={value}
            as="label"
            tone={creation.type === value ? 'wash' : 'paper'}
            hover="accent"
            className={styles.typeChoice}
            data-checked={creation.type === value || undefined}
          >
            <input type="radio" name="output-type" value={value} checked={creation.type === value} disabled={sent} onChange={() => creation.setType(value)} />
            <span className={styles.typeName}>{t(`type_${value}`)}</span>
            <span className={styles.typeDescription}>{t(`type_${value}_description`)}</span>
          </Card>
        ))}
      </fieldset>
      <div>
        <Button type="button" variant="link" aria-expanded={details} onClick={onDetails}>
          {details ? t('hide_details') : t('show_details')}
        </Button>
        <p className={styles.hint}>{t('details_hint')}</p>
      </div>
    </Fragment>
  );
}

/**
 * The form's alert and buttons. A failed create's alert stays until the output is sent again:
 * the words typed on after it are not stored either.
 */
export function NewOutputFooter({ creation, brief, back }: { creation: Creation; brief: Brief; back: string }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  // a press on "Create" with the mouse leaves the caret where the person was typing
  const keepCaret = (event: MouseEvent<HTMLButtonElement>) => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && brief.card.current?.contains(active) && active.matches('input:not([type="radio"]), textarea')) event.preventDefault();
  };
  return (
    <Fragment>
      {creation.failed ? (
        <Notice tone="error" role="alert">
          {creation.failed === 'create' ? t('create_failed') : common('save_failed_retry')}
        </Notice>
      ) : null}
      <div className={styles.formActions}>
        <ButtonLink to={back} variant="ghost">
          {common('cancel')}
        </ButtonLink>
        <Button type="submit" variant="primary" disabled={creation.busy} onMouseDown={keepCaret} data-testid="create-output">
          {creation.busy ? t('creating') : t('create_type', { type: t(`type_${creation.type}`) })}
        </Button>
      </div>
    </Fragment>
  );
}
