import type { PageCatalogueLoaders } from './PageMessages';

/** The onboarding pages' messages, one chunk per language, loaded with those pages. */
export const ONBOARDING_CATALOGUES: PageCatalogueLoaders = {
  en: () => import('./messages/onboarding/en.json'),
  ko: () => import('./messages/onboarding/ko.json'),
  ja: () => import('./messages/onboarding/ja.json'),
  zh: () => import('./messages/onboarding/zh.json'),
  fr: () => import('./messages/onboarding/fr.json'),
  es: () => import('./messages/onboarding/es.json'),
  pt: () => import('./messages/onboarding/pt.json'),
};
