import { ChevronsUpDown } from 'lucide-react';
import { useScopeLabel } from './useScopeLabel';
import styles from './Scope.module.css';

/**
 * What the scope picker's button shows: the scope's name on one line, or in the
 * narrow sidebar the scope's icon with a dot when a project is chosen. The name
 * takes the whole width the sidebar gives it, so that "All projects" fits in
 * every language; a long project name is cut and shown whole as a tooltip.
 */
export function ScopeTriggerFace({ compact }: { compact: boolean }) {
  const { label, Icon, mode } = useScopeLabel();
  if (compact) {
    return (
      <>
        <Icon size={16} aria-hidden="true" />
        {mode !== 'all' ? <span className={styles.dot} aria-hidden="true" /> : null}
      </>
    );
  }
  return (
    <>
      <span className={styles.triggerText} title={label}>
        {label}
      </span>
      <ChevronsUpDown size={14} aria-hidden="true" />
    </>
  );
}
