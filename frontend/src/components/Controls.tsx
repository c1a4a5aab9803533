import { AlertTriangle, CheckCircle2, Eye, EyeOff, Info, XCircle } from 'lucide-react';
import { forwardRef, useState, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import styles from './Controls.module.css';

// Small controls shared by the forms and the settings page: text and secret inputs, a
// switch, a progress bar, loading placeholders and notices.

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  inputSize?: 'md' | 'lg';
}

// A text field given `readOnly` (it takes no input while its form is saved, or while a
// generation writes in its place) says so with `aria-readonly` and takes the read-only look
// of `styles/field.module.css`.

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { inputSize = 'md', className, type = 'text', ...rest },
  ref,
) {
  return (
    <input
      ref={ref}
      type={type}
      className={[styles.input, inputSize === 'lg' ? styles.large : '', className].filter(Boolean).join(' ')}
      aria-readonly={rest.readOnly || undefined}
      {...rest}
    />
  );
});

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  /** `mono` for markdown and other text that is written in marks. */
  font?: 'body' | 'mono';
}

/** A text area with the text input's edge and focus ring; it grows by hand (vertically). */
export const TextArea = forwardRef<HTMLTextAreaElement, TextAreaProps>(function TextArea({ font = 'body', className, ...rest }, ref) {
  return (
    <textarea
      ref={ref}
      className={[styles.input, styles.textarea, font === 'mono' ? styles.mono : '', className].filter(Boolean).join(' ')}
      aria-readonly={rest.readOnly || undefined}
      {...rest}
    />
  );
});

/**
 * The browser's own select with the text input's edge and focus ring, for a
 * short list inside a dense row (a table of settings) where the menu of
 * `Dropdown` would be too much.
 */
export const NativeSelect = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function NativeSelect({ className, ...rest }, ref) {
  return <select ref={ref} className={[styles.input, styles.select, className].filter(Boolean).join(' ')} {...rest} />;
});

export interface SecretInputProps extends Omit<TextInputProps, 'type'> {
  showLabel: string;
  hideLabel: string;
}

/** A password field with a button that shows or hides what was typed (its pressed state is announced). */
export const SecretInput = forwardRef<HTMLInputElement, SecretInputProps>(function SecretInput(
  { showLabel, hideLabel, ...rest },
  ref,
) {
  const [shown, setShown] = useState(false);
  return (
    <div className={styles.secret}>
      <TextInput ref={ref} type={shown ? 'text' : 'password'} spellCheck={false} autoCapitalize="off" {...rest} />
      <button
        type="button"
        className={styles.reveal}
        aria-label={shown ? hideLabel : showLabel}
        aria-pressed={shown}
        onClick={() => setShown((value) => !value)}
      >
        {shown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
      </button>
    </div>
  );
});

export interface SwitchProps {
  id: string;
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  busy?: boolean;
  onChange: (checked: boolean) => void;
}

export function Switch({ id, label, description, checked, disabled, busy, onChange }: SwitchProps) {
  const descriptionId = description ? `${id}-description` : undefined;
  return (
    <div className={styles.switchRow}>
      <div className={styles.switchText}>
        <label htmlFor={id} className={styles.switchLabel}>
          {label}
        </label>
        {description ? (
          <span id={descriptionId} className={styles.switchDescription}>
            {description}
          </span>
        ) : null}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-describedby={descriptionId}
        aria-busy={busy || undefined}
        disabled={disabled}
        className={styles.switch}
        onClick={() => onChange(!checked)}
      />
    </div>
  );
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const clamped = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={clamped} className={styles.progress}>
      <div className={styles.progressFill} style={{ width: `${clamped}%` }} />
    </div>
  );
}

export function Skeleton({ width = '100%', height = 16 }: { width?: number | string; height?: number | string }) {
  return <span aria-hidden="true" className={styles.skeleton} style={{ width, height }} data-testid="skeleton" />;
}

export type NoticeTone = 'info' | 'warn' | 'success' | 'error';

const NOTICE_ICONS: Record<NoticeTone, ReactNode> = {
  info: <Info size={16} aria-hidden="true" />,
  warn: <AlertTriangle size={16} aria-hidden="true" />,
  success: <CheckCircle2 size={16} aria-hidden="true" />,
  error: <XCircle size={16} aria-hidden="true" />,
};

export interface NoticeProps {
  tone?: NoticeTone;
  title?: ReactNode;
  children?: ReactNode;
  role?: 'alert' | 'status';
  id?: string;
  'data-testid'?: string;
}

export function Notice({ tone = 'info', title, children, role, id, 'data-testid': testId }: NoticeProps) {
  return (
    <div className={[styles.notice, styles[`tone_${tone}`]].join(' ')} role={role} id={id} data-testid={testId}>
      {NOTICE_ICONS[tone]}
      <div className={styles.noticeBody}>
        {title ? <span className={styles.noticeTitle}>{title}</span> : null}
        {children}
      </div>
    </div>
  );
}
