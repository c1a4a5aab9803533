import { StrictMode, useState } from 'react';
import { Provider as StoreProvider } from 'react-redux';
import { createBrowserRouter, RouterProvider } from 'react-router';
import { LocaleProvider } from '../i18n/LocaleProvider';
import { ThemeProvider } from '../i18n/ThemeProvider';
import { AuthProvider } from './AuthProvider';
import { FrontendReadyNotifier } from './FrontendReadyNotifier';
import { routes } from './routes';
import { SkipLink } from './SkipLink';
import { createAppStore } from './store';

export function App() {
  const [store] = useState(createAppStore);
  const [router] = useState(() => createBrowserRouter(routes));
  return (
    <StrictMode>
      <ThemeProvider>
        <LocaleProvider>
          <SkipLink />
          <StoreProvider store={store}>
            <AuthProvider>
              <RouterProvider router={router} />
              <FrontendReadyNotifier />
            </AuthProvider>
          </StoreProvider>
        </LocaleProvider>
      </ThemeProvider>
    </StrictMode>
  );
}
