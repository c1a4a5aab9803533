import type { Messages } from './catalogues';
import { LAZY_NAMESPACES } from './lazyNamespace';
import type { Locale } from './locales';
import type { PageCatalogueLoaders } from './PageMessages';

// The session pages' messages, one chunk per language and part: the pages
// themselves (core), the context panel and voice (context), the ended review
// and its tools (review), and the graph's namespace, whose relation labels the
// cards, the map and the review tools show. The parts are merged namespace by
// namespace.

type Loader = () => Promise<{ default: Messages }>;

/** The graph's catalogue of a language as a part: its file holds the namespace itself. */
const graph = (locale: Locale): Loader => async () => ({ default: { graph: (await LAZY_NAMESPACES.graph[locale]()).default } });

export const SESSION_CATALOGUE_PARTS: Record<Locale, readonly Loader[]> = {
  en: [() => import('./messages/sessions/core/en.json'), () => import('./messages/sessions/context/en.json'), () => import('./messages/sessions/review/en.json'), graph('en')],
  ko: [() => import('./messages/sessions/core/ko.json'), () => import('./messages/sessions/context/ko.json'), () => import('./messages/sessions/review/ko.json'), graph('ko')],
  ja: [() => import('./messages/sessions/core/ja.json'), () => import('./messages/sessions/context/ja.json'), () => import('./messages/sessions/review/ja.json'), graph('ja')],
  zh: [() => import('./messages/sessions/core/zh.json'), () => import('./messages/sessions/context/zh.json'), () => import('./messages/sessions/review/zh.json'), graph('zh')],
  fr: [() => import('./messages/sessions/core/fr.json'), () => import('./messages/sessions/context/fr.json'), () => import('./messages/sessions/review/fr.json'), graph('fr')],
  es: [() => import('./messages/sessions/core/es.json'), () => import('./messages/sessions/context/es.json'), () => import('./messages/sessions/review/es.json'), graph('es')],
  pt: [() => import('./messages/sessions/core/pt.json'), () => import('./messages/sessions/context/pt.json'), () => import('./messages/sessions/review/pt.json'), graph('pt')],
};

/** Merges catalogue parts one namespace deep. */
export function mergeParts(parts: readonly Messages[]): Messages {
  const out: Messages = {};
  for (const part of parts) {
    for (const [namespace, value] of Object.entries(part)) {
      const current = out[namespace];
      out[namespace] = typeof current === 'object' && typeof value === 'object' ? { ...current, ...value } : value;
    }
  }
  return out;
}

const load = (locale: Locale) => async () => ({ default: mergeParts((await Promise.all(SESSION_CATALOGUE_PARTS[locale].map((part) => part()))).map((module) => module.default)) });

/** The session pages' messages. */
export const SESSION_CATALOGUES: PageCatalogueLoaders = {
  en: load('en'),
  ko: load('ko'),
  ja: load('ja'),
  zh: load('zh'),
  fr: load('fr'),
  es: load('es'),
  pt: load('pt'),
};
