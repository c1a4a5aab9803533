import { useEffect, useId, useRef, type FormHTMLAttributes, type ReactNode, type Ref } from 'react';
import { useTranslations } from 'use-intl';
import styles from './Form.module.css';

export function Form({ className, ...rest }: FormHTMLAttributes<HTMLFormElement>) {
  return <form className={[styles.form, className].filter(Boolean).join(' ')} noValidate {...rest} />;
}

export interface FormFieldProps {
  label: ReactNode;
  htmlFor: string;
  required?: boolean;
  optional?: boolean;
  error?: ReactNode;
  /** Makes the error focusable, for a form that gives the focus to the error it reports. */
  errorRef?: Ref<HTMLParagraphElement>;
  hint?: ReactNode;
  children: ReactNode;
}

/** Adds and removes only our own ids in a space-separated id list. */
export function mergeDescribedBy(current: string | null, remove: readonly string[], add: readonly string[]): string {
  const ids = (current ?? '').split(/\s+/).filter((id) => id && !remove.includes(id));
  for (const id of add) if (!ids.includes(id)) ids.push(id);
  return ids.join(' ');
}

export function FormField({ label, htmlFor, required, optional, error, errorRef, hint, children }: FormFieldProps) {
  const t = useTranslations('common');
  const baseId = useId();
  const hintId = `${baseId}-hint`;
  const errorId = `${baseId}-error`;
  const added = useRef<string[]>([]);
  const markedInvalid = useRef(false);
  const hasError = error !== undefined && error !== null && error !== false && error !== '';
  const showHint = !hasError && hint !== undefined && hint !== null && hint !== '';

  // The control learns its state from the field: its description lists the hint or the
  // error, and while the field shows an error the control is marked invalid, so that
  // assistive technology hears both what the field shows in red and why.
  useEffect(() => {
    const control = document.getElementById(htmlFor);
    if (!control) return;
    const next = [...(showHint ? [hintId] : []), ...(hasError ? [errorId] : [])];
    const merged = mergeDescribedBy(control.getAttribute('aria-describedby'), added.current, next);
    if (merged) control.setAttribute('aria-describedby', merged);
    else control.removeAttribute('aria-describedby');
    added.current = next;
    if (hasError) control.setAttribute('aria-invalid', 'true');
    else if (markedInvalid.current) control.removeAttribute('aria-invalid');
    markedInvalid.current = hasError;
  }, [htmlFor, hintId, errorId, showHint, hasError]);

  useEffect(
    () => () => {
      const control = document.getElementById(htmlFor);
      if (!control) return;
      const merged = mergeDescribedBy(control.getAttribute('aria-describedby'), added.current, []);
      if (merged) control.setAttribute('aria-describedby', merged);
      else control.removeAttribute('aria-describedby');
      if (markedInvalid.current) control.removeAttribute('aria-invalid');
      markedInvalid.current = false;
    },
    [htmlFor],
  );

  return (
    <div className={styles.field} data-error={hasError ? '' : undefined}>
      <label htmlFor={htmlFor} className={styles.label}>
        {label}
        {required ? <span aria-hidden="true"> *</span> : null}
        {optional ? <span className={styles.optional}> {t('optional')}</span> : null}
      </label>
      {children}
      {showHint ? (
        <p id={hintId} className={styles.hint}>
          {hint}
        </p>
      ) : null}
      {hasError ? (
        <p id={errorId} ref={errorRef} tabIndex={errorRef ? -1 : undefined} role="alert" className={styles.error}>
          {error}
        </p>
      ) : null}
    </div>
  );
}

/**
 * The error of a field that stands alone (a title edited in place, a text box of a card),
 * in the look of a form field's error; the field names it in `aria-describedby` and sets
 * `aria-invalid` while it shows.
 */
/** The attributes of a field whose standalone error (`FieldError` with `id`) shows when `shown`. */
export function fieldErrorAttributes(id: string, shown: boolean) {
  return { 'aria-invalid': shown || undefined, 'aria-describedby': shown ? id : undefined } as const;
}

export function FieldError({ id, children, className }: { id: string; children: ReactNode; className?: string }) {
  return (
    <p id={id} role="alert" className={[styles.error, className].filter(Boolean).join(' ')}>
      {children}
    </p>
  );
}

export interface FieldRowProps {
  /** What the row holds; a plain caption, since the row's control may be a group, a menu or text. */
  label: ReactNode;
  children: ReactNode;
  /** The caption above the control instead of beside it (a narrow column). */
  stacked?: boolean;
  className?: string;
}

/** A row of a details or settings panel: a quiet caption beside (or above) its control or value. */
export function FieldRow({ label, children, stacked, className }: FieldRowProps) {
  return (
    <div className={[styles.row, stacked ? styles.stacked : '', className].filter(Boolean).join(' ')}>
      <span className={styles.rowLabel}>{label}</span>
      {children}
    </div>
  );
}
