import type { ReactNode } from 'react';
import { Button } from './Button';
import styles from './UndoBar.module.css';

export interface UndoBarProps {
  /** What was just done ("Deleted …"); nothing is shown while null. */
  message: ReactNode | null;
  undoLabel: string;
  onUndo: () => void;
  /** The undo waits (say, while the form it belongs to is being saved). */
  disabled?: boolean;
  /** Classes of the bar while it shows (its margins in the page). */
  className?: string;
  'data-testid'?: string;
}

/**
 * The dark bar that offers to undo what was just done, for as long as the page
 * holds it back. Its live region stays in the page, so the message is read out
 * when it appears.
 */
export function UndoBar({ message, undoLabel, onUndo, disabled, className, 'data-testid': testId }: UndoBarProps) {
  const shown = message !== null && message !== undefined && message !== false;
  return (
    <div role="status" className={shown ? [styles.bar, className].filter(Boolean).join(' ') : undefined} data-testid={testId}>
      {shown ? (
        <>
          <span>{message}</span>
          <Button size="sm" variant="ghost" className={styles.undo} onClick={onUndo} disabled={disabled}>
            {undoLabel}
          </Button>
        </>
      ) : null}
    </div>
  );
}
