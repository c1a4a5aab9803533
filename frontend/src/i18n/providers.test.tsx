import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pickInitialLocale } from './locales';
import en from './messages/en.json';
import { useTheme, ThemeProvider } from './ThemeProvider';

const loads = vi.hoisted(() => ({ pending: new Map<string, Array<(value: unknown) => void>>(), fail: new Set<string>() }));

vi.mock('./catalogues', () => ({
  loadCatalogue: (locale: string) =>
    new Promise((resolve, reject) => {
      if (loads.fail.has(locale)) return reject(new Error('chunk failed'));
      const list = loads.pending.get(locale) ?? [];
      list.push(resolve);
      loads.pending.set(locale, list);
    }),
}));

// imported after the mock
const { LocaleProvider, useLocale } = await import('./LocaleProvider');

const deliver = (locale: string, messages: unknown) => {
  for (const resolve of loads.pending.get(locale) ?? []) resolve(messages);
  loads.pending.delete(locale);
};

describe('initial locale', () => {
  it.each([
    ['ko', 'en-US', 'ko'],
    ['de', 'fr-FR', 'fr'],
    [null, 'pt-BR', 'pt'],
    [null, 'de-DE', 'en'],
    [null, undefined, 'en'],
    ['ZH', 'ja', 'ja'],
  ])('stored %j, browser %j → %s', (stored, browser, expected) => {
    expect(pickInitialLocale(stored, browser)).toBe(expected);
  });
});

describe('LocaleProvider', () => {
  afterEach(() => {
    loads.pending.clear();
    loads.fail.clear();
  });

  let switcher: ReturnType<typeof useLocale> | undefined;
  function Probe() {
    switcher = useLocale();
    return <p data-testid="locale">{switcher.locale}</p>;
  }

  it('renders nothing until the first catalogue is there', async () => {
    render(
      <LocaleProvider>
        <Probe />
      </LocaleProvider>,
    );
    expect(screen.queryByTestId('locale')).toBeNull();
    await act(async () => deliver('en', en));
    expect(screen.getByTestId('locale')).toHaveTextContent('en');
  });

  it('only the latest of overlapping switches applies', async () => {
    render(
      <LocaleProvider initial={{ locale: 'en', messages: en }}>
        <Probe />
      </LocaleProvider>,
    );
    let toKorean: Promise<void> | undefined;
    let toEnglish: Promise<void> | undefined;
    act(() => {
      toKorean = switcher?.setLocale('ko');
      toEnglish = switcher?.setLocale('en');
    });
    await act(async () => {
      deliver('en', en);
      await toEnglish;
    });
    await act(async () => {
      deliver('ko', { common: {} });
      await toKorean;
    });
    expect(screen.getByTestId('locale')).toHaveTextContent('en');
    expect(localStorage.getItem('lumeth-locale')).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('keeps the locale and shows an error toast when a catalogue fails', async () => {
    const toasts: unknown[] = [];
    const listener = (event: Event) => toasts.push((event as CustomEvent).detail);
    window.addEventListener('lumeth:toast', listener);
    loads.fail.add('fr');
    render(
      <LocaleProvider initial={{ locale: 'en', messages: en }}>
        <Probe />
      </LocaleProvider>,
    );
    await act(async () => switcher?.setLocale('fr'));
    window.removeEventListener('lumeth:toast', listener);
    expect(screen.getByTestId('locale')).toHaveTextContent('en');
    expect(toasts).toEqual([{ type: 'error', messageKey: 'error_server' }]);
  });
});

describe('ThemeProvider', () => {
  const original = window.matchMedia;
  afterEach(() => {
    window.matchMedia = original;
  });

  function fakeMedia(initial: boolean) {
    const listeners = new Set<() => void>();
    const media = {
      matches: initial,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    };
    window.matchMedia = (() => media) as unknown as typeof window.matchMedia;
    return {
      set(dark: boolean) {
        media.matches = dark;
        listeners.forEach((fn) => fn());
      },
    };
  }

  let theme: ReturnType<typeof useTheme> | undefined;
  function Probe() {
    theme = useTheme();
    return null;
  }

  it.each([
    ['sepia', false, 'system', 'light'],
    ['dark', false, 'dark', 'dark'],
    ['system', true, 'system', 'dark'],
    [null, false, 'system', 'light'],
  ])('stored %j with a dark system %s → %s resolved %s', (stored, dark, expected, resolved) => {
    if (stored) localStorage.setItem('lumeth-theme', stored);
    fakeMedia(dark);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(theme?.theme).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(resolved);
  });

  it('follows the system while on "system", not while on "light"', async () => {
    const media = fakeMedia(false);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => media.set(true));
    await waitFor(() => expect(document.documentElement.getAttribute('data-theme')).toBe('dark'));
    act(() => theme?.setTheme('light'));
    expect(localStorage.getItem('lumeth-theme')).toBe('light');
    act(() => media.set(false));
    act(() => media.set(true));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.style.colorScheme).toBe('light');
  });
});
