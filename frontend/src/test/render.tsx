import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { Provider } from 'react-redux';
import { createMemoryRouter, Outlet, RouterProvider } from 'react-router';
import { AuthProvider } from '../app/AuthProvider';
import { routes } from '../app/routes';
import { createAppStore } from '../app/store';
import type { Messages } from '../i18n/catalogues';
import { LocaleProvider } from '../i18n/LocaleProvider';
import type { Locale } from '../i18n/locales';
import en from '../i18n/messages/en.json';
import { ThemeProvider } from '../i18n/ThemeProvider';
import { UnsavedChangesProvider } from '../layout/unsaved/UnsavedChangesProvider';

export interface RenderOptions {
  locale?: Locale;
  messages?: Messages;
}

/** The providers of the application around any content. */
export function AppProviders({ children, locale = 'en', messages = en }: RenderOptions & { children: ReactNode }) {
  return (
    <ThemeProvider>
      <LocaleProvider initial={{ locale, messages }}>
        <Provider store={createAppStore()}>
          <AuthProvider>{children}</AuthProvider>
        </Provider>
      </LocaleProvider>
    </ThemeProvider>
  );
}

/** Renders the whole application at a path, with the real route table. */
export function renderApp(path: string, options: RenderOptions = {}) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const result = render(
    <AppProviders {...options}>
      <RouterProvider router={router} />
    </AppProviders>,
  );
  return { ...result, router };
}

export const currentPath = (router: ReturnType<typeof createMemoryRouter>) => {
  const { pathname, search, hash } = router.state.location;
  return `${pathname}${search}${hash}`;
};

/**
 * Content as a page inside the layout's unsaved-changes guard, at `path`, with a second page
 * at "/elsewhere" (heading "Elsewhere") to leave to.
 */
export function renderGuarded(element: ReactNode, { path = '/page', ...options }: RenderOptions & { path?: string } = {}) {
  const router = createMemoryRouter(
    [
      {
        element: (
          <UnsavedChangesProvider>
            <Outlet />
          </UnsavedChangesProvider>
        ),
        children: [
          { path: '/elsewhere', element: <h1>Elsewhere</h1> },
          { path: '*', element },
        ],
      },
    ],
    { initialEntries: [path] },
  );
  const result = render(
    <AppProviders {...options}>
      <RouterProvider router={router} />
    </AppProviders>,
  );
  return { ...result, router };
}

/** Whether leaving or reloading the page now would make the browser ask first. */
export function reloadAsks(): boolean {
  const event = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(event);
  return event.defaultPrevented;
}
