import { afterEach, describe, expect, it } from 'vitest';
import { dropKeptDraft, keepDraft, readKeptDraft } from './keptDrafts';

const isText = (words: unknown): words is string => typeof words === 'string';

afterEach(() => localStorage.clear());

describe('kept drafts', () => {
  it.each([
    { name: 'the user who typed them reads them', reader: 'user-1', item: 'note:a', found: 'roses' },
    { name: 'another account never does', reader: 'user-2', item: 'note:a', found: null },
    { name: 'another item of the same user holds none of them', reader: 'user-1', item: 'note:b', found: null },
    { name: 'nobody signed in reads nothing', reader: '', item: 'note:a', found: null },
  ])('$name', ({ reader, item, found }) => {
    expect(keepDraft('user-1', 'note:a', 'roses', 3)).toBe(true);
    expect(readKeptDraft(reader, item, isText)?.words ?? null).toBe(found);
  });

  it('a draft stays until it is dropped, with the state it was typed on; a newer one takes its place', () => {
    keepDraft('user-1', 'note:a', 'roses', 3);
    keepDraft('user-1', 'note:a', 'roses in June', 4);
    expect(readKeptDraft('user-1', 'note:a', isText)).toMatchObject({ words: 'roses in June', base: 4 });
    expect(readKeptDraft('user-1', 'note:a', isText)).not.toBeNull();
    dropKeptDraft('user-1', 'note:a');
    expect(readKeptDraft('user-1', 'note:a', isText)).toBeNull();
  });

  it('a draft the page cannot read (damaged, or of another form) is removed', () => {
    keepDraft('user-1', 'note:a', { not: 'text' });
    expect(readKeptDraft('user-1', 'note:a', isText)).toBeNull();
    expect(Object.keys(localStorage)).toEqual([]);
    localStorage.setItem('lumeth:kept-draft:user-1:note:a', '{broken');
    expect(readKeptDraft('user-1', 'note:a', isText)).toBeNull();
  });

  it('nobody signed in keeps nothing', () => {
    expect(keepDraft('', 'note:a', 'roses')).toBe(false);
    expect(Object.keys(localStorage)).toEqual([]);
  });
});
