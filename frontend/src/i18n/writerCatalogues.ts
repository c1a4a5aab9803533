import type { PageCatalogueLoaders } from './PageMessages';

/** The writer pages' messages, one chunk per language, loaded with those pages. */
export const WRITER_CATALOGUES: PageCatalogueLoaders = {
  en: () => import('./messages/writer/en.json'),
  ko: () => import('./messages/writer/ko.json'),
  ja: () => import('./messages/writer/ja.json'),
  zh: () => import('./messages/writer/zh.json'),
  fr: () => import('./messages/writer/fr.json'),
  es: () => import('./messages/writer/es.json'),
  pt: () => import('./messages/writer/pt.json'),
};
