export { LocaleProvider, useLocale } from './LocaleProvider';
export { ThemeProvider, useTheme, type Theme, type ResolvedTheme } from './ThemeProvider';
export * from './locales';
export { useTranslations } from 'use-intl';
