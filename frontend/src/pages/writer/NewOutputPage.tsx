import { useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type FormEvent, type MouseEvent } from 'react';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice, TextArea, TextInput } from '../../components/Controls';
import { Form, FormField } from '../../components/Form';
import { PageFrame, PageHeader } from '../../components/Page';
import { addTag, TagsInput, type TagsInputHandle } from '../../components/TagsInput';
import { OUTPUT_TYPES, useCreateOutputMutation, useLazyGetOutputQuery, useUpdateOutputMutation, type WriterType } from '../../features/outputs';
import { useProject, useRegisterUnsavedChanges } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { isSafeReturnPath, safeReturnPath } from '../../lib/returnPath';
import { useStillMounted } from '../../lib/useStillMounted';
import { editsSince, offerOutputHandoff, withdrawOutputHandoff, type OutputForm, type OutputHandoff } from './handoff';
import { CREATED_STATE } from './shared';
import styles from './writer.module.css';

const splitTags = (value: string | null) =>
  (value ?? '')
    .split(',')
    .map((tag) => tag.trim())
    .filter(Boolean);

export function NewOutputPage() {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const { scope } = useProject();
  const [createOutput] = useCreateOutputMutation();
  const [updateOutput] = useUpdateOutputMutation();
  const [readOutput] = useLazyGetOutputQuery();

  // The address is read once.
  const initial = useMemo(() => {
    const type = params.get('type');
    return {
      returnTo: params.get('returnTo'),
      title: params.get('title') ?? '',
      type: ((OUTPUT_TYPES as readonly string[]).includes(type ?? '') ? type : 'standard') as WriterType,
      goal: params.get('goal') ?? '',
      tags: splitTags(params.get('tags')),
      sessionId: params.get('session_id')?.trim() || null,
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const back = safeReturnPath(initial.returnTo, '/writer');
  const [title, setTitle] = useState(initial.title);
  const [type, setType] = useState<WriterType>(initial.type);
  const [goal, setGoal] = useState(initial.goal);
  const [tags, setTags] = useState<string[]>(initial.tags);
  const [detailsOpen, setDetailsOpen] = useState(Boolean(initial.goal) || initial.tags.length > 0);
  const [titleError, setTitleError] = useState(false);
  /** The create failed, or what was typed since could not be stored before a move. */
  const [failed, setFailed] = useState<'create' | 'save' | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  const goalRef = useRef<HTMLTextAreaElement>(null);
  const tagsField = useRef<TagsInputHandle>(null);

  useEffect(() => {
    titleRef.current?.focus();
  }, []);

  // The output is created while the person goes on typing: from the press on "Create" until the
  // workspace has opened in this page's place, the button stays busy (one more Enter or Space
  // creates nothing) and the fields take keys. The workspace takes over what was typed since
  // the request (`handoff.ts`), or, when the person goes elsewhere meanwhile, the move stores it.
  const live = useRef<OutputForm>({ title, goal, tags });
  live.current = { title, goal, tags };
  /** The form as it stands; a tag typed and not added yet counts as added. */
  const formNow = (): OutputForm => ({ ...live.current, tags: addTag(live.current.tags, tagsField.current?.text() ?? '') });
  const goalCaretNow = () => {
    const field = goalRef.current;
    return field && document.activeElement === field ? { start: field.selectionStart, end: field.selectionEnd } : null;
  };
  /** The form and the caret as the page left them, read before its fields went away. */
  const leftWith = useRef<Pick<OutputHandoff, 'latest' | 'goalCaret'> | null>(null);
  useLayoutEffect(() => {
    leftWith.current = null;
    return () => {
      leftWith.current = { latest: formNow(), goalCaret: goalCaretNow() };
    };
    // read once, as the page goes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const [busy, setBusy] = useState(false);
  const pressed = useRef(false);
  /** The form as the output created stores it. */
  const stored = useRef<OutputForm | null>(null);
  const creating = useRef<Promise<string | null> | null>(null);
  const created = useRef<string | null>(null);
  /** The person leaves for another page: the workspace is not opened. */
  const leaving = useRef(false);
  const [opening, setOpening] = useState<string | null>(null);
  const mounted = useStillMounted();
  const handoff = useRef(() => ({ stored: stored.current ?? formNow(), ...(leftWith.current ?? { latest: formNow(), goalCaret: goalCaretNow() }) }));
  // an offer the workspace never took goes with the page
  useEffect(() => () => {
    if (created.current) withdrawOutputHandoff(created.current, handoff.current);
  }, []);

  const create = async (): Promise<string | null> => {
    const form = formNow();
    const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
    stored.current = form;
    creating.current = createOutput({
      title: form.title.trim(),
      output_type: type,
      ...(form.goal.trim() ? { goal: form.goal.trim() } : {}),
      ...(form.tags.length > 0 ? { tags: [...form.tags] } : {}),
      ...(projectId ? { project_id: projectId } : {}),
      ...(initial.sessionId ? { source_session_id: initial.sessionId } : {}),
    })
      .unwrap()
      .then(
        (answer) => answer.output.output_id,
        () => null,
      );
    const id = await creating.current;
    creating.current = null;
    if (id) {
      created.current = id;
      offerOutputHandoff(id, handoff.current);
    } else stored.current = null;
    return id;
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (pressed.current) return;
    if (!created.current && !title.trim()) {
      setTitleError(true);
      titleRef.current?.focus();
      return;
    }
    pressed.current = true;
    leaving.current = false;
    setBusy(true);
    setFailed(null);
    const id = created.current ?? (await create());
    if (!mounted.current || leaving.current) return;
    if (!id) {
      pressed.current = false;
      setBusy(false);
      setFailed('create');
      return;
    }
    // the workspace shows the output in the render that removes this page, with the caret in
    // its goal: nothing typed meanwhile falls to a page that is still loading
    try {
      await readOutput(id).unwrap();
    } catch {
      // the workspace reads it again
    }
    if (mounted.current && !leaving.current) setOpening(id);
  };

  // Opens the workspace in this page's place, once the unsaved-changes guard has let go of the form.
  useEffect(() => {
    if (!opening) return;
    let target = `/writer/${encodeURIComponent(opening)}`;
    if (initial.sessionId) target = addQueryParam(target, 'session_id', initial.sessionId);
    if (isSafeReturnPath(initial.returnTo)) target = addQueryParam(target, 'returnTo', initial.returnTo);
    navigate(target, { replace: true, state: CREATED_STATE });
  }, [opening, initial, navigate]);

  /**
   * The person moves elsewhere (a link, Back) while the output is created: the move waits for
   * it and stores what was typed since; when the output could not be created, or that could
   * not be stored, the guard asks.
   */
  const saveBeforeLeaving = async (): Promise<boolean> => {
    leaving.current = true;
    const id = created.current ?? (await creating.current);
    const form = stored.current;
    if (!id || !form) {
      leaving.current = false;
      return false;
    }
    withdrawOutputHandoff(id, handoff.current);
    const latest = formNow();
    const edits = editsSince(form, latest);
    try {
      if (edits) await updateOutput({ id, ...edits }).unwrap();
    } catch {
      // the words stay in the form; "Create" opens the output created
      leaving.current = false;
      offerOutputHandoff(id, handoff.current);
      pressed.current = false;
      setBusy(false);
      setFailed('save');
      return false;
    }
    stored.current = latest;
    setBusy(false);
    return true;
  };
  // Words the output does not store yet (typed before "Create", or since a create or a save that
  // failed) keep the page: a move asks about them, and "Stay" gives the focus back to the field
  // last written in.
  const [tagTyped, setTagTyped] = useState(false);
  const baseline = stored.current ?? initial;
  const holdsWords = tagTyped || title !== baseline.title || goal !== baseline.goal || tags.join('\n') !== baseline.tags.join('\n');
  const lastField = useRef<HTMLElement | null>(null);
  const noteField = (event: FocusEvent<HTMLFormElement>) => {
    const target: EventTarget = event.target;
    if (target instanceof HTMLElement && (target === titleRef.current || target === goalRef.current || target === tagsField.current?.input())) lastField.current = target;
  };
  useRegisterUnsavedChanges(!opening && (busy || holdsWords), () => (lastField.current?.isConnected ? lastField.current : titleRef.current), saveBeforeLeaving);

  // A press on "Create" with the mouse leaves the caret where the person was typing.
  const keepCaret = (event: MouseEvent<HTMLButtonElement>) => {
    const active = document.activeElement;
    if (active === titleRef.current || active === goalRef.current || active === tagsField.current?.input()) event.preventDefault();
  };

  const here = `${location.pathname}${location.search}`;
  const typeName = t(`type_${type}`);

  return (
    <PageFrame width="form">
      <PageHeader title={t('new_title')} breadcrumb={[{ label: t('title'), href: back }, { label: t('new_title') }]} />
      {initial.sessionId ? (
        <Notice tone="info" title={t('from_session_banner')}>
          <Link to={addQueryParam(`/sessions/${encodeURIComponent(initial.sessionId)}`, 'returnTo', here)}>{t('view_session')}</Link>
        </Notice>
      ) : null}
      <Card tone="raised">
        <Form className={styles.form} onSubmit={(event) => void submit(event)} onFocus={noteField} noValidate>
          <FormField label={t('field_title')} htmlFor="output-title" required error={titleError ? t('title_required') : undefined}>
            <TextInput
              id="output-title"
              ref={titleRef}
              value={title}
              placeholder={t('title_placeholder')}
              aria-required="true"
              onChange={(event) => {
                setTitle(event.target.value);
                setTitleError(false);
                setFailed(null);
              }}
              onBlur={() => setTitleError(!title.trim())}
            />
          </FormField>
          <fieldset className={styles.typeChoices}>
            <legend className={styles.legend}>{t('field_type')}</legend>
            {OUTPUT_TYPES.map((value) => (
              <Card
                key={value}
                as="label"
                tone={type === value ? 'wash' : 'paper'}
                hover="accent"
                className={styles.typeChoice}
                data-checked={type === value || undefined}
              >
                <input type="radio" name="output-type" value={value} checked={type === value} disabled={busy || created.current !== null} onChange={() => setType(value)} />
                <span className={styles.typeName}>{t(`type_${value}`)}</span>
                <span className={styles.typeDescription}>{t(`type_${value}_description`)}</span>
              </Card>
            ))}
          </fieldset>
          <div>
            <Button type="button" variant="link" aria-expanded={detailsOpen} onClick={() => setDetailsOpen((open) => !open)}>
              {detailsOpen ? t('hide_details') : t('show_details')}
            </Button>
            <p className={styles.hint}>{t('details_hint')}</p>
          </div>
          {detailsOpen ? (
            <>
              <FormField label={t('field_goal')} htmlFor="output-goal" optional hint={t('goal_hint')}>
                <TextArea id="output-goal" ref={goalRef} rows={3} value={goal} placeholder={t('goal_placeholder')} onChange={(event) => setGoal(event.target.value)} />
              </FormField>
              <FormField label={t('field_tags')} htmlFor="output-tags" optional hint={t('tags_hint')}>
                <TagsInput id="output-tags" ref={tagsField} tags={tags} onChange={setTags} onPendingChange={setTagTyped} placeholder={t('tags_placeholder')} />
              </FormField>
            </>
          ) : null}
          {failed ? (
            <Notice tone="error" role="alert">
              {failed === 'create' ? t('create_failed') : common('save_failed_retry')}
            </Notice>
          ) : null}
          <div className={styles.formActions}>
            <ButtonLink to={back} variant="ghost">
              {common('cancel')}
            </ButtonLink>
            <Button type="submit" variant="primary" disabled={busy} onMouseDown={keepCaret} data-testid="create-output">
              {busy ? t('creating') : t('create_type', { type: typeName })}
            </Button>
          </div>
        </Form>
      </Card>
    </PageFrame>
  );
}
