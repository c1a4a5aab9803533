import { ChevronDown } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { MenuButton } from '../../components/MenuButton';
import { NOTE_LANGUAGES } from './languages';

export function LanguageMenu({ value, onChange, disabled }: { value: string; onChange: (code: string) => void; disabled?: boolean }) {
  const t = useTranslations('notes');
  const names = useTranslations('languages');
  const current = NOTE_LANGUAGES.find((language) => language.code === value);
  const shown = current ? `${current.flag} ${names(current.code)}` : `✨ ${t('auto_detect')}`;
  return (
    <MenuButton
      label={t('language_label')}
      shownValue={shown}
      align="start"
      disabled={disabled}
      data-testid="language-menu"
      items={[
        { key: 'auto', label: `✨ ${t('auto_detect')}`, checked: value === 'auto', onSelect: () => onChange('auto') },
        ...NOTE_LANGUAGES.map((language) => ({
          key: language.code,
          label: `${language.flag} ${names(language.code)}`,
          checked: value === language.code,
          onSelect: () => onChange(language.code),
        })),
      ]}
    >
      <span>{shown}</span>
      <ChevronDown size={14} aria-hidden="true" />
    </MenuButton>
  );
}
