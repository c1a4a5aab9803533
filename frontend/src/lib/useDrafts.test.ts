import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { sameWords, useDraft, useDrafts } from './useDrafts';

describe('useDraft', () => {
  it.each([
    ['after it ended, with nothing typed since', false, []],
    ['after it ended, with words typed since', true, ['light in winter']],
  ])('a second save of a value the first one stored %s sends only what is new', async (_, typedSince, again) => {
    const sent: string[] = [];
    const { result } = renderHook(({ stored }) => useDraft(stored), { initialProps: { stored: 'light' } });
    act(() => result.current.set('light in'));
    await act(() => result.current.save(async (value) => void sent.push(value)));
    if (typedSince) act(() => result.current.set('light in winter'));
    // the move that left the field saves it too, before the stored value is read again
    await act(() => result.current.save(async (value) => void sent.push(value)));
    expect(sent).toEqual(['light in', ...again]);
  });

  it('a save that follows one running sends nothing when it would send the same words', async () => {
    const sent: string[] = [];
    let finish!: () => void;
    const { result } = renderHook(() => useDraft('light'));
    act(() => result.current.set('light in'));
    let first!: Promise<void>;
    act(() => {
      first = result.current.save((value) => new Promise<void>((resolve) => ((finish = resolve), sent.push(value))));
    });
    // the first save is on its way
    await act(async () => undefined);
    expect(sent).toEqual(['light in']);
    let second!: Promise<void>;
    act(() => {
      second = result.current.save(async (value) => void sent.push(value));
    });
    await act(async () => {
      finish();
      await first;
      await second;
    });
    expect(sent).toEqual(['light in']);
  });
});

describe('useDrafts', () => {
  // what the stored value is, the edits the person makes one after another, then a re-read of the stored value
  it.each([
    ['a blank typed at the end, then taken back', 'soil', ['soil ', 'soil'], null, 'soil'],
    ['a blank typed at the end', 'soil', ['soil '], null, 'soil '],
    ['a blank typed at the start, then taken back', 'soil', [' soil', 'soil'], null, 'soil'],
    ['an ideographic space typed at the end, then taken back, then a letter', 'soil', ['soil\u3000', 'soil', 'soils'], null, 'soils'],
    ['words typed and taken back', '土', ['土 XYZ', '土 XY', '土 X', '土 ', '土', '土です'], null, '土です'],
    ['a blank typed at the end, then the stored value read again with the same words', 'soil', ['soil '], 'soil', 'soil '],
    ['a blank typed at the end, then another stored value read', 'soil', ['soil '], 'sand', 'sand'],
  ] as const)('%s: the key shows exactly what the last edit made', (_, stored, edits, reread, shown) => {
    const { result, rerender } = renderHook(({ words }) => useDrafts({ goal: words }, '', sameWords), { initialProps: { words: stored as string } });
    for (const edit of edits) {
      act(() => result.current.set('goal', edit));
      expect(result.current.value('goal')).toBe(edit);
      // a key back at the stored words holds nothing unsaved
      expect(result.current.unsaved('goal')).toBe(!sameWords(edit, stored));
    }
    if (reread !== null) rerender({ words: reread });
    expect(result.current.value('goal')).toBe(shown);
  });

  // what the re-read after the save brings, and what the key shows then
  it.each([
    ['the words it stored', 'light in', 'light in'],
    ['another value, stored elsewhere after it', 'shade', 'shade'],
  ])('a stored value read while a save runs (a reading that left before the save was stored) is not taken for it: the key keeps its words, a save queued behind sends nothing older, and the re-read after the save brings %s', async (_, reread, shown) => {
    const sent: string[] = [];
    let finish!: () => void;
    const { result, rerender } = renderHook(({ words }) => useDrafts({ goal: words }, '', sameWords), { initialProps: { words: '' } });
    act(() => result.current.set('goal', 'light in'));
    let first!: Promise<void>;
    act(() => {
      first = result.current.save('goal', (value) => new Promise<void>((resolve) => ((finish = resolve), sent.push(value))));
    });
    await act(async () => undefined);
    // the item as it was before the save, read while it runs; a move's save waits behind it
    rerender({ words: 'light' });
    let second!: Promise<void>;
    act(() => {
      second = result.current.save('goal', async (value) => void sent.push(value));
    });
    await act(async () => {
      finish();
      await first;
      await second;
    });
    expect(result.current.value('goal')).toBe('light in');
    expect(result.current.unsaved('goal')).toBe(false);
    expect(sent).toEqual(['light in']);
    rerender({ words: reread });
    expect(result.current.value('goal')).toBe(shown);
  });
});
