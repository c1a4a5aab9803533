import { act, render } from '@testing-library/react';
import {
  createMemoryRouter,
  MemoryRouter,
  RouterProvider,
  useLocation,
  useNavigate,
  useNavigationType,
  type Location,
  type NavigationType,
} from 'react-router';
import { describe, expect, it } from 'vitest';
import {
  readBoolParam,
  readEnumParam,
  readIntParam,
  readStringParam,
  updateSearch,
  isOwnAddressWrite,
  useAddressWriter,
  useQueryParam,
  type AddressWriter,
} from './queryState';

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

  it('keeps both of two members set before the page renders again', () => {
    const setters: Record<string, ReturnType<typeof useQueryParam>[1]> = {};
    let location = '';
    function Probe() {
      setters.tab = useQueryParam('tab', 'notes')[1];
      setters.sort = useQueryParam('sort', 'updated_at')[1];
      const current = useLocation();
      location = `${current.pathname}${current.search}`;
      return null;
    }
    const router = createMemoryRouter([{ path: '/library', element: <Probe /> }], { initialEntries: ['/library?q=a'] });
    render(<RouterProvider router={router} />);
    act(() => {
      setters.tab?.('insights');
      setters.sort?.('title');
    });
    expect(location).toBe('/library?q=a&tab=insights&sort=title');
  });
});

describe('useAddressWriter', () => {
  interface Seen {
    write: AddressWriter;
    navigate: ReturnType<typeof useNavigate>;
    location: Location;
    type: NavigationType;
  }
  const address = (location: Location) => `${location.pathname}${location.search}${location.hash}`;

  // The page as the router renders it: its writer and the address of its last render.
  function mount(router: 'data router' | 'MemoryRouter', path: string): Seen {
    const seen = {} as Seen;
    function Page() {
      seen.write = useAddressWriter();
      seen.navigate = useNavigate();
      seen.location = useLocation();
      seen.type = useNavigationType();
      return null;
    }
    if (router === 'data router') {
      render(<RouterProvider router={createMemoryRouter([{ path: '*', element: <Page /> }], { initialEntries: [path] })} />);
    } else {
      render(
        <MemoryRouter initialEntries={[path]}>
          <Page />
        </MemoryRouter>,
      );
    }
    return seen;
  }
  const routers = ['data router', 'MemoryRouter'] as const;

  it.each(routers)('%s: two writes before a render both stay, each replacing the entry', (router) => {
    const seen = mount(router, '/library?tab=notes');
    act(() => {
      seen.write((current) => ({ search: updateSearch(current.search, { q: 'graph' }) }));
      seen.write((current) => ({ search: updateSearch(current.search, { page: 2 }), hash: '#top' }));
    });
    expect(address(seen.location)).toBe('/library?tab=notes&q=graph&page=2#top');
    expect(seen.type).toBe('REPLACE');
  });

  it.each(routers)('%s: a push adds an entry with its state, marked as written by the page; an edit that returns null writes nothing', (router) => {
    const seen = mount(router, '/library#top');
    expect(isOwnAddressWrite(seen.location)).toBe(false);
    act(() => seen.write(() => ({ search: 'tab=insights' }), { push: true, state: { from: 'test' } }));
    expect(address(seen.location)).toBe('/library?tab=insights#top');
    expect(seen.type).toBe('PUSH');
    expect(seen.location.state).toMatchObject({ from: 'test' });
    expect(isOwnAddressWrite(seen.location)).toBe(true);
    const key = seen.location.key;
    act(() => seen.write(() => null));
    expect(seen.location.key).toBe(key);
  });

  it.each(routers)('%s: a write made after the router left the page is dropped', (router) => {
    const seen = mount(router, '/library');
    act(() => {
      seen.navigate('/search?q=a');
      seen.write(() => ({ search: 'tab=insights' }));
    });
    expect(address(seen.location)).toBe('/search?q=a');
  });
});
