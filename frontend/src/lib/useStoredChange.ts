import { useCallback, useEffect, useRef, useState } from 'react';

// What a page that edits a stored item does with each state of it that it reads (its first,
// and those read again: after its own saves, and as the window comes back into focus, see
// `READ_STORED_NOW`). The page's words build on one stored state, the base. A state read that
// the page stored itself, that holds the same in every field the page edits, or that is older
// than one the page knows (a read that answered late) changes nothing on the page. Any other
// was stored elsewhere: with nothing unsaved on the page, the page takes it in place of what it
// shows; with unsaved words the page keeps them, untouched, says that the item changed, and
// none of its saves stores those words over the newer state until the person says so
// (`keepMine`). Should the words come to be the stored ones again (taken back by the person),
// the page takes the newer state after all.

/** What tells one stored state of an item from a later one: a version number, or an update time. */
export type Stamp = string | number;

/** Whether `a` was stored before `b` (update times of one service compare as text). */
const before = (a: Stamp, b: Stamp) => (typeof a === 'number' && typeof b === 'number' ? a < b : String(a) < String(b));

export interface StoredChangeOptions<T> {
  /** The item as stored now (`useStoredNow`); none while it is read. */
  stored: T | undefined;
  /** The item's stamp; an item without one tells its states apart by `same` alone. */
  stamp?: (item: T) => Stamp;
  /** Whether two stored states hold the same in every field the page edits. */
  same: (a: T, b: T) => boolean;
  /** The page holds words no save has stored: typed, on their way, kept by a failed save. */
  unsaved: boolean;
  /** A save of the page's runs: a state read meanwhile may already hold it, and is judged once the save has ended. */
  saving: boolean;
  /** The page shows `item` in place of what it shows, holding nothing unsaved; also the first state read. */
  take: (item: T) => void;
}

export interface StoredChange<T> {
  /** A state stored elsewhere while the page held unsaved words, which it kept; null while there is none. */
  changed: T | null;
  /** `changed` as it is now, ahead of the render that shows it (a save about to start asks). */
  changedNow: () => T | null;
  /** The page's own save stored the state with `stamp` (and `item`, when the save answered it): reading it is no change. */
  stored: (stamp: Stamp | null, item?: T) => void;
  /** The person's say: the words the page holds are to be saved in place of `changed`, which they now build on. */
  keepMine: () => void;
  /** The stored state the page's words build on now: what its next save names as its base. */
  baseNow: () => T | undefined;
  /**
   * The service refused a save of the page's as built on an older state, and answered `current`,
   * the item as stored now: the page keeps its words and says that the item changed, as for a
   * change read while it holds unsaved words; "Save my version" (`keepMine`) then builds on it.
   */
  refused: (current: T) => void;
}

export function useStoredChange<T>({ stored, stamp, same, unsaved, saving, take }: StoredChangeOptions<T>): StoredChange<T> {
  const [changed, setChanged] = useState<T | null>(null);
  const base = useRef<T | undefined>(undefined);
  const pending = useRef<T | null>(null);
  const own = useRef(new Set<Stamp>());
  /** The latest stamp the page knows: of its base, of a state kept, or of one of its saves. */
  const latest = useRef<Stamp | undefined>(undefined);
  const live = useRef({ stamp, same, take });
  live.current = { stamp, same, take };

  const know = useCallback((value: Stamp | null) => {
    if (value === null) return;
    if (latest.current === undefined || before(latest.current, value)) latest.current = value;
  }, []);
  const stampOf = useCallback((item: T): Stamp | null => live.current.stamp?.(item) ?? null, []);
  const hold = useCallback((item: T | null) => {
    pending.current = item;
    setChanged(item);
  }, []);
  const rebase = useCallback(
    (item: T) => {
      base.current = item;
      know(stampOf(item));
    },
    [know, stampOf],
  );

  useEffect(() => {
    if (stored === undefined || saving) return;
    const { same: alike, take: show } = live.current;
    const value = stampOf(stored);
    if (value !== null && latest.current !== undefined && before(value, latest.current)) return;
    const mine = value !== null && own.current.has(value);
    const was = base.current;
    if (was === undefined) {
      rebase(stored);
      // a page that has its words already (the item it has just created) keeps them
      if (!mine && !unsaved) show(stored);
      return;
    }
    const kept = pending.current;
    if (kept !== null) {
      const newer = !mine && !alike(stored, kept) ? stored : kept;
      if (unsaved) {
        if (newer !== kept) {
          know(value);
          hold(newer);
        }
        return;
      }
      rebase(newer);
      hold(null);
      show(newer);
      return;
    }
    if (mine || alike(stored, was)) {
      rebase(stored);
      return;
    }
    if (unsaved) {
      know(value);
      hold(stored);
      return;
    }
    rebase(stored);
    show(stored);
  }, [stored, unsaved, saving, hold, know, rebase, stampOf]);

  const markStored = useCallback(
    (value: Stamp | null, item?: T) => {
      if (value !== null) own.current.add(value);
      know(value);
      if (item !== undefined) base.current = item;
    },
    [know],
  );

  const keepMine = useCallback(() => {
    const kept = pending.current;
    if (kept === null) return;
    rebase(kept);
    hold(null);
  }, [hold, rebase]);

  const changedNow = useCallback(() => pending.current, []);
  const baseNow = useCallback(() => base.current, []);

  const refused = useCallback(
    (current: T) => {
      know(stampOf(current));
      hold(current);
    },
    [hold, know, stampOf],
  );

  return { changed, changedNow, stored: markStored, keepMine, baseNow, refused };
}
