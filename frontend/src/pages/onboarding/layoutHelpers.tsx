import type { CSSProperties, ReactNode } from 'react';
import styles from './onboarding.module.css';

// Layout helpers of the onboarding pages.

type SpaceStep = '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9';

export interface GridProps {
  gap?: SpaceStep;
  /** Column counts for base, tablet (1024px) and desktop (1280px) widths. */
  columns?: { base?: number; tablet?: number; desktop?: number };
  /** A grid template instead of column counts. */
  template?: string;
  /** Fill automatically with columns at least this wide (px). */
  minColumnWidth?: number;
  children: ReactNode;
  as?: 'div' | 'ol' | 'ul';
  className?: string;
}

export function Grid({ gap = '4', columns, template, minColumnWidth, children, as: Tag = 'div', className }: GridProps) {
  const style = {
    '--grid-gap': `var(--s-${gap})`,
    '--grid-base': template ?? (minColumnWidth !== undefined || !columns ? `repeat(auto-fill, minmax(${minColumnWidth ?? 280}px, 1fr))` : `repeat(${columns.base ?? 1}, minmax(0, 1fr))`),
    '--grid-tablet': template ?? (columns?.tablet ? `repeat(${columns.tablet}, minmax(0, 1fr))` : 'var(--grid-base)'),
    '--grid-desktop': template ?? (columns?.desktop ? `repeat(${columns.desktop}, minmax(0, 1fr))` : 'var(--grid-tablet)'),
  } as CSSProperties;
  return (
    <Tag className={[styles.grid, className].filter(Boolean).join(' ')} style={style}>
      {children}
    </Tag>
  );
}

export interface SectionProps {
  title?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  spacing?: 'default' | 'compact' | 'loose';
  children?: ReactNode;
  id?: string;
  labelledBy?: string;
}

export function Section({ title, description, actions, spacing = 'default', children, id }: SectionProps) {
  const headingId = id ? `${id}-heading` : undefined;
  return (
    <section className={[styles.section, styles[`spacing_${spacing}`]].join(' ')} aria-labelledby={title ? headingId : undefined}>
      {title || description || actions ? (
        <div className={styles.sectionHead}>
          <div>
            {title ? (
              <h2 id={headingId} className={styles.sectionTitle}>
                {title}
              </h2>
            ) : null}
            {description ? <p className={styles.sectionDescription}>{description}</p> : null}
          </div>
          {actions ? <div className={styles.sectionActions}>{actions}</div> : null}
        </div>
      ) : null}
      {children}
    </section>
  );
}
