import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { pageNavigation, resetRedirectGuard } from '../api/login';
import { loadDialog } from '../components/Modal';
import { server, TEST_PORT } from './server';

// jsdom has no matchMedia; the layout asks for the narrow breakpoint and the colour scheme.
if (typeof window.matchMedia !== 'function') {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
      addListener: () => undefined,
      removeListener: () => undefined,
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// Lazy route modules load slowly when the whole suite shares a busy machine; one second is
// too tight for the first render of a file.
configure({ asyncUtilTimeout: 10000 });

beforeAll(() => server.listen({ onUnhandledRequest: 'error' }));
// The dialog primitive loads in the background in the app; tests that click and then read a
// dialog at once must not race that load; the browser checks open dialogs as the app loads them.
beforeAll(() => loadDialog());
afterEach(() => {
  cleanup();
  server.resetHandlers();
  localStorage.clear();
  resetRedirectGuard();
  window.__LUMETH_API_PORT__ = TEST_PORT;
// jsdom cannot navigate; tests that care about the full-page redirect watch this.
pageNavigation.replace = () => undefined;
  delete window.__LUMETH_DESKTOP__;
  delete window.__LUMETH_IPC__;
});
afterAll(() => server.close());

window.__LUMETH_API_PORT__ = TEST_PORT;
// jsdom cannot navigate; tests that care about the full-page redirect watch this.
pageNavigation.replace = () => undefined;
