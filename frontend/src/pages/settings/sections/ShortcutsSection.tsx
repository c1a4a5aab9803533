import { useTranslations } from 'use-intl';
import { ShortcutTable } from '../../../layout';
import { SettingsSection } from '../frame';
import type { SectionToggle } from './AccountSection';

export function ShortcutsSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('topbar');
  return (
    <SettingsSection
      id="keyboard-shortcuts"
      title={t('shortcuts_title')}
      description={t('shortcuts_description')}
      open={open}
      onToggle={onToggle}
    >
      <ShortcutTable />
    </SettingsSection>
  );
}
