import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import { HEADINGS } from '../lib/focus';
import { Button } from './Button';
import styles from './States.module.css';

export interface StateAction {
  label: ReactNode;
  href?: string;
  onClick?: () => void;
}

export interface EmptyStateProps {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  primaryAction?: StateAction;
  secondaryAction?: StateAction;
  /** A dashed frame around the state: for an empty list inside a page that has more on it. */
  framed?: boolean;
  'data-testid'?: string;
}

/**
 * The level of a title that follows the page's outline at `element`: one below the heading
 * before it, so that no level is skipped (2 right under the page's title, 3 in a section or
 * after one).
 */
export function levelAfter(element: Element): 2 | 3 {
  let before = 0;
  for (const heading of element.ownerDocument.querySelectorAll(HEADINGS)) {
    if (heading === element || !(heading.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING)) break;
    before = Number(heading.getAttribute('aria-level')) || Number(heading.tagName.slice(1)) || before;
  }
  return before <= 1 ? 2 : 3;
}

function ActionControl({ action, primary }: { action: StateAction; primary: boolean }) {
  if (action.href) {
    return (
      <Link to={action.href} className={primary ? styles.primaryLink : styles.secondaryLink}>
        {action.label}
      </Link>
    );
  }
  return (
    <Button variant={primary ? 'primary' : 'secondary'} onClick={action.onClick}>
      {action.label}
    </Button>
  );
}

/**
 * What a list or page shows while it has nothing: a title, a line of help and what to do next.
 * The title is a heading one level below the heading before it on the page, so that wherever
 * the state stands (right under the page's title, in a section) the outline skips no level.
 */
export function EmptyState({ icon, title, description, primaryAction, secondaryAction, framed, 'data-testid': testId }: EmptyStateProps) {
  const titleRef = useRef<HTMLDivElement>(null);
  // The level is read from the page before the first paint and again after every render (the
  // headings before it may change while it stays). It is an attribute of one element: a title
  // drawn anew at another level would be a node replaced under a focus given to it.
  const [level, setLevel] = useState<2 | 3>(3);
  useLayoutEffect(() => {
    if (titleRef.current) setLevel(levelAfter(titleRef.current));
  });
  return (
    <div className={[styles.state, framed ? styles.framed : ''].filter(Boolean).join(' ')} data-testid={testId}>
      {icon ? <div className={styles.icon}>{icon}</div> : null}
      <div ref={titleRef} role="heading" aria-level={level} className={styles.title3}>
        {title}
      </div>
      {description ? <p className={styles.message}>{description}</p> : null}
      {primaryAction || secondaryAction ? (
        <div className={styles.actions}>
          {primaryAction ? <ActionControl action={primaryAction} primary /> : null}
          {secondaryAction ? <ActionControl action={secondaryAction} primary={false} /> : null}
        </div>
      ) : null}
    </div>
  );
}
