import { describe, expect, it } from 'vitest';
import { pagerItems } from '../../components/PageNumbers';
import { activeFilterCount, libraryAddress, pageCount, readLibraryState, readPage, writeLibraryState } from './libraryState';

describe('library address state', () => {
  it.each([
    ['', { tab: 'sources', sort: 'updated_at', source: 'all', istat: null, npage: 1 }],
    ['?tab=notes&sort=title&npage=3', { tab: 'notes', sort: 'title', npage: 3 }],
    ['?tab=web', { tab: 'sources', source: 'web' }],
    ['?type=web', { tab: 'sources', source: 'web' }],
    ['?type=pdfs&source=audio', { tab: 'sources', source: 'audio' }],
    ['?type=insights', { tab: 'insights' }],
    ['?tab=notes&type=web', { tab: 'notes', source: 'all' }],
    ['?tab=NOTES&sort=name&source=video&istat=gone', { tab: 'sources', sort: 'updated_at', source: 'all', istat: null }],
    ['?istat=archived&ipage=2', { istat: 'archived', ipage: 2 }],
    ['?returnTo=%2Fsessions', { returnTo: '/sessions' }],
    ['?returnTo=%2F%2Fevil.example', { returnTo: null }],
    ['?q=a%20b', { q: 'a b' }],
  ])('reads %j', (search, expected) => {
    expect(readLibraryState(search)).toMatchObject(expected);
  });

  it.each([
    ['1', 1],
    ['7', 7],
    ['0', 1],
    ['-2', 1],
    ['2.5', 1],
    ['+3', 1],
    ['x', 1],
    ['', 1],
    [null, 1],
    ['99999999999999999999', 1],
  ])('page %j reads as %i', (value, page) => {
    expect(readPage(value)).toBe(page);
  });

  it.each([
    // defaults never appear in the address
    ['', { tab: 'sources', sort: 'updated_at', source: 'all', npage: 1 }, ''],
    ['tab=notes&npage=3', { npage: 1 }, 'tab=notes'],
    ['', { tab: 'notes', sort: 'title', npage: 2 }, 'tab=notes&sort=title&npage=2'],
    ['tab=notes&sort=title', { sort: 'updated_at' }, 'tab=notes'],
    // the older `type` goes with the next change; a source kind in it stays as the filter
    ['type=web', { q: 'roses' }, 'q=roses&source=web'],
    ['type=notes&returnTo=%2Fgraph', { npage: 2 }, 'returnTo=%2Fgraph&tab=notes&npage=2'],
    ['tab=insights&istat=draft', { istat: null }, 'tab=insights'],
    ['q=old#frag', { q: '' }, ''],
    ['tab=sources&source=web&spage=4', { source: 'all', spage: 1 }, ''],
  ])('writes %j + %j as %j', (search, change, expected) => {
    expect(writeLibraryState(search, change as never)).toBe(expected);
  });

  it.each([
    [0, 50, 1],
    [50, 50, 1],
    [51, 50, 2],
    [250, 100, 3],
    [null, 50, 1],
  ])('%j items at %i a page make %i pages', (total, size, pages) => {
    expect(pageCount(total, size)).toBe(pages);
  });

  it('hands on the address with the live filter text', () => {
    expect(libraryAddress('/library', '?tab=notes&q=old', '#top', 'new text')).toBe('/library?tab=notes&q=new+text#top');
    expect(libraryAddress('/library', '?q=old', '', '  ')).toBe('/library');
  });

  it.each([
    ['?tab=notes&sort=created_at', 1],
    ['?tab=notes&source=web', 0],
    ['?source=web', 1],
    ['?tab=insights&istat=draft', 1],
    ['?tab=insights&sort=title', 0],
  ])('active filters of %s: %i', (search, count) => {
    expect(activeFilterCount(readLibraryState(search))).toBe(count);
  });
});

describe('pager page numbers', () => {
  it.each([
    [1, 1, [1]],
    [7, 4, [1, 2, 3, 4, 5, 6, 7]],
    [10, 1, [1, 2, 3, 4, 5, 'gap', 10]],
    [10, 4, [1, 2, 3, 4, 5, 'gap', 10]],
    [10, 5, [1, 'gap', 4, 5, 6, 'gap', 10]],
    [10, 7, [1, 'gap', 6, 7, 8, 9, 10]],
    [10, 10, [1, 'gap', 6, 7, 8, 9, 10]],
    [8, 5, [1, 'gap', 4, 5, 6, 7, 8]],
    [8, 99, [1, 'gap', 4, 5, 6, 7, 8]],
  ])('%i pages, page %i: %j', (pages, current, expected) => {
    expect(pagerItems(pages, current)).toEqual(expected);
  });
});
