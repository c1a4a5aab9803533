// Registry of every local-storage key the frontend uses, and wrappers that
// never throw: disabled storage, a full quota or malformed JSON all fall back
// to the caller's default.

export const AUTH_TOKEN_STORAGE_KEY = 'lumeth-token';
export const CACHED_USER_STORAGE_KEY = 'lumeth-user-cache';
export const THEME_STORAGE_KEY = 'lumeth-theme';
export const LOCALE_STORAGE_KEY = 'lumeth-locale';
export const SIDEBAR_COLLAPSED_STORAGE_KEY = 'lumeth-sidebar-collapsed';
export const NOTE_SCOPE_STORAGE_KEY = 'lumeth-scope';
export const LAST_AUTH_EMAIL_STORAGE_KEY = 'lumeth-last-auth-email';
export const NOTE_PANEL_OPEN_STORAGE_KEY = 'lumeth-note-panel-open';
export const PROJECT_NUDGE_DISMISSED_KEY = 'lumeth-project-nudge-dismissed';
export const NATURAL_VOICE_MODE_KEY = 'lumeth.voice.naturalMode';
export const DISMISSED_SUGGESTIONS_KEY = 'lumeth:dismissed-suggestions';
export const DISMISSED_INSIGHT_CANDIDATE_PREFIX = 'lumeth:dismissed_candidate:';
export const NOTE_DRAFT_STORAGE_PREFIX = 'lumeth:note-draft:';
/** Words kept through a lapsed sign-in, one key per user and item (`lib/keptDrafts.ts`). */
export const KEPT_DRAFT_STORAGE_PREFIX = 'lumeth:kept-draft:';
/** The note made by the new-note form of a history entry, under the entry's mark (session storage). */
export const NEW_NOTE_ENTRY_STORAGE_PREFIX = 'lumeth:new-note-entry:';
/** Session storage: the output a new-output form created, by the history entry the form was on. */
export const CREATED_OUTPUT_SESSION_PREFIX = 'lumeth:created-output:';
/** Session storage: the insights saved from a think session's context cards, by the session's id. */
export const CARD_INSIGHTS_SESSION_PREFIX = 'lumeth:card-insights:';

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readString(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeString(key: string, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // storage unavailable: nothing to remove
  }
}

function sessionStore(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

/** A value of the tab's session storage, or null. */
export function readSessionString(key: string): string | null {
  try {
    return sessionStore()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeSessionString(key: string, value: string): boolean {
  try {
    const s = sessionStore();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeSessionKey(key: string): void {
  try {
    sessionStore()?.removeItem(key);
  } catch {
    // storage unavailable: nothing to remove
  }
}

export function readJson<T = unknown>(key: string): T | null {
  const raw = readString(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  try {
    return writeString(key, JSON.stringify(value));
  } catch {
    return false;
  }
}
