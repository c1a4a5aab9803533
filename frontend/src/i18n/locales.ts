export const SUPPORTED_LOCALES = ['en', 'ko', 'ja', 'zh', 'fr', 'es', 'pt'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export const DEFAULT_LOCALE: Locale = 'en';

export interface LocaleInfo {
  code: Locale;
  nativeName: string;
  flag: string;
}

export const LOCALE_INFO: readonly LocaleInfo[] = [
  { code: 'en', nativeName: 'English', flag: '🇺🇸' },
  { code: 'ko', nativeName: '한국어', flag: '🇰🇷' },
  { code: 'ja', nativeName: '日本語', flag: '🇯🇵' },
  { code: 'zh', nativeName: '中文', flag: '🇨🇳' },
  { code: 'fr', nativeName: 'Français', flag: '🇫🇷' },
  { code: 'es', nativeName: 'Español', flag: '🇪🇸' },
  { code: 'pt', nativeName: 'Português', flag: '🇧🇷' },
];

export function isSupportedLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

/** The part of a browser language before the first "-", when supported. */
export function browserLocale(language: string | null | undefined): Locale | null {
  const base = String(language ?? '').split('-')[0]?.toLowerCase();
  return isSupportedLocale(base) ? base : null;
}

/** Stored locale when supported, else the browser language, else English. */
export function pickInitialLocale(stored: string | null, language: string | null | undefined): Locale {
  if (isSupportedLocale(stored)) return stored;
  return browserLocale(language) ?? DEFAULT_LOCALE;
}

/** Titles of the not-found page; fixed per locale, not taken from the catalogues. */
export const NOT_FOUND_TITLES: Record<Locale, string> = {
  en: 'Page not found',
  ko: '페이지를 찾을 수 없습니다',
  ja: 'ページが見つかりません',
  zh: '找不到页面',
  fr: 'Page introuvable',
  es: 'Página no encontrada',
  pt: 'Página não encontrada',
};
