import { Button } from './Button';
import styles from './Pager.module.css';

// The page numbers between a pager's steps: all of up to 7 pages, else the
// first, the last and those around the current one, with "…" for the rest.

export type PagerItem = number | 'gap';

/** The page numbers shown for n pages with page c current; "gap" stands for "…". */
export function pagerItems(totalPages: number, current: number): PagerItem[] {
  const n = Math.max(1, Math.floor(totalPages));
  const c = Math.min(Math.max(1, Math.floor(current)), n);
  if (n <= 7) return Array.from({ length: n }, (_, i) => i + 1);
  if (c <= 4) return [1, 2, 3, 4, 5, 'gap', n];
  if (c >= n - 3) return [1, 'gap', n - 4, n - 3, n - 2, n - 1, n];
  return [1, 'gap', c - 1, c, c + 1, 'gap', n];
}

export interface PageNumbersProps {
  page: number;
  totalPages: number;
  onPageChange: (page: number) => void;
  /** "Go to page {page}". */
  pageButtonLabel: (page: number) => string;
}

export function PageNumbers({ page, totalPages, onPageChange, pageButtonLabel }: PageNumbersProps) {
  return pagerItems(totalPages, page).map((item, index) =>
    item === 'gap' ? (
      <span key={`gap-${index}`} className={styles.gap} aria-hidden="true">
        …
      </span>
    ) : (
      <Button
        key={item}
        size="sm"
        variant={item === page ? 'primary' : 'secondary'}
        className={styles.page}
        aria-current={item === page ? 'page' : undefined}
        aria-label={pageButtonLabel(item)}
        onClick={() => onPageChange(item)}
      >
        {item}
      </Button>
    ),
  );
}
