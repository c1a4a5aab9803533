import { ArrowDown, ArrowUp, Copy, Eye, Pencil, Plus, Trash2 } from 'lucide-react';
import { useEffect, useReducer, useRef, useState } from 'react';
import { useLocation, useParams, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { storedNowOf } from '../../api/errors';
import { READ_STORED_NOW, useStoredNow } from '../../api/storedNow';
import { Badge } from '../../components/Badge';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice, TextArea, TextInput } from '../../components/Controls';
import { FormField } from '../../components/Form';
import { Breadcrumb, PageFrame } from '../../components/Page';
import { DetailHeader } from '../../components/DetailHeader';
import { SectionHeader } from '../../components/SectionHeader';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import { UndoBar } from '../../components/UndoBar';
import { useFocusReturn } from '../../components/useFocusReturn';
import { useCreateInsightMutation } from '../../features/insights';
import { useCreateNoteMutation } from '../../features/notes';
import {
  DECISION_TEMPLATE_ID,
  templateInsightBody,
  templateNoteBody,
  useCreateTemplateMutation,
  useGetTemplateQuery,
  useUpdateTemplateMutation,
  type Template,
} from '../../features/templates';
import { useProject, useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { headingOf, itemAfterRemoval } from '../../lib/focus';
import { safeReturnPath } from '../../lib/returnPath';
import { baseFor } from '../../lib/storedBase';
import { useCreateThenOpen } from '../../lib/useCreateThenOpen';
import { useStoredChange } from '../../lib/useStoredChange';
import { editStateFrom, newSectionId, saveRequest, templateEditReducer } from './editState';
import { TemplateIcon, TemplateUnavailable } from './shared';
import styles from './templates.module.css';

/** How long a deleted section can be put back. */
export const SECTION_UNDO_MS = 3000;

export function TemplateEditorPage() {
  const { id = '' } = useParams();
  const [params] = useSearchParams();
  const back = safeReturnPath(params.get('returnTo'), '/templates');
  // the template as stored now: read as the page opens and as the window comes back into focus
  const template = useGetTemplateQuery(id, { skip: !id, ...READ_STORED_NOW });
  const stored = useStoredNow(template, id);

  if (!stored) return <TemplateUnavailable query={template} back={back} />;
  return <TemplateView key={stored.template_id} template={stored} back={back} />;
}

function TemplateView({ template, back }: { template: Template; back: string }) {
  const t = useTranslations('templates');
  const location = useLocation();
  const here = `${location.pathname}${location.search}`;
  const { scope } = useProject();
  const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
  const [createNote] = useCreateNoteMutation();
  const [createInsight] = useCreateInsightMutation();
  const [createTemplate] = useCreateTemplateMutation();
  const [banner, setBanner] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  // leaving edit mode (saved or cancelled) gives the focus back to "Edit"
  const editButton = useRef<HTMLButtonElement>(null);
  const returnFocus = useFocusReturn();
  const leaveEditing = () => {
    setEditing(false);
    returnFocus(() => editButton.current);
  };

  // "Use this template" and "Make a copy" each create something and open its page on top of this one
  const opener = useCreateThenOpen<'use' | 'copy'>();

  const useTemplate = () => {
    setBanner(null);
    void opener.run(
      'use',
      async () => {
        if (template.template_id === DECISION_TEMPLATE_ID) {
          // the insights service knows the origins manual, session and system: a
          // decision started by hand from a template is a manual one
          const insight = await createInsight({
            title: t('new_decision'),
            body: templateInsightBody(template.sections),
            status: 'draft',
            origin: 'manual',
            project_id: projectId,
          }).unwrap();
          return addQueryParam(`/insights/${encodeURIComponent(insight.doc_id)}`, 'returnTo', here);
        }
        const note = await createNote({
          title: template.name,
          body: templateNoteBody(template.sections),
          project_id: projectId,
        }).unwrap();
        return addQueryParam(`/notes/${encodeURIComponent(note.note_id)}`, 'returnTo', here);
      },
      () => setBanner(t('use_failed')),
    );
  };

  const copy = () => {
    setBanner(null);
    void opener.run(
      'copy',
      async () => {
        const created = await createTemplate({
          name: t('copy_name', { name: template.name }),
          description: template.description,
          sections: template.sections,
          default_prompt: template.default_prompt,
          locale: template.locale,
        }).unwrap();
        return addQueryParam(`/templates/${encodeURIComponent(created.template_id)}`, 'returnTo', back);
      },
      () => setBanner(t('copy_failed')),
    );
  };

  if (editing) {
    return (
      <PageFrame width="detail">
        <div className={styles.page}>
          <Breadcrumb items={[{ label: t('title'), href: back }, { label: template.name }]} />
          <TemplateEditForm template={template} onDone={leaveEditing} />
        </div>
      </PageFrame>
    );
  }

  return (
    <PageFrame width="detail">
      <div className={styles.page}>
        <Breadcrumb items={[{ label: t('title'), href: back }, { label: template.name }]} />
        {banner ? (
          <Notice tone="error" role="alert" data-testid="template-banner">
            {banner}
          </Notice>
        ) : null}
        <DetailHeader
          icon={<TemplateIcon templateId={template.template_id} size={24} />}
          title={template.name}
          meta={
            <>
              {template.description ? <p className={styles.description}>{template.description}</p> : null}
              {template.is_system ? <Badge tone="accent">{t('system_template')}</Badge> : null}
            </>
          }
        />
        <div className={styles.actions}>
          <Button variant="primary" onClick={useTemplate} disabled={opener.pending !== null} data-testid="use-template">
            {opener.pending === 'use' ? t('working') : t('use_this')}
          </Button>
          <ButtonLink to={addQueryParam(`/templates/${encodeURIComponent(template.template_id)}/preview`, 'returnTo', back)}>
            <Eye size={14} aria-hidden="true" />
            {t('preview_sections')}
          </ButtonLink>
          {template.is_system ? (
            <Button onClick={copy} disabled={opener.pending !== null} data-testid="copy-template">
              <Copy size={14} aria-hidden="true" />
              {opener.pending === 'copy' ? t('working') : t('make_copy')}
            </Button>
          ) : (
            <Button ref={editButton} onClick={() => setEditing(true)} data-testid="edit-template">
              <Pencil size={14} aria-hidden="true" />
              {t('edit')}
            </Button>
          )}
        </div>
        <Card as="section" tone="rail" className={styles.sectionsCard} aria-labelledby="template-sections">
          <SectionHeader id="template-sections" title={t('sections')} count={t('section_count', { count: template.sections.length })} />
          <ol className={styles.sectionList}>
            {template.sections.map((section) => (
              <li key={section.id} className={styles.sectionItem}>
                <h3 className={styles.sectionTitle}>{section.title}</h3>
                {section.prompt ? <p className={styles.sectionPrompt}>{section.prompt}</p> : null}
              </li>
            ))}
          </ol>
        </Card>
      </div>
    </PageFrame>
  );
}

function TemplateEditForm({ template, onDone }: { template: Template; onDone: () => void }) {
  const t = useTranslations('templates');
  const [state, dispatch] = useReducer(templateEditReducer, template, editStateFrom);
  const [updateTemplate, saveRequestState] = useUpdateTemplateMutation();
  const [nameError, setNameError] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  // A deleted section takes the focus of its "Delete" along: it goes to the section now at its
  // place, else the one before it, else the sections' heading; "Undo" gives it to the section.
  const sectionsCard = useRef<HTMLElement>(null);
  const sectionList = useRef<HTMLOListElement>(null);
  const returnSectionFocus = useFocusReturn();
  const deleteSection = (index: number) => {
    dispatch({ type: 'delete', index });
    returnSectionFocus(() => itemAfterRemoval(sectionList.current, index) ?? headingOf(sectionsCard.current));
  };
  // The form closes when its save succeeds with nothing typed meanwhile: its fields take keys
  // while the save runs, and words typed then stay in the form, unsaved, when the others are
  // stored. A move waits for the save. After "Stay" the focus is back in the field last written in.
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  useRegisterUnsavedChanges(state.dirty, words.field, inFlight.wait);
  const saving = saveRequestState.isLoading;
  const stateNow = useRef(state);
  stateNow.current = state;

  // A state of the template stored elsewhere while the form is open: taken when the form holds
  // nothing unsaved, else the words stay and the form says so; "Save" stores them in its place.
  const elsewhere = useStoredChange<Template>({
    stored: template,
    stamp: (item) => item.updated_at,
    same: (a, b) => JSON.stringify(saveRequest(editStateFrom(a))) === JSON.stringify(saveRequest(editStateFrom(b))),
    unsaved: state.dirty,
    saving,
    take: (item) => dispatch({ type: 'load', template: item }),
  });

  // the undo of a deleted section lasts three seconds; a newer delete starts its own
  const deleted = state.lastDeleted;
  useEffect(() => {
    if (!deleted) return;
    const timer = window.setTimeout(() => dispatch({ type: 'forget-deleted' }), SECTION_UNDO_MS);
    return () => window.clearTimeout(timer);
  }, [deleted]);

  const sectionName = (title: string) => title.trim() || t('new_section');

  const save = async () => {
    if (saving) return;
    const request = saveRequest(state);
    if (!request) {
      setNameError(true);
      dispatch({ type: 'error', message: t('name_required') });
      nameRef.current?.focus();
      return;
    }
    setNameError(false);
    dispatch({ type: 'error', message: null });
    // a press with the form saying that the template changed elsewhere: the words go in its place
    elsewhere.keepMine();
    const sent = JSON.stringify(request);
    // built on the state the form last knew as stored: a save of its own answers the next one's
    const base = baseFor(elsewhere.baseNow() ?? template, request);
    const sending = updateTemplate({ id: template.template_id, ...request, base })
      .unwrap()
      .then((answer) => {
        elsewhere.stored(answer.updated_at, answer);
        return answer;
      });
    const stored = await inFlight.track(sending);
    if (!stored) {
      // refused as built on an older state: the words stay, and the form shows the other one
      const current = await sending.then(
        () => null,
        (error: unknown) => storedNowOf<Template>(error),
      );
      if (current) elsewhere.refused(current);
      else dispatch({ type: 'error', message: t('save_failed') });
    }
    // words typed while the save ran keep the form open, unsaved
    else if (JSON.stringify(saveRequest(stateNow.current)) === sent) onDone();
  };

  return (
    <form
      ref={words.part}
      className={styles.editForm}
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
      data-testid="template-edit"
    >
      {state.error ? (
        <Notice tone="error" role="alert" data-testid="template-banner">
          {state.error}
        </Notice>
      ) : null}
      {elsewhere.changed ? (
        <StoredChangeNotice
          other={[
            { label: t('field_name'), text: elsewhere.changed.name },
            { label: t('field_description'), text: elsewhere.changed.description ?? '' },
            { label: t('field_default_prompt'), text: elsewhere.changed.default_prompt ?? '' },
            {
              label: t('sections'),
              text: elsewhere.changed.sections.map((section, index) => `${index + 1}. ${section.title}${section.prompt ? `\n${section.prompt}` : ''}`).join('\n'),
            },
          ]}
          keeps="nothing"
          onSaveMine={() => void save()}
          saving={saving}
          wordsField={words.field}
        />
      ) : null}
      <FormField label={t('field_name')} htmlFor="template-name" required error={nameError ? t('name_required') : undefined}>
        <TextInput
          id="template-name"
          ref={nameRef}
          value={state.name}
          required
          onChange={(event) => dispatch({ type: 'field', field: 'name', value: event.target.value })}
        />
      </FormField>
      <FormField label={t('field_description')} htmlFor="template-description">
        <TextArea
          id="template-description"
          rows={2}
          placeholder={t('description_placeholder')}
          value={state.description}
          onChange={(event) => dispatch({ type: 'field', field: 'description', value: event.target.value })}
        />
      </FormField>
      <FormField label={t('field_default_prompt')} htmlFor="template-default-prompt">
        <TextArea
          id="template-default-prompt"
          rows={3}
          placeholder={t('default_prompt_placeholder')}
          value={state.defaultPrompt}
          onChange={(event) => dispatch({ type: 'field', field: 'defaultPrompt', value: event.target.value })}
        />
      </FormField>

      <Card ref={sectionsCard} as="section" tone="rail" className={styles.sectionsCard} aria-labelledby="template-edit-sections">
        <SectionHeader id="template-edit-sections" title={t('sections')} count={t('section_count', { count: state.sections.length })} />
        <ol ref={sectionList} className={styles.sectionList}>
          {state.sections.map((section, index) => {
            const name = sectionName(section.title);
            return (
              <Card key={section.id} as="li" tone="paper" padding="sm" radius="md" className={styles.editSection} data-testid="edit-section">
                <Badge variant="filled" tone="accent" size="md" className={styles.sectionNumber} aria-hidden="true">
                  {index + 1}
                </Badge>
                <div className={styles.editFields}>
                  <FormField label={t('section_title')} htmlFor={`section-title-${section.id}`}>
                    <TextInput
                      id={`section-title-${section.id}`}
                      placeholder={t('section_title_placeholder')}
                      value={section.title}
                      onChange={(event) => dispatch({ type: 'section', index, field: 'title', value: event.target.value })}
                    />
                  </FormField>
                  <FormField label={t('section_instructions')} htmlFor={`section-prompt-${section.id}`}>
                    <TextArea
                      id={`section-prompt-${section.id}`}
                      rows={2}
                      placeholder={t('section_instructions_placeholder')}
                      value={section.prompt}
                      onChange={(event) => dispatch({ type: 'section', index, field: 'prompt', value: event.target.value })}
                    />
                  </FormField>
                </div>
                <div className={styles.sectionButtons}>
                  <Button
                    variant="ghost"
                    size="sm"
                    aria-label={t('move_up', { name })}
                    title={t('move_up', { name })}
                    disabled={saving || index === 0}
                    onClick={() => dispatch({ type: 'move', index, by: -1 })}
                  >
                    <ArrowUp size={14} aria-hidden="true" />
                  </Button>
                  <Button
                    variant="ghost"
                    size="sm"
                    aria-label={t('move_down', { name })}
                    title={t('move_down', { name })}
                    disabled={saving || index === state.sections.length - 1}
                    onClick={() => dispatch({ type: 'move', index, by: 1 })}
                  >
                    <ArrowDown size={14} aria-hidden="true" />
                  </Button>
                  <Button
                    variant="ghost"
                    size="sm"
                    aria-label={t('delete_section', { name })}
                    title={t('delete_section', { name })}
                    disabled={saving}
                    onClick={() => deleteSection(index)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </Button>
                </div>
              </Card>
            );
          })}
        </ol>
        <div>
          <Button onClick={() => dispatch({ type: 'add', id: newSectionId(), title: t('new_section') })} disabled={saving} data-testid="add-section">
            <Plus size={14} aria-hidden="true" />
            {t('add_section')}
          </Button>
        </div>
      </Card>

      {/* always there, so that the focus of its "Undo" goes to the section brought back once it hides */}
      <UndoBar
        message={deleted ? t('section_deleted', { name: sectionName(deleted.section.title) }) : null}
        undoLabel={t('undo')}
        onUndo={() => dispatch({ type: 'undo' })}
        restored={() => itemAfterRemoval(sectionList.current, deleted?.index ?? 0)}
        disabled={saving}
        data-testid="section-undo"
      />

      <div className={styles.actions}>
        <Button type="submit" variant="primary" disabled={saving} data-testid="save-template">
          {saving ? t('saving') : t('save')}
        </Button>
        <Button onClick={onDone} disabled={saving}>
          {t('cancel')}
        </Button>
        <Button
          variant="ghost"
          disabled={saving}
          onClick={() => {
            setNameError(false);
            dispatch({ type: 'load', template });
          }}
          data-testid="reset-template"
        >
          {t('reset')}
        </Button>
      </div>
    </form>
  );
}
