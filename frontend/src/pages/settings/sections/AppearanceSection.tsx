import { Monitor, Moon, Sun } from 'lucide-react';
import { useRef, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { isCompositionKey, radioKeyTarget } from '../../../lib/keys';
import { useTheme, type Theme } from '../../../i18n';
import { SettingsSection } from '../frame';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';

const THEMES: readonly { value: Theme; key: string; icon: typeof Sun }[] = [
  { value: 'light', key: 'theme_light', icon: Sun },
  { value: 'dark', key: 'theme_dark', icon: Moon },
  { value: 'system', key: 'theme_system', icon: Monitor },
];

export function AppearanceSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const { theme, setTheme } = useTheme();
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const index = Math.max(0, THEMES.findIndex((option) => option.value === theme));

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, at: number) => {
    if (isCompositionKey(event)) return;
    const target = radioKeyTarget(event.key, at, THEMES.length);
    if (target === null) return;
    event.preventDefault();
    const option = THEMES[target];
    if (!option) return;
    setTheme(option.value);
    refs.current[target]?.focus();
  };

  return (
    <SettingsSection
      id="appearance"
      title={t('appearance_title')}
      description={t('appearance_description')}
      open={open}
      onToggle={onToggle}
    >
      <p className={styles.fieldLabel} id="theme-label">
        {t('theme_label')}
      </p>
      <div role="radiogroup" aria-label={t('theme_selection')} className={styles.segmented}>
        <span
          className={styles.segmentIndicator}
          aria-hidden="true"
          style={{ transform: `translateX(${index * 100}%)`, width: `${100 / THEMES.length}%` }}
        />
        {THEMES.map((option, at) => {
          const Icon = option.icon;
          const checked = option.value === theme;
          return (
            <button
              key={option.value}
              ref={(element) => {
                refs.current[at] = element;
              }}
              type="button"
              role="radio"
              aria-checked={checked}
              tabIndex={checked ? 0 : -1}
              className={styles.segmentOption}
              data-checked={checked}
              onClick={() => setTheme(option.value)}
              onKeyDown={(event) => onKeyDown(event, at)}
            >
              <Icon size={16} aria-hidden="true" /> {t(option.key)}
            </button>
          );
        })}
      </div>
    </SettingsSection>
  );
}
