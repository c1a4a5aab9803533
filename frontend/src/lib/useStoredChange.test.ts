import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useStoredChange } from './useStoredChange';

interface Item {
  version: number;
  text: string;
  /** A member the page does not edit. */
  seen?: number;
}

interface Props {
  stored: Item | undefined;
  unsaved: boolean;
  saving: boolean;
}

function track(first: Props) {
  const taken: Item[] = [];
  const hook = renderHook((props: Props) =>
    useStoredChange<Item>({
      ...props,
      stamp: (item) => item.version,
      same: (a, b) => a.text === b.text,
      take: (item) => taken.push(item),
    }),
  { initialProps: first });
  return { ...hook, taken };
}

const v = (version: number, text: string, seen?: number): Item => ({ version, text, seen });

describe('useStoredChange', () => {
  it('takes the first state read, and nothing while it is read', () => {
    const { rerender, taken, result } = track({ stored: undefined, unsaved: false, saving: false });
    expect(taken).toEqual([]);
    rerender({ stored: v(1, 'a'), unsaved: false, saving: false });
    expect(taken).toEqual([v(1, 'a')]);
    expect(result.current.changed).toBeNull();
  });

  // Each case: the state read after the first (v1 "a"), what the page holds, and what happens.
  it.each([
    { name: 'a state stored elsewhere, nothing unsaved: taken', read: v(2, 'b'), unsaved: false, taken: [v(2, 'b')], changed: null },
    { name: 'a state stored elsewhere over unsaved words: kept, said', read: v(2, 'b'), unsaved: true, taken: [], changed: v(2, 'b') },
    { name: 'a state of the page’s own save: no change', read: v(2, 'mine'), unsaved: true, own: 2, taken: [], changed: null },
    { name: 'a new state with the same in every edited field: no change', read: v(2, 'a', 7), unsaved: true, taken: [], changed: null },
    { name: 'a state older than one the page stored (a read that answered late): no change', read: v(2, 'b'), unsaved: false, own: 3, taken: [], changed: null },
  ])('$name', ({ read, unsaved, own, taken: expected, changed }) => {
    const { rerender, taken, result } = track({ stored: v(1, 'a'), unsaved: false, saving: false });
    taken.length = 0;
    if (own !== undefined) act(() => result.current.stored(own));
    rerender({ stored: read, unsaved, saving: false });
    expect(taken).toEqual(expected);
    expect(result.current.changed).toEqual(changed);
  });

  it('judges a state read while a save runs once the save has ended', () => {
    const { rerender, taken, result } = track({ stored: v(1, 'a'), unsaved: false, saving: false });
    taken.length = 0;
    rerender({ stored: v(2, 'mine'), unsaved: false, saving: true });
    expect(taken).toEqual([]);
    act(() => result.current.stored(2));
    rerender({ stored: v(2, 'mine'), unsaved: false, saving: false });
    expect(taken).toEqual([]);
    expect(result.current.changed).toBeNull();
  });

  it('keeps the words over the newest state stored elsewhere, takes it once nothing is unsaved, and "keep mine" builds on it', () => {
    const { rerender, taken, result } = track({ stored: v(1, 'a'), unsaved: false, saving: false });
    taken.length = 0;
    rerender({ stored: v(2, 'b'), unsaved: true, saving: false });
    rerender({ stored: v(3, 'c'), unsaved: true, saving: false });
    expect(result.current.changed).toEqual(v(3, 'c'));
    expect(result.current.changedNow()).toEqual(v(3, 'c'));
    // the words taken back: the newest state is taken
    rerender({ stored: v(3, 'c'), unsaved: false, saving: false });
    expect(taken).toEqual([v(3, 'c')]);
    expect(result.current.changed).toBeNull();

    rerender({ stored: v(4, 'd'), unsaved: true, saving: false });
    expect(result.current.changed).toEqual(v(4, 'd'));
    act(() => result.current.keepMine());
    expect(result.current.changed).toBeNull();
    expect(result.current.changedNow()).toBeNull();
    // the person's version stored over it, read back: no change
    act(() => result.current.stored(5));
    rerender({ stored: v(5, 'mine'), unsaved: false, saving: false });
    expect(taken).toEqual([v(3, 'c')]);
    expect(result.current.changed).toBeNull();
  });

  it('holds a refusal’s state as the change, keeps it over a late read, and builds on it once the person says so', () => {
    const { rerender, taken, result } = track({ stored: v(1, 'a'), unsaved: false, saving: false });
    taken.length = 0;
    expect(result.current.baseNow()).toEqual(v(1, 'a'));
    rerender({ stored: v(1, 'a'), unsaved: true, saving: false });
    act(() => result.current.refused(v(3, 'elsewhere')));
    expect(result.current.changed).toEqual(v(3, 'elsewhere'));
    expect(result.current.baseNow()).toEqual(v(1, 'a'));
    // a read that left before the other state was stored changes nothing
    rerender({ stored: v(2, 'older'), unsaved: true, saving: false });
    expect(result.current.changed).toEqual(v(3, 'elsewhere'));
    rerender({ stored: v(3, 'elsewhere'), unsaved: true, saving: false });
    expect(result.current.changed).toEqual(v(3, 'elsewhere'));
    expect(taken).toEqual([]);
    act(() => result.current.keepMine());
    expect(result.current.changed).toBeNull();
    expect(result.current.baseNow()).toEqual(v(3, 'elsewhere'));
    // the page's own save answers its state: the base of the next save
    act(() => result.current.stored(4, v(4, 'mine')));
    expect(result.current.baseNow()).toEqual(v(4, 'mine'));
  });
});
