import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { IntlProvider, type IntlError } from 'use-intl';
import { showToast } from '../api/toast';
import { LOCALE_STORAGE_KEY, readString, writeString } from '../lib/storage';
import { loadCatalogue, type Messages } from './catalogues';
import { DEFAULT_LOCALE, pickInitialLocale, type Locale } from './locales';

interface LocaleState {
  locale: Locale;
  setLocale: (locale: Locale) => Promise<void>;
}

const LocaleContext = createContext<LocaleState | null>(null);

export function useLocale(): LocaleState {
  const value = useContext(LocaleContext);
  if (!value) throw new Error('useLocale must be used within a LocaleProvider');
  return value;
}

function initialLocale(): Locale {
  const language = typeof navigator === 'undefined' ? null : navigator.language;
  return pickInitialLocale(readString(LOCALE_STORAGE_KEY), language);
}

async function loadWithFallback(locale: Locale): Promise<{ locale: Locale; messages: Messages }> {
  try {
    return { locale, messages: await loadCatalogue(locale) };
  } catch {
    try {
      return { locale: DEFAULT_LOCALE, messages: await loadCatalogue(DEFAULT_LOCALE) };
    } catch {
      return { locale: DEFAULT_LOCALE, messages: {} };
    }
  }
}

function setRootLang(locale: Locale) {
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}

const TIME_ZONE = Intl.DateTimeFormat().resolvedOptions().timeZone;

/** Missing messages show their address, as "namespace.key". */
function messageFallback({ namespace, key }: { namespace?: string; key: string }): string {
  return namespace ? `${namespace}.${key}` : key;
}

function reportIntlError(error: IntlError) {
  if (import.meta.env.DEV) console.warn(error.message);
}

interface LocaleProviderProps {
  children: ReactNode;
  /** A catalogue already in hand (tests); skips the first load. */
  initial?: { locale: Locale; messages: Messages };
}

export function LocaleProvider({ children, initial }: LocaleProviderProps) {
  const [state, setState] = useState<{ locale: Locale; messages: Messages } | null>(initial ?? null);
  const switchCounter = useRef(0);

  useEffect(() => {
    if (initial) {
      setRootLang(initial.locale);
      return;
    }
    let cancelled = false;
    void loadWithFallback(initialLocale()).then((loaded) => {
      if (cancelled || switchCounter.current > 0) return;
      setRootLang(loaded.locale);
      setState(loaded);
    });
    return () => {
      cancelled = true;
    };
    // the first catalogue is loaded once per provider
  }, []);

  const setLocale = useCallback(async (locale: Locale) => {
    const id = ++switchCounter.current;
    let messages: Messages;
    try {
      messages = await loadCatalogue(locale);
    } catch {
      if (id === switchCounter.current) showToast({ type: 'error', messageKey: 'error_server' });
      return;
    }
    if (id !== switchCounter.current) return;
    writeString(LOCALE_STORAGE_KEY, locale);
    setRootLang(locale);
    setState({ locale, messages });
  }, []);

  const value = useMemo(() => (state ? { locale: state.locale, setLocale } : null), [state, setLocale]);

  if (!state || !value) return null;
  return (
    <LocaleContext.Provider value={value}>
      <IntlProvider
        locale={state.locale}
        messages={state.messages}
        timeZone={TIME_ZONE}
        onError={reportIntlError}
        getMessageFallback={messageFallback}
      >
        {children}
      </IntlProvider>
    </LocaleContext.Provider>
  );
}
