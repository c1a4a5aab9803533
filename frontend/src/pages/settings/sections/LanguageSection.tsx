import { useTranslations } from 'use-intl';
import { showToast } from '../../../api/toast';
import { Skeleton, Switch } from '../../../components/Controls';
import { Dropdown } from '../../../components/Dropdown';
import { useGetUserPreferencesQuery, useUpdateUserPreferencesMutation } from '../../../features/analytics';
import { isSupportedLocale, LOCALE_INFO, useLocale } from '../../../i18n';
import { LoadError, SettingsSection, useSettingsAlert } from '../frame';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';
import { usePreferenceSwitch } from './usePreferenceSwitch';

export function LanguageSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const languages = useTranslations('languages');
  const { locale, setLocale } = useLocale();
  const alert = useSettingsAlert();
  const preferences = useGetUserPreferencesQuery();
  const [update] = useUpdateUserPreferencesMutation();
  const autoDetect = usePreferenceSwitch(preferences.data, 'auto_detect_language', t('auto_detect_failed'));
  const current = LOCALE_INFO.find((info) => info.code === locale) ?? LOCALE_INFO[0];
  const failedText = t('language_update_failed');

  const onChoose = async (code: string) => {
    if (!isSupportedLocale(code) || code === locale) return;
    alert.clear();
    const previous = locale;
    await setLocale(code);
    try {
      await update({ preferred_language: code }).unwrap();
      // by key, so that the toast speaks the language just chosen
      showToast({ type: 'success', messageKey: 'saved' });
    } catch {
      await setLocale(previous);
      alert.report(failedText);
    }
  };

  return (
    <SettingsSection id="language" title={t('language_title')} description={t('language_description')} open={open} onToggle={onToggle}>
      <Dropdown
        aria-label={t('language_select_label', { language: current?.nativeName ?? '' })}
        value={locale}
        onChange={(value) => void onChoose(value)}
        items={LOCALE_INFO.map((info) => ({
          value: info.code,
          label: `${info.flag} ${info.nativeName}`,
          description: languages(info.code),
        }))}
      />
      {preferences.isLoading ? (
        <Skeleton height={40} />
      ) : preferences.isError ? (
        <LoadError title={t('preferences_load_failed')} onRetry={() => void preferences.refetch()} />
      ) : (
        <div className={styles.switchBlock}>
          <Switch
            id="auto-detect-language"
            label={t('auto_detect_label')}
            description={t('auto_detect_description')}
            checked={autoDetect.checked}
            busy={autoDetect.saving}
            onChange={autoDetect.toggle}
          />
          <p className={styles.saveStatus} role="status">
            {autoDetect.saving ? t('saving_language') : autoDetect.saved ? common('saved') : ''}
          </p>
        </div>
      )}
    </SettingsSection>
  );
}
