import { lazy, Suspense } from 'react';
import { useTranslations } from 'use-intl';
import { ScopeTriggerFace } from './ScopeTriggerFace';
import { useScopeLabel } from './useScopeLabel';
import styles from './Scope.module.css';

// The scope picker's popover and its primitive load after the frame has shown;
// until then its button stands in its place, looking the same.
const Popover = lazy(async () => ({ default: (await import('./ScopeSwitcherPopover')).ScopeSwitcherPopover }));

export function ScopeSwitcher({ compact = false }: { compact?: boolean }) {
  const t = useTranslations('projects');
  const { label } = useScopeLabel();
  const triggerLabel = compact ? t('scope_label', { label }) : undefined;
  const fallback = (
    <button type="button" className={compact ? styles.compactTrigger : styles.trigger} aria-label={triggerLabel} title={triggerLabel}>
      <ScopeTriggerFace compact={compact} />
    </button>
  );
  return (
    <Suspense fallback={fallback}>
      <Popover compact={compact} />
    </Suspense>
  );
}
