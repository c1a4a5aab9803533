import type { ReactNode } from 'react';
import styles from './Caption.module.css';

export interface CaptionProps {
  title: ReactNode;
  description?: ReactNode;
  /** `lg` for the title of a section or card, `sm` for a row's label. */
  size?: 'sm' | 'lg';
  /** Makes the title a heading of this level where a real heading element cannot stand (inside a `summary`). */
  headingLevel?: 2 | 3;
  className?: string;
}

/** A title with a quieter line under it: a settings row, a section summary, a choice. */
export function Caption({ title, description, size = 'sm', headingLevel, className }: CaptionProps) {
  return (
    <span className={[styles.caption, className].filter(Boolean).join(' ')}>
      <span
        className={size === 'lg' ? styles.captionTitleLarge : styles.captionTitle}
        role={headingLevel ? 'heading' : undefined}
        aria-level={headingLevel}
      >
        {title}
      </span>
      {description ? <span className={size === 'lg' ? styles.captionTextLarge : styles.captionText}>{description}</span> : null}
    </span>
  );
}
