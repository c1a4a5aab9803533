import type { ReactNode } from 'react';
import styles from './DetailHeader.module.css';

export interface DetailHeaderProps {
  /** The item's title: the page's heading. */
  title: ReactNode;
  /** Shown in place of the visible title (an input while the title is edited); the heading stays for screen readers. */
  titleEditor?: ReactNode;
  /** Beside the title: a small action such as "Edit". */
  titleAction?: ReactNode;
  /** Before the title block: the item's icon. */
  icon?: ReactNode;
  /** Under the title: tags, badges, a description. */
  meta?: ReactNode;
  /** On the right, wrapping under the title when the page is narrow. */
  actions?: ReactNode;
  /** Rows under the title row, inside the header (a toolbar). */
  children?: ReactNode;
  'data-testid'?: string;
}

/**
 * The header of a detail page (a note, a source, an insight, a template): one
 * heading in the serif face, with its icon, meta line and actions. The
 * breadcrumb stands above it, from the page.
 */
export function DetailHeader({ title, titleEditor, titleAction, icon, meta, actions, children, 'data-testid': testId }: DetailHeaderProps) {
  return (
    <header className={styles.detailHeader} data-testid={testId}>
      <div className={styles.detailRow}>
        {icon}
        <div className={styles.detailMain}>
          {titleEditor ? (
            <>
              <h1 className="sr-only">{title}</h1>
              {titleEditor}
            </>
          ) : (
            <div className={styles.detailTitleRow}>
              <h1 className={styles.detailTitle}>{title}</h1>
              {titleAction}
            </div>
          )}
          {meta}
        </div>
        {actions ? <div className={styles.detailActions}>{actions}</div> : null}
      </div>
      {children}
    </header>
  );
}
