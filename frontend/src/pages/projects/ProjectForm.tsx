import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import { TextArea, TextInput } from '../../components/Controls';
import { FormField } from '../../components/Form';
import {
  DEFAULT_CUSTOM_COLOR,
  PROJECT_ICON_MAX,
  PROJECT_PRESET_COLORS,
  safeProjectColor,
  type Project,
  type ProjectFormValues,
} from '../../features/projects';
import { useConfirmReplacing, useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../layout';
import { useStoredChange } from '../../lib/useStoredChange';
import { isCompositionKey } from '../../lib/keys';
import styles from './projects.module.css';

/** A project as stored, as the form holds it. */
export interface StoredProject {
  values: ProjectFormValues;
  updatedAt: string;
  /** The project as the service answered it: a save names its fields as the base it builds on. */
  project: Project;
}

/** What a press of the form came to: stored (what was), refused as built on an older state (the project as stored now), or failed (null). */
export type SubmitOutcome = StoredProject | { refused: StoredProject } | null;

export interface ProjectFormProps {
  initial: ProjectFormValues;
  /**
   * The project as stored now (the edit form): a state of it stored elsewhere while the form
   * is open is taken when the form holds nothing unsaved, and said over words it holds.
   */
  stored?: StoredProject;
  submitLabel: string;
  sending: boolean;
  /**
   * Sends the values, built on `base` (the project as the form last knew it stored; none before
   * the new-project form has created one); answers what came of it.
   */
  onSubmit: (values: ProjectFormValues, base: Project | undefined) => Promise<SubmitOutcome>;
  /** The values sent are stored, and nothing was typed since: the page closes the form (in the update that follows the answer). */
  onStored: () => void;
  onCancel: () => void;
  /** Told whether the form holds edits (false again when it closes). */
  onDirtyChange?: (dirty: boolean) => void;
}

const sameValues = (a: ProjectFormValues, b: ProjectFormValues) =>
  a.name === b.name && a.description === b.description && a.color === b.color && a.icon === b.icon;

/** The project form, new or in place of a card. */
export function ProjectForm({ initial, stored, submitLabel, sending, onSubmit, onStored, onCancel, onDirtyChange }: ProjectFormProps) {
  const t = useTranslations('projects');
  const common = useTranslations('common');
  const id = useId();
  const nameRef = useRef<HTMLInputElement>(null);
  const [values, setValues] = useState(initial);
  /** The stored values the form's words build on: those it opened with, or those its last save stored. */
  const [base, setBase] = useState(initial);
  const [nameError, setNameError] = useState(false);
  const [appearanceOpen, setAppearanceOpen] = useState(Boolean(initial.color || initial.icon));
  const set = (change: Partial<ProjectFormValues>) => setValues((current) => ({ ...current, ...change }));
  const valuesNow = useRef(values);
  valuesNow.current = values;

  const dirty = !sameValues(values, base);
  const elsewhere = useStoredChange<StoredProject>({
    stored,
    stamp: (project) => project.updatedAt,
    same: (a, b) => sameValues(a.values, b.values),
    unsaved: dirty,
    saving: sending,
    take: (project) => {
      setBase(project.values);
      setValues(project.values);
    },
  });
  // The form tells the leave guard itself, so that its words leave the guard in the update that
  // closes it once they are stored: a move while it is sent waits for the answer and goes on
  // without a question. After "Stay" the focus is back in the field last written in.
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  useRegisterUnsavedChanges(dirty, words.field, inFlight.wait);
  const reportDirty = useRef(onDirtyChange);
  reportDirty.current = onDirtyChange;
  useEffect(() => reportDirty.current?.(dirty), [dirty]);
  useEffect(() => () => reportDirty.current?.(false), []);

  // The form closes when its request succeeds with nothing typed meanwhile: its fields take
  // keys while the request runs, and words typed then stay in the open form, unsaved, over the
  // values stored.
  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (sending) return;
    if (!values.name.trim()) {
      setNameError(true);
      nameRef.current?.focus();
      return;
    }
    // a press with the form saying that the project changed elsewhere: the words go in its place
    elsewhere.keepMine();
    const sent = values;
    const send = async () => {
      const answer = await onSubmit(sent, elsewhere.baseNow()?.project);
      if (!answer) return false;
      if ('refused' in answer) {
        // the words stay, and the form shows the project as stored now
        elsewhere.refused(answer.refused);
        return false;
      }
      elsewhere.stored(answer.updatedAt, answer);
      setBase(answer.values);
      if (sameValues(valuesNow.current, sent)) {
        // what the service made of the words (a trimmed name) shows until the form closes
        setValues(answer.values);
        onStored();
      }
      return true;
    };
    void inFlight.track(send());
  };

  // Escape closes the form as Cancel does, asking first when it holds typed words; nothing
  // while the request runs. A widget inside that takes its own Escape marks it handled, and the
  // Escape that ends a composition in a field only ends it.
  const confirmReplacing = useConfirmReplacing();
  const onKeyDown = (event: KeyboardEvent<HTMLFormElement>) => {
    if (event.key !== 'Escape' || event.defaultPrevented || sending || isCompositionKey(event)) return;
    event.preventDefault();
    confirmReplacing(dirty, onCancel);
  };

  const chosen = safeProjectColor(values.color);
  return (
    <Card as="form" ref={words.part} className={styles.form} onSubmit={submit} onKeyDown={onKeyDown} noValidate data-testid="project-form">
      {elsewhere.changed ? (
        <StoredChangeNotice
          other={[
            { label: t('name_label'), text: elsewhere.changed.values.name },
            { label: t('description_label'), text: elsewhere.changed.values.description },
          ]}
          keeps="nothing"
          onSaveMine={() => submit()}
          saving={sending}
          wordsField={words.field}
        />
      ) : null}
      <FormField label={t('name_label')} htmlFor={`${id}-name`} required error={nameError ? t('name_required') : null}>
        <TextInput
          id={`${id}-name`}
          ref={nameRef}
          value={values.name}
          required
          autoFocus
          onChange={(event) => {
            set({ name: event.target.value });
            if (event.target.value.trim()) setNameError(false);
          }}
          onBlur={() => {
            const trimmed = values.name.trim();
            set({ name: trimmed });
            setNameError(trimmed === '');
          }}
        />
      </FormField>
      <FormField label={t('description_label')} htmlFor={`${id}-description`}>
        <TextArea id={`${id}-description`} rows={2} value={values.description} onChange={(event) => set({ description: event.target.value })} />
      </FormField>
      <Button variant="link" className={styles.toggle} aria-expanded={appearanceOpen} onClick={() => setAppearanceOpen((open) => !open)}>
        {t('color')} / {t('icon')}
      </Button>
      {appearanceOpen ? (
        <div className={styles.appearance}>
          <div className={styles.swatches} role="group" aria-label={t('color')}>
            <button
              type="button"
              className={styles.swatch}
              aria-pressed={!values.color}
              aria-label={t('color_none')}
              title={t('color_none')}
              disabled={sending}
              onClick={() => set({ color: '' })}
            >
              ✕
            </button>
            {PROJECT_PRESET_COLORS.map((color) => (
              <button
                key={color}
                type="button"
                className={styles.swatch}
                style={{ background: color }}
                aria-pressed={chosen === color}
                aria-label={`${t('color')} ${color}`}
                title={color}
                disabled={sending}
                onClick={() => set({ color })}
              />
            ))}
            <label className={styles.custom}>
              <input
                type="color"
                aria-label={t('custom_color')}
                value={chosen ?? DEFAULT_CUSTOM_COLOR}
                disabled={sending}
                onChange={(event) => set({ color: event.target.value })}
              />
              {t('custom_color')}
            </label>
          </div>
          <FormField label={t('icon')} htmlFor={`${id}-icon`} optional>
            <TextInput id={`${id}-icon`} value={values.icon} maxLength={PROJECT_ICON_MAX} onChange={(event) => set({ icon: event.target.value })} />
          </FormField>
        </div>
      ) : null}
      <div className={styles.formActions}>
        <Button onClick={onCancel} disabled={sending}>
          {common('cancel')}
        </Button>
        <Button type="submit" variant="primary" disabled={sending} data-testid="project-submit">
          {sending ? common('loading') : submitLabel}
        </Button>
      </div>
    </Card>
  );
}
