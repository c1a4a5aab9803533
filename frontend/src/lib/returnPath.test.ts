import { describe, expect, it } from 'vitest';
import { isSafeReturnPath, safeReturnPath } from './returnPath';

describe('isSafeReturnPath', () => {
  it.each([
    ['/', true],
    ['/sessions', true],
    ['/library?tab=notes&q=a%20b#frag', true],
    ['/notes/abc/', true],
    ['/a//b', true],
    ['/%2F%2Fevil.example', true],
    ['//evil.example', false],
    ['///evil.example', false],
    ['/\\evil.example', false],
    ['\\\\evil.example', false],
    ['https://evil.example', false],
    ['javascript:alert(1)', false],
    ['sessions', false],
    ['', false],
    [' /sessions', false],
    ['/sessions ', false],
    ['/ses sions', false],
    ['/\t/evil.example', false],
    ['/\n/evil.example', false],
    ['/\r\n', false],
    ['/\u0000', false],
    ['/\u007f', false],
    ['/\u00a0x', false],
    ['/\u2028x', false],
    ['/\u3000x', false],
    ['/\ufeffx', false],
    [null, false],
    [undefined, false],
  ])('%j → %s', (value, expected) => {
    expect(isSafeReturnPath(value)).toBe(expected);
  });

  it('falls back for unsafe paths', () => {
    expect(safeReturnPath('//x', '/sessions')).toBe('/sessions');
    expect(safeReturnPath('/graph', '/sessions')).toBe('/graph');
  });
});
