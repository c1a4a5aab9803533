import { afterEach, describe, expect, it } from 'vitest';
import { readSessionString, writeSessionString } from '../../lib/storage';
import { readNoteDraft, tagsFromParam } from './newNote';
import { libraryNotesTarget } from './NotePage';
import { savedText } from './SaveStatus';
import { decideSave, isBlankNote, type NoteForm } from './useNoteAutosave';

const form = (patch: Partial<NoteForm> = {}): NoteForm => ({ title: 'Garden', content: '<p>Roses and roses</p>', tags: [], language: 'auto', ...patch });
const visit = (patch: Partial<{ tagsChanged: boolean; languageChosen: boolean; hadTags: boolean }> = {}) => ({
  tagsChanged: false,
  languageChosen: false,
  hadTags: false,
  ...patch,
});

describe('note saves', () => {
  it.each([
    ['the user changed the tags: sent as they are', form({ tags: ['a'] }), visit({ tagsChanged: true, hadTags: true }), ['a']],
    ['the user cleared the tags: an empty list is sent', form(), visit({ tagsChanged: true, hadTags: true }), []],
    ['the note came with tags: none sent, the stored ones stay', form({ tags: ['kept'] }), visit({ hadTags: true }), undefined],
    ['no tags at all: suggested from title and text', form(), visit(), ['roses', 'garden']],
    ['nothing to suggest: none sent', form({ title: '', content: '<p>a</p>' }), visit(), undefined],
  ])('%s', (_name, current, seen, tags) => {
    const { request } = decideSave(current, seen);
    expect(request.tags).toEqual(tags);
    expect(request.body).toBe(current.content);
    expect(request.title).toBe(current.title);
  });

  it.each([
    [form({ language: 'ko' }), visit({ languageChosen: true }), 'ko'],
    [form({ language: 'ko' }), visit(), undefined],
    [form({ language: 'auto' }), visit({ languageChosen: true }), undefined],
  ])('language %j', (current, seen, expected) => {
    expect(decideSave(current, seen).request.language_code).toBe(expected);
  });

  it.each([
    [{ title: '', content: '' }, true],
    [{ title: '  ', content: '<p> </p><ul><li><p></p></li></ul>' }, true],
    [{ title: 'T', content: '' }, false],
    [{ title: '', content: '<p>x</p>' }, false],
  ])('blank %j: %s', (value, blank) => {
    expect(isBlankNote(value)).toBe(blank);
  });

  const t = (key: string, values?: Record<string, string | number>) => (values ? `${key}${JSON.stringify(values)}` : key);
  it.each([
    [null, 'saved'],
    [0, 'saved_just_now'],
    [9_999, 'saved_just_now'],
    [10_000, 'saved_seconds_ago{"count":10}'],
    [59_999, 'saved_seconds_ago{"count":59}'],
    [60_000, 'saved_minutes_ago{"count":1}'],
    [3_599_999, 'saved_minutes_ago{"count":59}'],
  ])('saved %j ms ago reads %s', (ago, expected) => {
    const now = 1_700_000_000_000;
    expect(savedText(ago === null ? null : now - ago, now, t, 'en')).toBe(expected);
  });

  it('shows the clock time after an hour', () => {
    const now = Date.UTC(2025, 0, 1, 12, 0);
    expect(savedText(now - 2 * 3_600_000, now, t, 'en')).toMatch(/^saved_at\{"time":".+"\}$/);
  });
});

describe('note page addresses', () => {
  it.each([
    ['/library?tab=notes', '/library?tab=notes'],
    ['/library', '/library?tab=notes'],
    ['/library?tab=sources&q=x#f', '/library?tab=notes&q=x#f'],
    ['/library?type=web&spage=2', '/library?spage=2&tab=notes'],
    ['/search?q=roses', '/library?tab=notes'],
    ['/library/other', '/library?tab=notes'],
  ])('a delete from %s is handed to %s', (returnTo, target) => {
    expect(libraryNotesTarget(returnTo)).toBe(target);
  });

  it.each([
    ['a, ,b', ['a', 'b']],
    [' #Alpha,alpha , BETA', ['alpha', 'beta']],
    ['', []],
    [null, []],
  ])('tags %j', (value, tags) => {
    expect(tagsFromParam(value)).toEqual(tags);
  });
});

describe('note drafts', () => {
  afterEach(() => sessionStorage.clear());

  it('reads a stored draft and its tags', () => {
    writeSessionString('lumeth:note-draft:d1', JSON.stringify({ body: '# Plan', tags: ['#A', 3, 'b'] }));
    expect(readNoteDraft('d1')).toEqual({ body: '# Plan', tags: ['a', 'b'] });
    expect(readNoteDraft('missing')).toBeNull();
  });

  it('removes a draft that is not JSON at once', () => {
    writeSessionString('lumeth:note-draft:bad', '{not json');
    expect(readNoteDraft('bad')).toBeNull();
    expect(readSessionString('lumeth:note-draft:bad')).toBeNull();
  });
});
