import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { resetApiCache } from '../api/cache';
import { startDesktopBootstrap } from '../api/desktop';
import { useGetMeQuery, type CurrentUser } from '../features/auth';
import { getErrorStatus } from '../api/errors';
import { isDesktop } from '../api/runtime';
import { clearAuthToken, decodeTokenSubject, getStoredToken, storeToken } from '../api/token';
import { AUTH_CLEARED_EVENT, onWindowEvent } from '../api/windowEvents';
import { useLocale } from '../i18n/LocaleProvider';
import { isSupportedLocale } from '../i18n/locales';
import { CACHED_USER_STORAGE_KEY, readJson, removeKey, writeJson } from '../lib/storage';

export interface AuthState {
  user: CurrentUser | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  needsOnboarding: boolean;
  login: (token: string) => void;
  logout: () => void;
  retryDesktopBootstrap: () => void;
}

const AuthContext = createContext<AuthState | null>(null);

export function useAuth(): AuthState {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}

interface CachedUserRecord {
  user: CurrentUser;
  userId: string;
  cachedAt: number;
}

/** The user remembered from the last session, when the stored record is consistent. */
export function readCachedUser(): CurrentUser | null {
  const record = readJson<Partial<CachedUserRecord>>(CACHED_USER_STORAGE_KEY);
  if (!record || typeof record !== 'object' || !record.user || typeof record.user !== 'object') return null;
  if (typeof record.userId !== 'string' || record.user.user_id !== record.userId) return null;
  return record.user;
}

function writeCachedUser(user: CurrentUser): void {
  writeJson(CACHED_USER_STORAGE_KEY, { user, userId: user.user_id, cachedAt: Date.now() } satisfies CachedUserRecord);
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const { locale, setLocale } = useLocale();
  const desktop = isDesktop();
  const [token, setToken] = useState<string | null>(() => (desktop ? null : getStoredToken()));
  const [initialised, setInitialised] = useState(!desktop);
  const [attempt, setAttempt] = useState(0);
  const [cachedUser, setCachedUser] = useState<CurrentUser | null>(readCachedUser);
  const tokenRef = useRef(token);
  const languageApplied = useRef(false);

  const forgetCachedUser = useCallback(() => {
    removeKey(CACHED_USER_STORAGE_KEY);
    setCachedUser(null);
  }, []);

  const adoptToken = useCallback(
    (next: string) => {
      if (tokenRef.current && tokenRef.current !== next) {
        resetApiCache();
        forgetCachedUser();
      }
      tokenRef.current = next;
      setToken(next);
    },
    [forgetCachedUser],
  );

  // Inside the desktop the shell hands over the token; outside there is nothing to wait for.
  useEffect(() => {
    if (!isDesktop()) {
      setInitialised(true);
      return;
    }
    return startDesktopBootstrap({
      onToken: (next) => {
        adoptToken(next);
        setInitialised(true);
      },
    });
  }, [attempt, adoptToken]);

  useEffect(
    () =>
      onWindowEvent(AUTH_CLEARED_EVENT, () => {
        tokenRef.current = null;
        setToken(null);
        setCachedUser(null);
        resetApiCache();
      }),
    [],
  );

  const subject = useMemo(() => decodeTokenSubject(token), [token]);
  const me = useGetMeQuery(undefined, { skip: !initialised || !token });
  const loaded = token ? (me.currentData ?? null) : null;
  const loadedMatches = loaded !== null && (subject === null || loaded.user_id === subject);

  // The user just loaded is the one shown while the current user loads again (after a reset
  // of the request cache, which a provider's setup makes): the signed-in pages stay as they are.
  useEffect(() => {
    if (!token || !loaded) return;
    if (subject !== null && loaded.user_id !== subject) {
      clearAuthToken();
      return;
    }
    writeCachedUser(loaded);
    setCachedUser(loaded);
  }, [token, loaded, subject]);

  useEffect(() => {
    if (token && me.error && getErrorStatus(me.error) === 401) clearAuthToken();
  }, [token, me.error]);

  useEffect(() => {
    if (languageApplied.current || !loadedMatches || !loaded) return;
    languageApplied.current = true;
    const preferred = loaded.preferred_language;
    if (isSupportedLocale(preferred) && preferred !== locale) void setLocale(preferred);
  }, [loadedMatches, loaded, locale, setLocale]);

  const login = useCallback(
    (next: string) => {
      resetApiCache();
      forgetCachedUser();
      storeToken(next);
      tokenRef.current = next;
      setToken(next);
    },
    [forgetCachedUser],
  );

  const logout = useCallback(() => {
    clearAuthToken();
    forgetCachedUser();
    resetApiCache();
  }, [forgetCachedUser]);

  const retryDesktopBootstrap = useCallback(() => {
    clearAuthToken();
    forgetCachedUser();
    resetApiCache();
    tokenRef.current = null;
    setToken(null);
    setInitialised(false);
    setAttempt((n) => n + 1);
  }, [forgetCachedUser]);

  const matchingCached = token !== null && subject !== null && cachedUser?.user_id === subject ? cachedUser : null;
  let user: CurrentUser | null = null;
  if (token) {
    if (loaded) user = loadedMatches ? loaded : null;
    else user = matchingCached;
  }
  const isLoading = !initialised || (token !== null && me.isLoading && matchingCached === null);
  const isAuthenticated = user !== null && token !== null;
  const needsOnboarding = isAuthenticated && user?.onboarding_completed === false;

  const value = useMemo<AuthState>(
    () => ({ user, isLoading, isAuthenticated, needsOnboarding, login, logout, retryDesktopBootstrap }),
    [user, isLoading, isAuthenticated, needsOnboarding, login, logout, retryDesktopBootstrap],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
