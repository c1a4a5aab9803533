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
  primaryAction: StateAction;
  secondaryAction?: StateAction;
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

export function EmptyState({ icon, title, description, primaryAction, secondaryAction }: EmptyStateProps) {
  return (
    <div className={styles.state}>
      {icon ? <div className={styles.icon}>{icon}</div> : null}
      <h3 className={styles.title3}>{title}</h3>
      {description ? <p className={styles.message}>{description}</p> : null}
      <div className={styles.actions}>
        <ActionControl action={primaryAction} primary />
        {secondaryAction ? <ActionControl action={secondaryAction} primary={false} /> : null}
      </div>
    </div>
  );
}
