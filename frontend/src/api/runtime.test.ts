import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { apiBaseUrlFor, isLocalRuntime, resolveApiOriginFor } from './runtime';

const loc = (href: string) => {
  const url = new URL(href);
  return { protocol: url.protocol, hostname: url.hostname, port: url.port, origin: url.origin };
};

describe('resolveApiOriginFor', () => {
  it.each([
    ['injected port', 'https://app.example', 51234, 'http://127.0.0.1:51234'],
    ['port 0 is ignored', 'https://app.example', 0, 'https://app.example'],
    ['negative port is ignored', 'https://app.example', -5, 'https://app.example'],
    ['non-numeric port is ignored', 'https://app.example', '51234', 'https://app.example'],
    ['NaN port is ignored', 'https://app.example', Number.NaN, 'https://app.example'],
    ['localhost dev server', 'http://localhost:5173/library', undefined, 'http://localhost:8080'],
    ['loopback preview', 'http://127.0.0.1:4173/', undefined, 'http://127.0.0.1:8080'],
    ['served from 8080 itself', 'http://localhost:8080/', undefined, 'http://localhost:8080'],
    ['localhost without port', 'http://localhost/', undefined, 'http://localhost:8080'],
    ['another host', 'https://kb.example.org:9443/x', undefined, 'https://kb.example.org:9443'],
  ])('%s', (_name, href, port, expected) => {
    expect(resolveApiOriginFor(loc(href), port)).toBe(expected);
  });

  it('is "/" without a window location', () => {
    expect(resolveApiOriginFor(null, undefined)).toBe('/');
  });
});

describe('apiBaseUrlFor', () => {
  it.each([
    ['http://127.0.0.1:51234', 'http://127.0.0.1:51234/api/v1'],
    ['http://127.0.0.1:51234/', 'http://127.0.0.1:51234/api/v1'],
    ['https://x.example/api/v1', 'https://x.example/api/v1'],
    ['https://x.example/api/v1/', 'https://x.example/api/v1'],
    ['/', '/api/v1'],
  ])('%s', (origin, expected) => {
    expect(apiBaseUrlFor(origin)).toBe(expected);
  });
});

describe('isLocalRuntime', () => {
  beforeEach(() => {
    delete window.__LUMETH_API_PORT__;
  });

  afterEach(() => {
    delete window.__LUMETH_DESKTOP__;
    delete window.__LUMETH_MODE__;
    delete window.__LUMETH_API_PORT__;
  });

  it.each([
    [{}, false],
    [{ __LUMETH_DESKTOP__: true }, true],
    [{ __LUMETH_MODE__: 'local' }, true],
    [{ __LUMETH_MODE__: 'cloud' }, false],
    [{ __LUMETH_API_PORT__: 8123 }, true],
    [{ __LUMETH_API_PORT__: 0 }, false],
  ])('%j → %s', (globals, expected) => {
    Object.assign(window, globals);
    expect(isLocalRuntime()).toBe(expected);
  });
});
