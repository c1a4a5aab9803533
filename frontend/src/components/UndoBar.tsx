import type { ReactNode } from 'react';
import { restingPlace, type FocusTarget } from '../lib/focus';
import { Button } from './Button';
import styles from './UndoBar.module.css';
import { useFocusReturn } from './useFocusReturn';

export interface UndoBarProps {
  /** What was just done ("Deleted …"); nothing is shown while null. */
  message: ReactNode | null;
  undoLabel: string;
  onUndo: () => void;
  /** The undo waits (say, while the form it belongs to is being saved). */
  disabled?: boolean;
  /** Classes of the bar while it shows (its margins in the page). */
  className?: string;
  /**
   * What the undo brings back (the item, else its list): the "Undo" button goes away with the
   * bar, and its focus goes there, where one more Space or Enter changes nothing.
   */
  restored?: FocusTarget;
  'data-testid'?: string;
}

/**
 * The dark bar that offers to undo what was just done, for as long as the page
 * holds it back. Its live region stays in the page, so the message is read out
 * when it appears.
 */
export function UndoBar({ message, undoLabel, onUndo, disabled, className, restored, 'data-testid': testId }: UndoBarProps) {
  const shown = message !== null && message !== undefined && message !== false;
  const returnFocus = useFocusReturn();
  const undo = () => {
    onUndo();
    if (restored) returnFocus(() => restingPlace(restored()));
  };
  return (
    <div role="status" className={shown ? [styles.bar, className].filter(Boolean).join(' ') : undefined} data-testid={testId}>
      {shown ? (
        <>
          <span>{message}</span>
          <Button size="sm" variant="ghost" className={styles.undo} onClick={undo} disabled={disabled}>
            {undoLabel}
          </Button>
        </>
      ) : null}
    </div>
  );
}
