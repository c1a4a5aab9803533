import { useMemo, useRef } from 'react';
import { useAuth } from '../../app/AuthProvider';
import { keepDraft, takeKeptDraft, type DraftBase, type KeptDraft } from '../../lib/keptDrafts';

export interface KeptDrafts {
  /** Keeps `words` of `item` for the user signed in now; false when they could not be kept. */
  keep<T>(item: string, words: T, base?: DraftBase | null): boolean;
  /** Takes the draft of `item` kept for the user signed in now, if there is one. */
  take<T>(item: string, valid: (words: unknown) => words is T): KeptDraft<T> | null;
}

/** The drafts kept through a lapsed sign-in (`lib/keptDrafts.ts`), of the user the page is signed in as. */
export function useKeptDrafts(): KeptDrafts {
  const { user } = useAuth();
  const owner = useRef('');
  owner.current = user?.user_id ?? '';
  return useMemo(
    () => ({
      keep: (item, words, base = null) => keepDraft(owner.current, item, words, base),
      take: (item, valid) => takeKeptDraft(owner.current, item, valid),
    }),
    [],
  );
}
