import { AlertTriangle } from 'lucide-react';
import type { ReactNode } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button } from './Button';
import { Caption } from './Caption';
import styles from './States.module.css';

export interface ErrorStateProps {
  title: ReactNode;
  message?: ReactNode;
  onRetry?: () => void;
  retryLabel?: string;
  icon?: ReactNode;
  backHref?: string;
  backLabel?: string;
  /** `inline`: one row in place of a block of a page (a settings block that failed to load). */
  variant?: 'page' | 'inline';
  /**
   * The title's heading level: 2 under the page's own heading (a block that failed), 1 when the
   * state stands in place of the whole page, whose heading it then is.
   */
  level?: 1 | 2;
  'data-testid'?: string;
}

/** A failure in place of a page or block: what went wrong, "Try again" and a way back. */
export function ErrorState({ title, message, onRetry, retryLabel, icon, backHref, backLabel, variant = 'page', level = 2, 'data-testid': testId }: ErrorStateProps) {
  const t = useTranslations('common');
  const back = backLabel ?? t('back');
  if (variant === 'inline') {
    return (
      <div role="alert" className={styles.inline} data-testid={testId}>
        {icon ?? <AlertTriangle size={18} aria-hidden="true" className={styles.inlineIcon} />}
        <Caption className={styles.inlineText} title={title} description={message} />
        {onRetry ? (
          <Button size="sm" onClick={onRetry}>
            {retryLabel ?? t('try_again')}
          </Button>
        ) : null}
      </div>
    );
  }
  const Heading = level === 1 ? 'h1' : 'h2';
  return (
    <div role="alert" className={styles.state} data-testid={testId}>
      <div className={styles.icon}>{icon ?? <AlertTriangle size={40} aria-hidden="true" />}</div>
      <Heading className={styles.title2}>{title}</Heading>
      {message ? <p className={styles.message}>{message}</p> : null}
      {onRetry || backHref ? (
        <div className={styles.actions}>
          {onRetry ? (
            <Button variant="primary" onClick={onRetry}>
              {retryLabel ?? t('try_again')}
            </Button>
          ) : null}
          {backHref ? (
            <Link to={backHref} className={styles.secondaryLink} aria-label={back}>
              {back}
            </Link>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
