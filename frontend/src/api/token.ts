import { AUTH_TOKEN_STORAGE_KEY, CACHED_USER_STORAGE_KEY, readString, removeKey, writeString } from '../lib/storage';
import { isDesktop } from './runtime';
import { AUTH_CLEARED_EVENT, dispatchWindowEvent } from './windowEvents';

// The bearer token. Every reader goes through `getStoredToken`. Inside the
// desktop the token lives in memory only: the shell hands it over at every
// start, so it is never written to local storage there.

let desktopToken: string | null = null;

export function getStoredToken(): string | null {
  if (isDesktop()) return desktopToken;
  const stored = readString(AUTH_TOKEN_STORAGE_KEY);
  return stored ? stored : null;
}

export function storeToken(token: string): void {
  if (isDesktop()) {
    desktopToken = token;
    // a token left behind by a browser session of the same origin must not linger
    removeKey(AUTH_TOKEN_STORAGE_KEY);
    return;
  }
  writeString(AUTH_TOKEN_STORAGE_KEY, token);
}

export function clearAuthToken(): void {
  desktopToken = null;
  removeKey(AUTH_TOKEN_STORAGE_KEY);
  removeKey(CACHED_USER_STORAGE_KEY);
  dispatchWindowEvent(AUTH_CLEARED_EVENT, {});
}

export function authHeaders(): Record<string, string> {
  const token = getStoredToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

/** The `sub` claim of a token, read without verifying it. */
export function decodeTokenSubject(token: string | null | undefined): string | null {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length < 2 || !parts[1]) return null;
  try {
    const base64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    const sub = payload && typeof payload === 'object' ? (payload as { sub?: unknown }).sub : undefined;
    return typeof sub === 'string' ? sub : null;
  } catch {
    return null;
  }
}
