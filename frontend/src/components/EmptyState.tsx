import type { ReactNode } from 'react';
import { Link } from 'react-router';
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
  /** The level of its title: 3 inside a section, 2 where it stands right under the page's title. */
  headingLevel?: 2 | 3;
  'data-testid'?: string;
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

/** What a list or page shows while it has nothing: a title, a line of help and what to do next. */
export function EmptyState({ icon, title, description, primaryAction, secondaryAction, framed, headingLevel = 3, 'data-testid': testId }: EmptyStateProps) {
  const Heading = headingLevel === 2 ? 'h2' : 'h3';
  return (
    <div className={[styles.state, framed ? styles.framed : ''].filter(Boolean).join(' ')} data-testid={testId}>
      {icon ? <div className={styles.icon}>{icon}</div> : null}
      <Heading className={styles.title3}>{title}</Heading>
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
