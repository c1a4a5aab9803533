import type { Locale } from './locales';

export type Messages = { [key: string]: string | Messages };

// One chunk per catalogue, loaded only when its locale is needed.
const LOADERS: Record<Locale, () => Promise<{ default: Messages }>> = {
  en: () => import('./messages/en.json'),
  ko: () => import('./messages/ko.json'),
  ja: () => import('./messages/ja.json'),
  zh: () => import('./messages/zh.json'),
  fr: () => import('./messages/fr.json'),
  es: () => import('./messages/es.json'),
  pt: () => import('./messages/pt.json'),
};

export async function loadCatalogue(locale: Locale): Promise<Messages> {
  const module = await LOADERS[locale]();
  return module.default;
}
