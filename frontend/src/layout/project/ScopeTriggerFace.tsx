import { ChevronsUpDown } from 'lucide-react';
import { useScopeLabel } from './useScopeLabel';
import styles from './Scope.module.css';

/** What the scope picker's button shows: the scope's icon and name, or in the narrow sidebar a dot when a project is chosen. */
export function ScopeTriggerFace({ compact }: { compact: boolean }) {
  const { label, Icon, mode } = useScopeLabel();
  return (
    <>
      <Icon size={16} aria-hidden="true" />
      {compact ? (
        mode !== 'all' ? <span className={styles.dot} aria-hidden="true" /> : null
      ) : (
        <>
          <span className={styles.triggerText}>{label}</span>
          <ChevronsUpDown size={14} aria-hidden="true" />
        </>
      )}
    </>
  );
}
