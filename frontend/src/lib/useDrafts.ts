import { useEffect, useMemo, useReducer, useRef } from 'react';

// Local edits of stored values that a save writes back, one per key (a routing row, a
// title, a text box). A key shows its stored value until the person edits it; from then
// on it shows the edit, exactly as the person made it, and a re-read of the stored values
// never overwrites it. An edit that brings the key back to its stored value is in step with
// it (nothing unsaved), and still shows what the person made: no comparison undoes a key.
// A save sends what the key holds when the save starts, after any save of the same key that
// still runs. Once it has succeeded, the key follows its stored value again from the next
// change of it read after the save (the re-read that brings what was saved), unless it was
// edited meanwhile: those words stay, still unsaved. A stored value that holds what the key shows, by `same`,
// leaves the key as it is. A save that fails keeps the words too: the key holds them,
// unsaved, ready to be sent again.

/** Whether two values are the same as far as storing them goes (the stored form of the one is the other's). */
export type Same<T> = (a: T, b: T) => boolean;

/**
 * A field's text and a stored one hold the same words: the service trims what it stores, so
 * blanks at the ends are not words. A field in step with its stored text keeps showing just
 * what it holds (a stored value that arrives while the person types never takes a blank from
 * under the caret), and a key that brings it back to the stored words is a key like any other.
 */
export const sameWords: Same<string> = (a, b) => a.trim() === b.trim();

export interface Drafts<T> {
  /** What the key shows: its edit, else its stored value. */
  value(key: string): T;
  /** An edit by the person: the key shows `value` from now on, whatever is stored. */
  set(key: string, value: T): void;
  /** Drops the key's edit: it shows its stored value again. */
  discard(key: string): void;
  /** The key shows `value` until its stored value next changes (a reset that the next read brings). */
  settle(key: string, value: T): void;
  /** Whether a save of the key runs or waits. */
  saving(key: string): boolean;
  /** Whether the key holds words no save has stored yet: an edit not sent, or a save on its way. */
  unsaved(key: string): boolean;
  /**
   * Saves the key: `send` gets what the key holds once the saves before it have ended.
   * A save that finds the value the last save stored, with nothing typed since, sends nothing.
   * Rejects with the failure of `send`; the key then still holds what it held.
   */
  save(key: string, send: (value: T) => Promise<unknown>): Promise<void>;
}

interface Entry<T> {
  value: T;
  /** What the value was last in step with: the stored value when the edit began, or the value last saved. */
  base: T;
}

type Stored<T> = Readonly<Partial<Record<string, T>>>;

export function useDrafts<T>(stored: Stored<T>, empty: T, same: Same<T> = Object.is): Drafts<T> {
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  const live = useRef({ stored, empty, same });
  live.current = { stored, empty, same };
  const entries = useRef(new Map<string, Entry<T>>());
  const pending = useRef(new Map<string, number>());
  const chains = useRef(new Map<string, Promise<void>>());
  const lastSaved = useRef(new Map<string, T>());

  // A key without an edit of its own takes the new stored value when it changes, unless that
  // value holds what the key shows: then the key stays as it is, in step with it.
  const seen = useRef(stored);
  useEffect(() => {
    const before = seen.current;
    seen.current = stored;
    if (before === stored) return;
    const { empty: none, same: equal } = live.current;
    let dropped = false;
    for (const [key, entry] of entries.current) {
      if ((pending.current.get(key) ?? 0) > 0) continue;
      const now = read(stored, key, none);
      if (equal(read(before, key, none), now)) continue;
      if (!equal(entry.value, entry.base)) continue;
      if (equal(entry.value, now)) entry.base = now;
      else {
        entries.current.delete(key);
        dropped = true;
      }
    }
    if (dropped) rerender();
  }, [stored]);

  return useMemo<Drafts<T>>(() => {
    const storedOf = (key: string) => read(live.current.stored, key, live.current.empty);
    const busy = (key: string) => (pending.current.get(key) ?? 0) > 0;
    const count = (key: string, by: number) => {
      const next = (pending.current.get(key) ?? 0) + by;
      if (next > 0) pending.current.set(key, next);
      else pending.current.delete(key);
      rerender();
    };
    return {
      value(key) {
        const entry = entries.current.get(key);
        return entry ? entry.value : storedOf(key);
      },
      set(key, value) {
        const entry = entries.current.get(key);
        const stored = storedOf(key);
        // back to the stored value with nothing on its way: in step with it again, showing what was typed
        const base = !busy(key) && live.current.same(value, stored) ? stored : entry ? entry.base : stored;
        entries.current.set(key, { value, base });
        rerender();
      },
      discard(key) {
        entries.current.delete(key);
        rerender();
      },
      settle(key, value) {
        entries.current.set(key, { value, base: value });
        rerender();
      },
      saving: busy,
      unsaved(key) {
        if (busy(key)) return true;
        const entry = entries.current.get(key);
        return entry !== undefined && !live.current.same(entry.value, entry.base);
      },
      save(key, send) {
        const before = chains.current.get(key);
        count(key, 1);
        const run = (before ?? Promise.resolve()).then(async () => {
          const { same: equal } = live.current;
          const entry = entries.current.get(key);
          const sent = entry ? entry.value : storedOf(key);
          const saved = lastSaved.current.get(key);
          // Nothing to send: the value is what the last save stored and nothing was typed since
          // (a field saved as it is left, and saved again by the move that left it).
          const inStep = !entry || equal(entry.value, entry.base);
          if (saved !== undefined && equal(sent, saved) && (before || inStep)) return;
          await send(sent);
          lastSaved.current.set(key, sent);
          // The key is in step with what it stored. A stored value read while the save ran is
          // not taken for it: that reading may have left before the save was stored (the item
          // as it was created, a re-read after another key's save), and showing it would put
          // older words under the caret, which a save queued behind this one would then send.
          // The re-read that follows the save brings the stored value, which the key follows.
          const now = entries.current.get(key);
          if (now) now.base = sent;
        });
        const settled = run.then(
          () => undefined,
          () => undefined,
        );
        chains.current.set(key, settled);
        void settled.then(() => {
          if (chains.current.get(key) === settled) chains.current.delete(key);
          count(key, -1);
        });
        return run;
      },
    };
  }, []);
}

function read<T>(stored: Stored<T>, key: string, empty: T): T {
  const value = stored[key];
  return value === undefined ? empty : value;
}

const ONLY = 'value';

export interface Draft<T> {
  value: T;
  set(value: T): void;
  discard(): void;
  saving: boolean;
  unsaved: boolean;
  save(send: (value: T) => Promise<unknown>): Promise<void>;
}

/** One edited value of a stored one: `useDrafts` with a single key. */
export function useDraft<T>(stored: T, same: Same<T> = Object.is): Draft<T> {
  const record = useMemo(() => ({ [ONLY]: stored }), [stored]);
  const drafts = useDrafts<T>(record, stored, same);
  return {
    value: drafts.value(ONLY),
    set: (value) => drafts.set(ONLY, value),
    discard: () => drafts.discard(ONLY),
    saving: drafts.saving(ONLY),
    unsaved: drafts.unsaved(ONLY),
    save: (send) => drafts.save(ONLY, send),
  };
}
