import { KEPT_DRAFT_STORAGE_PREFIX, readJson, removeKey, writeJson } from './storage';

// Words a page could not store because the sign-in lapsed, kept in the browser's local storage
// through the sign-in: one draft per user and item, under the id of the user who typed them, so
// that another account signed in on the same browser never meets them. The page that shows the
// item again after the sign-in holds the draft's words as unsaved, to be stored as any change
// is; the draft stays until they are stored, or until the person lets them go. A draft holds the
// words and the stored state they were typed on, never anything of the sign-in itself.

/** What tells one stored state of an item from a later one: a version number, or an update time. */
export type DraftBase = string | number;

export interface KeptDraft<T> {
  /** The words, in the page's own form of them. */
  words: T;
  /** The stored state the words were typed on; null for an item not stored yet. */
  base: DraftBase | null;
  /** When the words were kept (epoch milliseconds). */
  keptAt: number;
}

const keyOf = (owner: string, item: string) => `${KEPT_DRAFT_STORAGE_PREFIX}${encodeURIComponent(owner)}:${item}`;

/** Keeps `words` of `item` for `owner`, in place of any draft kept before; false when storage refuses them. */
export function keepDraft<T>(owner: string, item: string, words: T, base: DraftBase | null = null): boolean {
  if (!owner) return false;
  return writeJson(keyOf(owner, item), { words, base, keptAt: Date.now() } satisfies KeptDraft<T>);
}

/**
 * The draft of `item` kept for `owner`, or null. A draft whose words `valid` does not accept
 * (written by another version of the page, or damaged) is removed and answers null.
 */
export function readKeptDraft<T>(owner: string, item: string, valid: (words: unknown) => words is T): KeptDraft<T> | null {
  if (!owner) return null;
  const key = keyOf(owner, item);
  const record = readJson<Partial<KeptDraft<unknown>>>(key);
  if (record === null) {
    // unreadable JSON reads as none: nothing of it is left behind
    removeKey(key);
    return null;
  }
  if (typeof record !== 'object' || !valid(record.words)) {
    removeKey(key);
    return null;
  }
  const base = typeof record.base === 'number' || typeof record.base === 'string' ? record.base : null;
  return { words: record.words, base, keptAt: typeof record.keptAt === 'number' ? record.keptAt : 0 };
}

/** The words of the draft are stored, or the person let them go: the draft goes. */
export function dropKeptDraft(owner: string, item: string): void {
  if (owner) removeKey(keyOf(owner, item));
}
