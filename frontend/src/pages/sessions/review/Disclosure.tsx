import { forwardRef, useId, type ReactNode } from 'react';
import { Badge } from '../../../components';
import styles from './review.module.css';

export interface DisclosureProps {
  title: string;
  hint?: string;
  tag?: string;
  count?: number;
  open: boolean;
  onToggle: (open: boolean) => void;
  /** A control beside the title, outside the toggle. */
  action?: ReactNode;
  children: ReactNode;
  'data-testid'?: string;
}

/** One support section of the review: a titled toggle and its body. */
export const Disclosure = forwardRef<HTMLElement, DisclosureProps>(function Disclosure(
  { title, hint, tag, count, open, onToggle, action, children, 'data-testid': testId },
  ref,
) {
  const bodyId = useId();
  const hintId = useId();
  return (
    <section ref={ref} className={styles.disclosure} data-testid={testId} data-open={open}>
      <div className={styles.disclosureHead}>
        <button
          type="button"
          className={styles.disclosureToggle}
          aria-expanded={open}
          aria-controls={bodyId}
          aria-describedby={hint ? hintId : undefined}
          onClick={() => onToggle(!open)}
        >
          <span className={styles.chevron} aria-hidden="true">
            {open ? '▾' : '▸'}
          </span>
          <span className={styles.disclosureTitle}>{title}</span>
          {count !== undefined ? <span className={styles.count}>{count}</span> : null}
          {tag ? <Badge tone="muted">{tag}</Badge> : null}
        </button>
        {action ? <div className={styles.disclosureAction}>{action}</div> : null}
      </div>
      {hint ? (
        <p id={hintId} className={styles.hint}>
          {hint}
        </p>
      ) : null}
      {open ? (
        <div id={bodyId} className={styles.disclosureBody}>
          {children}
        </div>
      ) : null}
    </section>
  );
});
