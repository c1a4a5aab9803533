import type { ReactNode } from 'react';
import styles from './SectionHeader.module.css';

export interface SectionHeaderProps {
  title: ReactNode;
  /** The heading level; 2 unless told. */
  level?: 2 | 3;
  /** The heading's id, for `aria-labelledby` on the section. */
  id?: string;
  /** Beside the title, quieter: a count or a short status. */
  count?: ReactNode;
  /** On the right: links and buttons for the section. */
  actions?: ReactNode;
  /** Before the title: an icon. */
  icon?: ReactNode;
  /** `lg` for the sections of a page, `md` for groups inside one. */
  size?: 'md' | 'lg';
}

/** The header of a section: its heading, a count and the section's actions. */
export function SectionHeader({ title, level = 2, id, count, actions, icon, size = 'lg' }: SectionHeaderProps) {
  const Heading = level === 2 ? 'h2' : 'h3';
  return (
    <div className={styles.sectionHeader}>
      <Heading id={id} className={[styles.sectionTitle, styles[`section_${size}`]].join(' ')}>
        {icon}
        {title}
      </Heading>
      {count !== undefined && count !== null ? <span className={styles.sectionCount}>{count}</span> : null}
      {actions ? <div className={styles.sectionActions}>{actions}</div> : null}
    </div>
  );
}
