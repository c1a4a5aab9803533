import type { Locale } from '../../i18n/locales';

// The languages of the onboarding start page, in the page's own order (which differs
// from the order of the settings page's drop-down).

export interface OnboardingLanguage {
  code: Locale;
  englishName: string;
  nativeName: string;
  flag: string;
}

export const ONBOARDING_LANGUAGES: readonly OnboardingLanguage[] = [
  { code: 'en', englishName: 'English', nativeName: 'English', flag: '🇺🇸' },
  { code: 'ko', englishName: 'Korean', nativeName: '한국어', flag: '🇰🇷' },
  { code: 'zh', englishName: 'Chinese', nativeName: '中文', flag: '🇨🇳' },
  { code: 'ja', englishName: 'Japanese', nativeName: '日本語', flag: '🇯🇵' },
  { code: 'fr', englishName: 'French', nativeName: 'Français', flag: '🇫🇷' },
  { code: 'es', englishName: 'Spanish', nativeName: 'Español', flag: '🇪🇸' },
  { code: 'pt', englishName: 'Portuguese', nativeName: 'Português', flag: '🇧🇷' },
];

/** The browser language's part before "-", when the list holds it; else English. */
export function detectOnboardingLanguage(browserLanguage: string | null | undefined): Locale {
  const base = String(browserLanguage ?? '').split('-')[0]?.toLowerCase();
  return ONBOARDING_LANGUAGES.find((language) => language.code === base)?.code ?? 'en';
}
