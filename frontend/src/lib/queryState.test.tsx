import { act, render } from '@testing-library/react';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router';
import { describe, expect, it } from 'vitest';
import { readBoolParam, readEnumParam, readIntParam, readStringParam, updateSearch, useQueryParam } from './queryState';

describe('reading query members', () => {
  it.each([
    ['?page=3', 3],
    ['?page=0', 1],
    ['?page=-2', 1],
    ['?page=99', 50],
    ['?page=2.5', 1],
    ['?page=abc', 1],
    ['?page=', 1],
    ['', 1],
    ['?page=9007199254740993', 1],
  ])('readIntParam(%j) = %i', (search, expected) => {
    expect(readIntParam(search, 'page', 1, { min: 1, max: 50 })).toBe(expected);
  });

  it.each([
    ['?tab=insights', 'insights'],
    ['?tab=INSIGHTS', 'notes'],
    ['?tab=other', 'notes'],
    ['', 'notes'],
  ])('readEnumParam(%j) = %s', (search, expected) => {
    expect(readEnumParam(search, 'tab', ['notes', 'sources', 'insights'] as const, 'notes')).toBe(expected);
  });

  it.each([
    ['?open=true', true],
    ['?open=1', true],
    ['?open=false', false],
    ['?open=0', false],
    ['?open=yes', false],
    ['', false],
  ])('readBoolParam(%j) = %s', (search, expected) => {
    expect(readBoolParam(search, 'open')).toBe(expected);
  });

  it('reads text with a default and decodes it', () => {
    expect(readStringParam('?q=a%20b%26c', 'q')).toBe('a b&c');
    expect(readStringParam('', 'q', 'none')).toBe('none');
  });
});

describe('updateSearch', () => {
  it.each([
    ['', { q: 'graph' }, {}, 'q=graph'],
    ['q=a&tab=notes', { tab: 'sources' }, {}, 'q=a&tab=sources'],
    ['q=a&tab=notes', { tab: 'notes' }, { tab: 'notes' }, 'q=a'],
    ['q=a&page=2', { page: 1 }, { page: 1 }, 'q=a'],
    ['q=a&page=2', { page: 3 }, { page: 1 }, 'q=a&page=3'],
    ['q=a', { q: '' }, {}, ''],
    ['q=a', { q: null }, {}, ''],
    ['q=a', { flag: false }, {}, 'q=a&flag=false'],
    ['q=a', { flag: false }, { flag: false }, 'q=a'],
    ['', { q: 'a b&c' }, {}, 'q=a+b%26c'],
  ])('%j + %j (defaults %j) = %j', (search, updates, defaults, expected) => {
    expect(updateSearch(search, updates, defaults)).toBe(expected);
  });
});

describe('useQueryParam', () => {
  it('reads and writes one member, dropping it at its default', () => {
    let captured: ReturnType<typeof useQueryParam> | undefined;
    let location = '';
    function Probe() {
      captured = useQueryParam('tab', 'notes');
      const current = useLocation();
      location = `${current.pathname}${current.search}`;
      return null;
    }
    const router = createMemoryRouter([{ path: '/library', element: <Probe /> }], {
      initialEntries: ['/library?tab=sources&q=a'],
    });
    render(<RouterProvider router={router} />);
    expect(captured?.[0]).toBe('sources');
    act(() => captured?.[1]('notes'));
    expect(location).toBe('/library?q=a');
    expect(captured?.[0]).toBe('notes');
    act(() => captured?.[1]('insights'));
    expect(location).toBe('/library?q=a&tab=insights');
  });
});
