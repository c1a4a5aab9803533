import { ChevronLeft, ChevronRight } from 'lucide-react';
import styles from './LibraryListFooter.module.css';

// The footer of a paged list: an optional hint and, with more than one page,
// "Page {page} of {totalPages}", previous and next buttons and page numbers.

export type FooterItem = number | 'gap';

/** The page numbers shown for n pages with page c current; "gap" stands for "…". */
export function footerPages(totalPages: number, current: number): FooterItem[] {
  const n = Math.max(1, Math.floor(totalPages));
  const c = Math.min(Math.max(1, Math.floor(current)), n);
  if (n <= 7) return Array.from({ length: n }, (_, i) => i + 1);
  if (c <= 4) return [1, 2, 3, 4, 5, 'gap', n];
  if (c >= n - 3) return [1, 'gap', n - 4, n - 3, n - 2, n - 1, n];
  return [1, 'gap', c - 1, c, c + 1, 'gap', n];
}

export interface LibraryListFooterProps {
  hint?: string;
  page: number;
  totalPages: number;
  previousLabel: string;
  nextLabel: string;
  /** "Page {page} of {totalPages}". */
  pageIndicator: string;
  pageButtonLabel: (page: number) => string;
  onPageChange: (page: number) => void;
}

export function LibraryListFooter({
  hint,
  page,
  totalPages,
  previousLabel,
  nextLabel,
  pageIndicator,
  pageButtonLabel,
  onPageChange,
}: LibraryListFooterProps) {
  const paged = totalPages > 1;
  if (!hint && !paged) return null;
  return (
    <div className={styles.footer} data-testid="list-footer">
      {hint ? <p className={styles.hint}>{hint}</p> : null}
      {paged ? (
        <nav className={styles.pager} aria-label={pageIndicator}>
          <span className={styles.indicator}>{pageIndicator}</span>
          <button
            type="button"
            className={styles.step}
            disabled={page <= 1}
            aria-label={previousLabel}
            onClick={() => onPageChange(page - 1)}
          >
            <ChevronLeft size={16} aria-hidden="true" />
          </button>
          {footerPages(totalPages, page).map((item, index) =>
            item === 'gap' ? (
              <span key={`gap-${index}`} className={styles.gap} aria-hidden="true">
                …
              </span>
            ) : (
              <button
                key={item}
                type="button"
                className={styles.pageButton}
                disabled={item === page}
                aria-current={item === page ? 'page' : undefined}
                aria-label={pageButtonLabel(item)}
                onClick={() => onPageChange(item)}
              >
                {item}
              </button>
            ),
          )}
          <button
            type="button"
            className={styles.step}
            disabled={page >= totalPages}
            aria-label={nextLabel}
            onClick={() => onPageChange(page + 1)}
          >
            <ChevronRight size={16} aria-hidden="true" />
          </button>
        </nav>
      ) : null}
    </div>
  );
}
