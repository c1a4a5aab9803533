import type { PageCatalogueLoaders } from './PageMessages';

/** The settings page's messages, one chunk per language, loaded with that page. */
export const SETTINGS_CATALOGUES: PageCatalogueLoaders = {
  en: () => import('./messages/settings/en.json'),
  ko: () => import('./messages/settings/ko.json'),
  ja: () => import('./messages/settings/ja.json'),
  zh: () => import('./messages/settings/zh.json'),
  fr: () => import('./messages/settings/fr.json'),
  es: () => import('./messages/settings/es.json'),
  pt: () => import('./messages/settings/pt.json'),
};
