import { useId, useRef, useState, type FormEvent } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import {
  DEFAULT_CUSTOM_COLOR,
  PROJECT_ICON_MAX,
  PROJECT_PRESET_COLORS,
  safeProjectColor,
  type ProjectFormValues,
} from '../../features/projects';
import styles from './projects.module.css';

export interface ProjectFormProps {
  initial: ProjectFormValues;
  submitLabel: string;
  sending: boolean;
  onSubmit: (values: ProjectFormValues) => void;
  onCancel: () => void;
}

/** The project form, new or in place of a card. */
export function ProjectForm({ initial, submitLabel, sending, onSubmit, onCancel }: ProjectFormProps) {
  const t = useTranslations('projects');
  const common = useTranslations('common');
  const id = useId();
  const nameRef = useRef<HTMLInputElement>(null);
  const [values, setValues] = useState(initial);
  const [nameError, setNameError] = useState(false);
  const [appearanceOpen, setAppearanceOpen] = useState(Boolean(initial.color || initial.icon));
  const set = (change: Partial<ProjectFormValues>) => setValues((current) => ({ ...current, ...change }));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!values.name.trim()) {
      setNameError(true);
      nameRef.current?.focus();
      return;
    }
    onSubmit(values);
  };

  const chosen = safeProjectColor(values.color);
  return (
    <form className={styles.form} onSubmit={submit} noValidate data-testid="project-form">
      <div className={styles.field}>
        <label htmlFor={`${id}-name`} className={styles.label}>
          {t('name_label')}
          <span aria-hidden="true"> *</span>
        </label>
        <input
          id={`${id}-name`}
          ref={nameRef}
          className={styles.input}
          value={values.name}
          required
          autoFocus
          aria-invalid={nameError || undefined}
          aria-describedby={nameError ? `${id}-name-error` : undefined}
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
        {nameError ? (
          <span id={`${id}-name-error`} className={styles.error} role="alert">
            {t('name_required')}
          </span>
        ) : null}
      </div>
      <div className={styles.field}>
        <label htmlFor={`${id}-description`} className={styles.label}>
          {t('description_label')}
        </label>
        <textarea
          id={`${id}-description`}
          className={styles.textarea}
          rows={2}
          value={values.description}
          onChange={(event) => set({ description: event.target.value })}
        />
      </div>
      <button type="button" className={styles.toggle} aria-expanded={appearanceOpen} onClick={() => setAppearanceOpen((open) => !open)}>
        {t('color')} / {t('icon')}
      </button>
      {appearanceOpen ? (
        <div className={styles.appearance}>
          <div className={styles.swatches} role="group" aria-label={t('color')}>
            <button
              type="button"
              className={styles.swatch}
              aria-pressed={!values.color}
              aria-label={t('color_none')}
              title={t('color_none')}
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
                onClick={() => set({ color })}
              />
            ))}
            <label className={styles.custom}>
              <input
                type="color"
                aria-label={t('custom_color')}
                value={chosen ?? DEFAULT_CUSTOM_COLOR}
                onChange={(event) => set({ color: event.target.value })}
              />
              {t('custom_color')}
            </label>
          </div>
          <div className={styles.field}>
            <label htmlFor={`${id}-icon`} className={styles.label}>
              {t('icon')} <span className={styles.meta}>{common('optional')}</span>
            </label>
            <input
              id={`${id}-icon`}
              className={styles.input}
              value={values.icon}
              maxLength={PROJECT_ICON_MAX}
              onChange={(event) => set({ icon: event.target.value })}
            />
          </div>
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
    </form>
  );
}
