import { currentLocationPath, isSafeReturnPath } from '../lib/returnPath';
import { clearAuthToken } from './token';
import { CONFIRM_AUTH_NAVIGATION_EVENT, dispatchWindowEvent } from './windowEvents';

export const LOGIN_PATH = '/auth/login';

function defaultReturnPath(): string | undefined {
  if (typeof window === 'undefined') return undefined;
  if (window.location.pathname.startsWith(LOGIN_PATH)) return undefined;
  return currentLocationPath();
}

/** The sign-in path, carrying a safe return path. Without an argument the current location is used. */
export function buildLoginUrl(...args: [returnPath?: string | null]): string {
  const returnPath = args.length > 0 ? args[0] : defaultReturnPath();
  if (!isSafeReturnPath(returnPath)) return LOGIN_PATH;
  return `${LOGIN_PATH}?returnUrl=${encodeURIComponent(returnPath)}`;
}

/** Full-page navigation; replaceable so that tests can observe it. */
export const pageNavigation = {
  replace(url: string): void {
    window.location.replace(url);
  },
};

let redirectPerformed = false;
let redirectInFlight: Promise<void> | null = null;

function confirmAuthNavigation(): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const answer = (confirmed: boolean) => {
      if (settled) return;
      settled = true;
      resolve(confirmed);
    };
    const notCancelled = dispatchWindowEvent(CONFIRM_AUTH_NAVIGATION_EVENT, { resolve: answer }, { cancelable: true });
    if (notCancelled) answer(true);
  });
}

const onSignInPath = () => typeof window !== 'undefined' && window.location.pathname.startsWith(LOGIN_PATH);

/**
 * After a 401: sends the page to sign-in once per page life, and forgets the token as it goes.
 * Concurrent callers share one redirect. A listener of "lumeth:confirm-auth-navigation" (the
 * leave guard of the signed-in layout) may cancel the event and answer later: it keeps the words
 * no save could store, or asks about them. Until it agrees the token stays, and with it the
 * signed-in layout and every word on it: cleared first, the layout would go away at once, words
 * and question with it. A refusal ("Stay") keeps the page as it is; the next refused request
 * asks again. A page already on the sign-in path (a page guard took it there in the app) stays:
 * loading it again would only drop its return path.
 */
export function redirectToLogin(returnUrl?: string): Promise<void> {
  if (redirectInFlight) return redirectInFlight;
  if (redirectPerformed || onSignInPath()) {
    clearAuthToken();
    return Promise.resolve();
  }
  redirectInFlight = confirmAuthNavigation()
    .then((confirmed) => {
      if (!confirmed) return;
      // where the page is now: a page may have taken another address while the guard asked
      const target = returnUrl === undefined ? buildLoginUrl() : buildLoginUrl(returnUrl);
      redirectPerformed = true;
      clearAuthToken();
      pageNavigation.replace(target);
    })
    .finally(() => {
      redirectInFlight = null;
    });
  return redirectInFlight;
}

/**
 * For a page guard that finds nobody signed in: runs `move`, the guard's own move to sign-in,
 * unless the redirect of a 401 takes the page there, so that the page goes by one road only.
 * With a redirect waiting for the person's answer, `move` runs once they chose to stay.
 * Answers a function that cancels the wait.
 */
export function unlessRedirectingToLogin(move: () => void): () => void {
  if (redirectPerformed) return () => undefined;
  const pending = redirectInFlight;
  if (!pending) {
    move();
    return () => undefined;
  }
  let live = true;
  void pending.then(() => {
    if (live && !redirectPerformed) move();
  });
  return () => {
    live = false;
  };
}

/** Starts a fresh page life for the redirect guard (tests only rely on it). */
export function resetRedirectGuard(): void {
  redirectPerformed = false;
  redirectInFlight = null;
}
