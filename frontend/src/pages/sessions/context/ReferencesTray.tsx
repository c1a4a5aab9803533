import { ChevronDown, ChevronUp } from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../../components';
import { useMediaQuery } from '../../../lib/useMediaQuery';
import styles from './ContextPanel.module.css';

/** Windows up to this width put the side column in a tray under the conversation. */
export const TRAY_QUERY = '(max-width: 1024px)';

export interface ReferencesTrayProps {
  /** Cards other than the session itself and settled conflicts. */
  count: number;
  /** The context panel, the session topics and the session map. */
  children: ReactNode;
}

/**
 * The side column of the active conversation: beside it on wide windows, in a
 * tray under it (closed at first) up to 1024 px.
 */
export function ReferencesTray({ count, children }: ReferencesTrayProps) {
  const t = useTranslations('session_context');
  const narrow = useMediaQuery(TRAY_QUERY);
  const [open, setOpen] = useState(false);
  const bodyId = useId();
  if (!narrow) {
    return (
      <div className={styles.column} data-testid="session-side-column">
        {children}
      </div>
    );
  }
  const label = t('references');
  return (
    <div className={styles.tray} data-testid="session-references-tray">
      <Button
        variant="secondary"
        size="sm"
        aria-expanded={open}
        aria-controls={bodyId}
        aria-label={`${label} (${count})`}
        title={`${t(open ? 'hide' : 'show')} ${label}`}
        onClick={() => setOpen((value) => !value)}
      >
        {t('references_count', { count })}
        {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
      </Button>
      <div id={bodyId} hidden={!open} className={styles.trayBody}>
        {children}
      </div>
    </div>
  );
}
