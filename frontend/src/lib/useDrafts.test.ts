import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useDraft } from './useDrafts';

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
