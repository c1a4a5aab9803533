import { afterEach, describe, expect, it, vi } from 'vitest';
import { authHeaders, clearAuthToken, decodeTokenSubject, getStoredToken, storeToken } from './token';

const b64 = (value: unknown) => btoa(unescape(encodeURIComponent(JSON.stringify(value)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const jwt = (payload: unknown) => `${b64({ typ: 'JWT', alg: 'HS256' })}.${b64(payload)}.signature`;

describe('decodeTokenSubject', () => {
  it.each([
    ['a normal token', jwt({ sub: 'user-1', exp: 1 }), 'user-1'],
    ['two parts are enough', jwt({ sub: 'u2' }).split('.').slice(0, 2).join('.'), 'u2'],
    ['non-ASCII subject', jwt({ sub: 'émile-한' }), 'émile-한'],
    ['subject that is not text', jwt({ sub: 42 }), null],
    ['no subject', jwt({ email: 'a@b' }), null],
    ['one part', 'abc', null],
    ['payload not base64url JSON', 'a.%%%.c', null],
    ['payload JSON but not an object', `x.${b64('text')}.y`, null],
    ['empty', '', null],
    ['not a text', undefined, null],
  ])('%s', (_name, token, expected) => {
    expect(decodeTokenSubject(token)).toBe(expected);
  });
});

describe('token storage', () => {
  afterEach(() => {
    delete window.__LUMETH_DESKTOP__;
    clearAuthToken();
    localStorage.clear();
  });

  it('keeps the token in local storage in a browser', () => {
    storeToken('browser-token');
    expect(localStorage.getItem('lumeth-token')).toBe('browser-token');
    expect(getStoredToken()).toBe('browser-token');
    expect(authHeaders()).toEqual({ Authorization: 'Bearer browser-token' });
  });

  it('keeps the token in memory only inside the desktop', () => {
    localStorage.setItem('lumeth-token', 'left-over');
    window.__LUMETH_DESKTOP__ = true;
    expect(getStoredToken()).toBeNull();
    storeToken('desktop-token');
    expect(getStoredToken()).toBe('desktop-token');
    expect(authHeaders()).toEqual({ Authorization: 'Bearer desktop-token' });
    expect(localStorage.getItem('lumeth-token')).toBeNull();
  });

  it('clearing removes token and cached user and announces it', () => {
    storeToken('t');
    localStorage.setItem('lumeth-user-cache', '{}');
    const listener = vi.fn();
    window.addEventListener('lumeth:auth-cleared', listener);
    clearAuthToken();
    window.removeEventListener('lumeth:auth-cleared', listener);
    expect(getStoredToken()).toBeNull();
    expect(localStorage.getItem('lumeth-user-cache')).toBeNull();
    expect(authHeaders()).toEqual({});
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
