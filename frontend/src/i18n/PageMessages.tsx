import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { IntlProvider, useLocale, useMessages, useTimeZone, useTranslations } from 'use-intl';
import { LoadingState } from '../components/LoadingState';
import type { Messages } from './catalogues';
import type { Locale } from './locales';

// Messages that only one lazy page group needs live in their own catalogues,
// loaded with that group, so that the boot catalogue does not grow with them.
// A page group wraps its pages in `PageMessages`, which adds its namespaces to
// those of the application for the current language.

export type PageCatalogueLoaders = Record<Locale, () => Promise<{ default: Messages }>>;

const loaded = new WeakMap<PageCatalogueLoaders, Map<string, Messages>>();

function cached(loaders: PageCatalogueLoaders, locale: string): Messages | undefined {
  return loaded.get(loaders)?.get(locale);
}

async function load(loaders: PageCatalogueLoaders, locale: string): Promise<Messages> {
  const hit = cached(loaders, locale);
  if (hit) return hit;
  const loader = loaders[locale as Locale] ?? loaders.en;
  let messages: Messages;
  try {
    messages = (await loader()).default;
  } catch {
    messages = (await loaders.en()).default;
  }
  if (!loaded.has(loaders)) loaded.set(loaders, new Map());
  loaded.get(loaders)!.set(locale, messages);
  return messages;
}

/** The application's messages with the page's namespaces added (one level deep). */
export function mergeMessages(base: Messages, extra: Messages): Messages {
  const out: Messages = { ...base };
  for (const [namespace, value] of Object.entries(extra)) {
    const current = out[namespace];
    out[namespace] = typeof current === 'object' && typeof value === 'object' ? { ...current, ...value } : value;
  }
  return out;
}

function messageFallback({ namespace, key }: { namespace?: string; key: string }): string {
  return namespace ? `${namespace}.${key}` : key;
}

export function PageMessages({ loaders, children }: { loaders: PageCatalogueLoaders; children: ReactNode }) {
  const locale = useLocale();
  const base = useMessages() as Messages;
  const timeZone = useTimeZone();
  const common = useTranslations('common');
  const [page, setPage] = useState<{ locale: string; messages: Messages } | null>(() => {
    const hit = cached(loaders, locale);
    return hit ? { locale, messages: hit } : null;
  });

  useEffect(() => {
    if (page?.locale === locale) return;
    let cancelled = false;
    void load(loaders, locale).then((messages) => {
      if (!cancelled) setPage({ locale, messages });
    });
    return () => {
      cancelled = true;
    };
  }, [loaders, locale, page?.locale]);

  // A catalogue already loaded for the language shows at once; another keeps the last one until it arrives.
  const shown = (page?.locale === locale ? page.messages : cached(loaders, locale)) ?? page?.messages ?? null;
  const messages = useMemo(() => (shown ? mergeMessages(base, shown) : null), [base, shown]);
  if (!messages) return <LoadingState label={common('loading')} />;
  return (
    <IntlProvider locale={locale} messages={messages} timeZone={timeZone} getMessageFallback={messageFallback} onError={() => undefined}>
      {children}
    </IntlProvider>
  );
}
