/// <reference types="node" />
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

// Rules that keep the source safe to run under the desktop's content
// security policy and keep requests and storage behind their modules.

// Tests run from the frontend folder.
const ROOT = join(process.cwd(), 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'test' ? [] : sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const FILES = sources(ROOT).map((path) => ({ path: relative(ROOT, path).split(sep).join('/'), text: readFileSync(path, 'utf8') }));

const offenders = (pattern: RegExp, allowed: (path: string) => boolean = () => false) =>
  FILES.filter(({ path, text }) => !allowed(path) && pattern.test(text)).map(({ path }) => path);

describe('source rules', () => {
  it('finds the sources', () => {
    expect(FILES.length).toBeGreaterThan(50);
  });

  it('never evaluates text as code', () => {
    expect(offenders(/\beval\s*\(|new\s+Function\s*\(|\bFunction\s*\(\s*['"`]/)).toEqual([]);
  });

  it('never inserts raw HTML', () => {
    expect(offenders(/dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write/)).toEqual([]);
  });

  it('only the API module calls fetch', () => {
    expect(offenders(/\bfetch\s*\(/, (path) => path.startsWith('api/'))).toEqual([]);
  });

  it('only the storage module touches local storage', () => {
    expect(offenders(/localStorage|sessionStorage/, (path) => path === 'lib/storage.ts')).toEqual([]);
  });

  it('only the token module reads the stored token', () => {
    expect(offenders(/AUTH_TOKEN_STORAGE_KEY/, (path) => path === 'api/token.ts' || path === 'lib/storage.ts')).toEqual([]);
  });

  it('pages reach the backend only through the request cache', () => {
    expect(offenders(/from '\.\.\/\.\.\/api\/(baseQuery|stream|token)'/, (path) => !path.startsWith('pages/'))).toEqual([]);
  });
});
