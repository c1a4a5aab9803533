import { ChevronLeft, ChevronRight } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from './Button';
import styles from './Pager.module.css';

// The pager under a paged list: an optional hint and, with more than one page,
// "Page {page} of {totalPages}" (read out when it changes), the previous and
// next buttons and, between them, the page numbers when the page shows them
// (`PageNumbers`, a module of its own for the pages that do).

export interface PagerProps {
  hint?: string;
  page: number;
  totalPages: number;
  onPageChange: (page: number) => void;
  /** "Page {page} of {totalPages}". */
  pageIndicator: string;
  /** The navigation's accessible name; the indicator when left out. */
  label?: string;
  /** What the previous and next buttons say. */
  previousLabel: string;
  nextLabel: string;
  /**
   * `icon`: chevrons named by the labels; `text`: the labels written on the buttons, which are
   * then their names too (a name that differs from what a button shows fails a person who
   * speaks to the page, and a step to a page that does not exist would name page 0).
   */
  steps?: 'icon' | 'text';
  /** What sits between the steps: the page numbers. */
  children?: ReactNode;
}

export function Pager({
  hint,
  page,
  totalPages,
  onPageChange,
  pageIndicator,
  label,
  previousLabel,
  nextLabel,
  steps = 'icon',
  children,
}: PagerProps) {
  const paged = totalPages > 1;
  if (!hint && !paged) return null;
  const step = (to: number, text: string, icon: ReactNode, testId: string) => (
    <Button
      size="sm"
      className={styles.page}
      disabled={to < 1 || to > totalPages}
      aria-label={steps === 'icon' ? text : undefined}
      onClick={() => onPageChange(to)}
      data-testid={testId}
    >
      {steps === 'icon' ? icon : text}
    </Button>
  );
  return (
    <div className={styles.footer} data-testid="list-footer">
      {hint ? <p className={styles.hint}>{hint}</p> : null}
      {paged ? (
        <nav className={styles.pager} aria-label={label ?? pageIndicator}>
          <span className={styles.indicator} aria-live="polite" data-testid="page-status">
            {pageIndicator}
          </span>
          {step(page - 1, previousLabel, <ChevronLeft size={16} aria-hidden="true" />, 'page-previous')}
          {children}
          {step(page + 1, nextLabel, <ChevronRight size={16} aria-hidden="true" />, 'page-next')}
        </nav>
      ) : null}
    </div>
  );
}
