import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateNoteRequest } from '../../features/notes';
import { AUTOSAVE_DELAY_MS, useNoteAutosave } from './useNoteAutosave';

const loaded = { title: 'Plan', content: '<p>one</p>', tags: ['kept'], language: 'auto' };

function setup(save: (request: UpdateNoteRequest) => Promise<unknown>) {
  const hook = renderHook(() => useNoteAutosave({ save }));
  act(() => hook.result.current.load(loaded));
  return hook;
}

const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('note autosave', () => {
  it('saves two seconds after the last change, and again when undone back to the loaded text', async () => {
    const sent: UpdateNoteRequest[] = [];
    const { result } = setup(async (request) => sent.push(request));
    expect(result.current.status).toBe('saved');
    act(() => result.current.change({ content: '<p>one two</p>' }));
    expect(result.current.status).toBe('unsaved');
    await wait(AUTOSAVE_DELAY_MS - 10);
    expect(sent).toEqual([]);
    await wait(10);
    expect(sent).toEqual([{ body: '<p>one two</p>', title: 'Plan' }]);
    expect(result.current.status).toBe('saved');
    act(() => result.current.change({ content: '<p>one</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(sent.map((r) => r.body)).toEqual(['<p>one two</p>', '<p>one</p>']);
  });

  it('saves the edits made during a save after it, and nothing when the form is back where it was', async () => {
    let finish: () => void = () => undefined;
    const sent: string[] = [];
    const { result } = setup((request) => {
      sent.push(request.body);
      return new Promise<void>((resolve) => {
        finish = resolve;
      });
    });
    act(() => result.current.change({ content: '<p>a</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(result.current.status).toBe('saving');
    act(() => result.current.change({ content: '<p>ab</p>' }));
    await act(async () => {
      void result.current.saveNow();
    });
    await act(async () => finish());
    await wait(0);
    expect(sent).toEqual(['<p>a</p>', '<p>ab</p>']);
    await act(async () => finish());
    expect(result.current.status).toBe('saved');
    act(() => result.current.change({ title: 'Plan' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(sent).toHaveLength(2);
  });

  it.each([
    ['a rejected promise', false],
    ['a throw before any promise', true],
  ])('keeps the edits of a save failed by %s and tries again with the next change', async (_name, atOnce) => {
    let fail = true;
    const sent: string[] = [];
    const { result } = setup((request) => {
      sent.push(request.body);
      if (fail && atOnce) throw new Error('offline');
      return fail ? Promise.reject(new Error('offline')) : Promise.resolve();
    });
    act(() => result.current.change({ content: '<p>kept</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(result.current.status).toBe('error');
    expect(result.current.form.content).toBe('<p>kept</p>');
    fail = false;
    act(() => result.current.change({ content: '<p>kept!</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual(['<p>kept</p>', '<p>kept!</p>']);
    expect(result.current.status).toBe('saved');
  });

  it('a failed title save brings the old title back', async () => {
    const { result } = setup(async () => {
      throw new Error('refused');
    });
    let outcome: { ok: boolean } = { ok: true };
    await act(async () => {
      outcome = await result.current.saveTitle('New title');
    });
    expect(outcome.ok).toBe(false);
    expect(result.current.form.title).toBe('Plan');
  });
});

describe('note autosave while a save runs', () => {
  it('a title saved during an autosave is sent after it and kept', async () => {
    const finishers: (() => void)[] = [];
    const sent: UpdateNoteRequest[] = [];
    const { result } = setup((request) => {
      sent.push(request);
      return new Promise<void>((resolve) => finishers.push(resolve));
    });
    act(() => result.current.change({ content: '<p>one two</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(result.current.status).toBe('saving');
    let outcome: Promise<{ ok: boolean }> = Promise.resolve({ ok: false });
    act(() => {
      outcome = result.current.saveTitle('Renamed');
    });
    await act(async () => finishers[0]?.());
    expect(sent.map((request) => request.title)).toEqual(['Plan', 'Renamed']);
    await act(async () => finishers[1]?.());
    expect(await outcome).toEqual({ ok: true });
    expect(result.current.form.title).toBe('Renamed');
    expect(result.current.status).toBe('saved');
  });

  it('an edit held back from the form keeps the note unsaved, also when a save ends meanwhile', async () => {
    let finish: () => void = () => undefined;
    const { result } = setup(
      () =>
        new Promise<void>((resolve) => {
          finish = resolve;
        }),
    );
    act(() => result.current.hold());
    expect(result.current.status).toBe('unsaved');
    act(() => result.current.change({ content: '<p>typed</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    act(() => result.current.hold());
    await act(async () => finish());
    expect(result.current.status).toBe('unsaved');
    act(() => result.current.change({ content: '<p>typed</p>' }));
    await wait(AUTOSAVE_DELAY_MS);
    expect(result.current.status).toBe('saved');
  });
});
