import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { IntlProvider, useLocale, useMessages, useTimeZone, type IntlError } from 'use-intl';
import type { Messages } from './catalogues';
import type { Locale } from './locales';

// Namespaces that only some pages use live in catalogues of their own
// (`messages/<namespace>/<locale>.json`), loaded with the first page that needs
// them, so that the boot catalogue stays the size of what every page shows.
type Loader = () => Promise<{ default: Messages }>;

export const LAZY_NAMESPACES: Record<'graph', Record<Locale, Loader>> = {
  graph: {
    en: () => import('./messages/graph/en.json'),
    ko: () => import('./messages/graph/ko.json'),
    ja: () => import('./messages/graph/ja.json'),
    zh: () => import('./messages/graph/zh.json'),
    fr: () => import('./messages/graph/fr.json'),
    es: () => import('./messages/graph/es.json'),
    pt: () => import('./messages/graph/pt.json'),
  },
};

export type LazyNamespaceName = keyof typeof LAZY_NAMESPACES;

const loaded = new Map<string, Messages>();

function messageFallback({ namespace, key }: { namespace?: string; key: string }): string {
  return namespace ? `${namespace}.${key}` : key;
}

function reportIntlError(error: IntlError) {
  if (import.meta.env.DEV) console.warn(error.message);
}

/**
 * Adds a namespace catalogue of the current language to the messages of its
 * children; shows `fallback` while it loads. A catalogue that fails to load
 * leaves the texts as their addresses rather than blocking the page.
 */
export function LazyNamespace({ name, children, fallback = null }: { name: LazyNamespaceName; children: ReactNode; fallback?: ReactNode }) {
  const locale = useLocale() as Locale;
  const messages = useMessages() as Messages;
  const timeZone = useTimeZone();
  const cacheKey = `${name}:${locale}`;
  const [ready, setReady] = useState<string | null>(loaded.has(cacheKey) ? cacheKey : null);

  useEffect(() => {
    if (loaded.has(cacheKey)) {
      setReady(cacheKey);
      return;
    }
    let cancelled = false;
    const loader = LAZY_NAMESPACES[name][locale] ?? LAZY_NAMESPACES[name].en;
    loader()
      .then((module) => loaded.set(cacheKey, module.default))
      .catch(() => loaded.set(cacheKey, {}))
      .finally(() => {
        if (!cancelled) setReady(cacheKey);
      });
    return () => {
      cancelled = true;
    };
  }, [cacheKey, name, locale]);

  const merged = useMemo(() => (ready === cacheKey ? { ...messages, [name]: loaded.get(cacheKey) ?? {} } : null), [ready, cacheKey, messages, name]);
  if (!merged) return <>{fallback}</>;
  return (
    <IntlProvider locale={locale} messages={merged} timeZone={timeZone} onError={reportIntlError} getMessageFallback={messageFallback}>
      {children}
    </IntlProvider>
  );
}
