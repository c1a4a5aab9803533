import type { PageCatalogueLoaders } from './PageMessages';

/** The ended session review's messages, one chunk per language, loaded with the review. */
export const SESSION_REVIEW_CATALOGUES: PageCatalogueLoaders = {
  en: () => import('./messages/session-review/en.json'),
  ko: () => import('./messages/session-review/ko.json'),
  ja: () => import('./messages/session-review/ja.json'),
  zh: () => import('./messages/session-review/zh.json'),
  fr: () => import('./messages/session-review/fr.json'),
  es: () => import('./messages/session-review/es.json'),
  pt: () => import('./messages/session-review/pt.json'),
};
