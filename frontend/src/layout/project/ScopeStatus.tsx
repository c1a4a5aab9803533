import { useTranslations } from 'use-intl';
import { DEFAULT_SCOPE } from './scope';
import { useProject } from './ProjectProvider';
import { useScopeLabel } from './useScopeLabel';
import styles from './Scope.module.css';

/** Chip under a page header that names a narrowed scope and offers to show everything. */
export function ScopeStatus() {
  const t = useTranslations('projects');
  const { setScope } = useProject();
  const { label, Icon, mode } = useScopeLabel();
  if (mode === 'all') return null;
  return (
    <div className={styles.status} role="status">
      <Icon size={14} aria-hidden="true" />
      <span>{t('scoped_to', { label })}</span>
      <button type="button" className={styles.showAll} onClick={() => setScope(DEFAULT_SCOPE)}>
        {t('show_all')}
      </button>
    </div>
  );
}
