import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildLoginUrl, pageNavigation, redirectToLogin, resetRedirectGuard } from './login';
import { getStoredToken, storeToken } from './token';

describe('buildLoginUrl', () => {
  it.each([
    ['/library?tab=notes#x', '/auth/login?returnUrl=%2Flibrary%3Ftab%3Dnotes%23x'],
    ['/', '/auth/login?returnUrl=%2F'],
    ['//evil.example', '/auth/login'],
    ['/\\evil.example', '/auth/login'],
    ['https://evil.example', '/auth/login'],
    ['library', '/auth/login'],
    ['', '/auth/login'],
    [null, '/auth/login'],
  ])('%s → %s', (returnPath, expected) => {
    expect(buildLoginUrl(returnPath)).toBe(expected);
  });

  it('takes the current location by default, except on the sign-in page itself', () => {
    window.history.replaceState(null, '', '/sessions?start=1#top');
    expect(buildLoginUrl()).toBe('/auth/login?returnUrl=%2Fsessions%3Fstart%3D1%23top');
    window.history.replaceState(null, '', '/auth/login?returnUrl=%2Fx');
    expect(buildLoginUrl()).toBe('/auth/login');
    window.history.replaceState(null, '', '/');
  });
});

describe('redirectToLogin', () => {
  const replace = vi.fn();
  const original = pageNavigation.replace;

  beforeEach(() => {
    resetRedirectGuard();
    replace.mockReset();
    pageNavigation.replace = replace;
    window.history.replaceState(null, '', '/library');
  });

  afterEach(() => {
    pageNavigation.replace = original;
    window.history.replaceState(null, '', '/');
    localStorage.clear();
  });

  it('navigates once for concurrent 401s; a later one only clears the token', async () => {
    storeToken('t1');
    await Promise.all([redirectToLogin(), redirectToLogin()]);
    expect(replace).toHaveBeenCalledTimes(1);
    expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Flibrary');
    storeToken('t2');
    await redirectToLogin();
    expect(replace).toHaveBeenCalledTimes(1);
    expect(getStoredToken()).toBeNull();
  });

  it('on the sign-in path (a guard took the page there in the app) only clears the token: the page keeps its return path', async () => {
    window.history.replaceState(null, '', '/auth/login?returnUrl=%2Flibrary');
    storeToken('t1');
    await redirectToLogin();
    expect(replace).not.toHaveBeenCalled();
    expect(getStoredToken()).toBeNull();
    // the guard is not spent: after signing in again in the app, a 401 still redirects
    window.history.replaceState(null, '', '/library');
    await redirectToLogin();
    expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Flibrary');
  });

  it('waits for a listener that cancels the confirmation: the token stays until it agrees, and stays with "Stay"', async () => {
    storeToken('t1');
    const answers: ((confirmed: boolean) => void)[] = [];
    const listener = (event: Event) => {
      event.preventDefault();
      answers.push((event as CustomEvent<{ resolve: (v: boolean) => void }>).detail.resolve);
    };
    window.addEventListener('lumeth:confirm-auth-navigation', listener);
    const pending = redirectToLogin();
    // the signed-in layout, with the words the guard asks about, stays while it asks
    expect(getStoredToken()).toBe('t1');
    expect(replace).not.toHaveBeenCalled();
    // a second 401 meanwhile waits for the same answer
    const second = redirectToLogin();
    expect(answers).toHaveLength(1);
    answers[0]?.(false);
    await Promise.all([pending, second]);
    expect(replace).not.toHaveBeenCalled();
    expect(getStoredToken()).toBe('t1');
    // the next 401 asks again; agreed, the token goes and the page goes to sign-in
    window.history.replaceState(null, '', '/graph');
    const agreed = redirectToLogin();
    expect(answers).toHaveLength(2);
    answers[1]?.(true);
    await agreed;
    window.removeEventListener('lumeth:confirm-auth-navigation', listener);
    expect(getStoredToken()).toBeNull();
    expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2Fgraph');
  });
});
