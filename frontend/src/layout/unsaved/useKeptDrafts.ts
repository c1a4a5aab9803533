import { useEffect, useMemo, useRef } from 'react';
import { useAuth } from '../../app/AuthProvider';
import { dropKeptDraft, keepDraft, readKeptDraft, type DraftBase, type KeptDraft } from '../../lib/keptDrafts';

export interface KeptDrafts {
  /** Keeps `words` of `item` for the user signed in now; false when they could not be kept. */
  keep<T>(item: string, words: T, base?: DraftBase | null): boolean;
  /**
   * The draft of `item` kept for the user signed in now, whose words the page holds again: it
   * stays kept until `stored(item)`, so that words the page loses unasked (a load of another
   * document before they are stored) come back once more; a page that goes away without keeping
   * them again lets them go (the person chose to leave them).
   */
  hold<T>(item: string, valid: (words: unknown) => words is T): KeptDraft<T> | null;
  /** The words the page holds again from the draft of `item` are stored: the draft goes. */
  stored(item: string): void;
}

/** The drafts kept through a lapsed sign-in (`lib/keptDrafts.ts`), of the user the page is signed in as. */
export function useKeptDrafts(): KeptDrafts {
  const { user } = useAuth();
  const owner = useRef('');
  owner.current = user?.user_id ?? '';
  /** The drafts held again, by item, with the user they belong to. */
  const held = useRef(new Map<string, string>());
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    const drafts = held.current;
    return () => {
      gone.current = true;
      // after the task: a component mounted again at once (the framework's strict checks) is not gone
      setTimeout(() => {
        if (!gone.current) return;
        for (const [item, by] of drafts) dropKeptDraft(by, item);
        drafts.clear();
      }, 0);
    };
  }, []);
  return useMemo(
    () => ({
      keep: (item, words, base = null) => {
        // kept anew: the draft is the lapse's now, and outlives the page
        held.current.delete(item);
        return keepDraft(owner.current, item, words, base);
      },
      hold: (item, valid) => {
        const draft = readKeptDraft(owner.current, item, valid);
        if (draft) held.current.set(item, owner.current);
        return draft;
      },
      stored: (item) => {
        const by = held.current.get(item);
        if (by === undefined) return;
        held.current.delete(item);
        dropKeptDraft(by, item);
      },
    }),
    [],
  );
}
