import { useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice, TextArea, TextInput } from '../../components/Controls';
import { Form, FormField } from '../../components/Form';
import { PageFrame, PageHeader } from '../../components/Page';
import { TagsInput } from '../../components/TagsInput';
import { OUTPUT_TYPES, useCreateOutputMutation, type WriterType } from '../../features/outputs';
import { useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { isSafeReturnPath, safeReturnPath } from '../../lib/returnPath';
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
  const [createOutput, { isLoading: sending }] = useCreateOutputMutation();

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
  const [failed, setFailed] = useState(false);
  const titleRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    titleRef.current?.focus();
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (sending) return;
    if (!title.trim()) {
      setTitleError(true);
      titleRef.current?.focus();
      return;
    }
    setFailed(false);
    const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
    try {
      const answer = await createOutput({
        title: title.trim(),
        output_type: type,
        ...(goal.trim() ? { goal: goal.trim() } : {}),
        ...(tags.length > 0 ? { tags } : {}),
        ...(projectId ? { project_id: projectId } : {}),
        ...(initial.sessionId ? { source_session_id: initial.sessionId } : {}),
      }).unwrap();
      let target = `/writer/${encodeURIComponent(answer.output.output_id)}`;
      if (initial.sessionId) target = addQueryParam(target, 'session_id', initial.sessionId);
      if (isSafeReturnPath(initial.returnTo)) target = addQueryParam(target, 'returnTo', initial.returnTo);
      navigate(target, { state: CREATED_STATE });
    } catch {
      setFailed(true);
    }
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
        <Form className={styles.form} onSubmit={(event) => void submit(event)} noValidate>
          <FormField label={t('field_title')} htmlFor="output-title" required error={titleError ? t('title_required') : undefined}>
            <TextInput
              id="output-title"
              ref={titleRef}
              value={title}
              placeholder={t('title_placeholder')}
              aria-required="true"
              readOnly={sending}
              onChange={(event) => {
                setTitle(event.target.value);
                setTitleError(false);
                setFailed(false);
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
                <input type="radio" name="output-type" value={value} checked={type === value} disabled={sending} onChange={() => setType(value)} />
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
                <TextArea id="output-goal" rows={3} value={goal} placeholder={t('goal_placeholder')} readOnly={sending} onChange={(event) => setGoal(event.target.value)} />
              </FormField>
              <FormField label={t('field_tags')} htmlFor="output-tags" optional hint={t('tags_hint')}>
                <TagsInput id="output-tags" tags={tags} onChange={setTags} placeholder={t('tags_placeholder')} readOnly={sending} />
              </FormField>
            </>
          ) : null}
          {failed ? (
            <Notice tone="error" role="alert">
              {t('create_failed')}
            </Notice>
          ) : null}
          <div className={styles.formActions}>
            <ButtonLink to={back} variant="ghost">
              {common('cancel')}
            </ButtonLink>
            <Button type="submit" variant="primary" disabled={sending} data-testid="create-output">
              {sending ? t('creating') : t('create_type', { type: typeName })}
            </Button>
          </div>
        </Form>
      </Card>
    </PageFrame>
  );
}
