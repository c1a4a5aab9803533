/// <reference types="node" />
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, posix, relative, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

// Rules that keep the source safe to run under the desktop's content
// security policy, keep requests and storage behind their modules, and keep
// the areas of the product (src/features/<area>) apart from each other.

// Tests run from the frontend folder.
const ROOT = join(process.cwd(), 'src');

interface SourceFile {
  /** Below src, with "/" separators. */
  path: string;
  text: string;
}

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return walk(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const ALL_FILES: SourceFile[] = walk(ROOT).map((path) => ({
  path: relative(ROOT, path).split(sep).join('/'),
  text: readFileSync(path, 'utf8'),
}));

const isTest = (path: string) => /\.test\.tsx?$/.test(path) || path.startsWith('test/');

/** The application's own code: no tests, no test helpers. */
const FILES = ALL_FILES.filter(({ path }) => !isTest(path));
const PATHS = new Set(ALL_FILES.map(({ path }) => path));

const offenders = (pattern: RegExp, allowed: (path: string) => boolean = () => false) =>
  FILES.filter(({ path, text }) => !allowed(path) && pattern.test(text)).map(({ path }) => path);

const IMPORT_PATTERNS = [
  // import … from '…', export … from '…' (also across lines)
  /\b(?:import|export)\s[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
  // import '…' (for its side effects)
  /\bimport\s*['"]([^'"]+)['"]/g,
  // import('…')
  /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
];

/** The modules a file imports or re-exports, as paths below src; packages are left out. */
function importedPaths(file: string, text: string): string[] {
  const found: string[] = [];
  for (const pattern of IMPORT_PATTERNS) {
    for (const match of text.matchAll(pattern)) {
      const specifier = match[1] ?? '';
      if (specifier.startsWith('.')) found.push(posix.normalize(posix.join(posix.dirname(file), specifier)));
    }
  }
  return found;
}

/** The feature a path below src belongs to, if any. */
function featureOf(path: string): string | undefined {
  return /^features\/([^/]+)(?:\/|$)/.exec(path)?.[1];
}

/** Imports of a file of one feature from another feature. */
function crossFeatureImports(file: string, text: string): string[] {
  const own = featureOf(file);
  if (own === undefined) return [];
  return importedPaths(file, text).filter((target) => {
    const other = featureOf(target);
    return other !== undefined && other !== own;
  });
}

/** Imports from outside a feature that reach past its index. */
// The endpoint catalogue registers every feature's endpoints at start-up and
// loads nothing else of them, so it names their endpoint modules.
const ENDPOINT_CATALOGUE = 'app/apiCatalogue.ts';

function deepFeatureImports(file: string, text: string): string[] {
  const own = featureOf(file);
  return importedPaths(file, text).filter((target) => {
    const feature = featureOf(target);
    if (feature === undefined || feature === own) return false;
    if (file === ENDPOINT_CATALOGUE && target === `features/${feature}/api`) return false;
    return target !== `features/${feature}` && target !== `features/${feature}/index`;
  });
}

const LOWER_LAYERS = ['api/', 'components/', 'lib/', 'i18n/'];
const UPPER_LAYERS = ['features/', 'pages/', 'layout/', 'app/'];

/** Imports that point upwards: shared code into features or the frame, features into pages. */
function upwardImports(file: string, text: string): string[] {
  const upper = LOWER_LAYERS.some((layer) => file.startsWith(layer))
    ? UPPER_LAYERS
    : file.startsWith('features/')
      ? ['pages/']
      : [];
  return importedPaths(file, text).filter((target) => upper.some((layer) => target.startsWith(layer)));
}

const violations = (files: readonly SourceFile[], check: (file: string, text: string) => string[]) =>
  files.flatMap(({ path, text }) => check(path, text).map((target) => `${path} → ${target}`));

describe('source rules', () => {
  it('finds the sources, the features and the files the rules name', () => {
    expect(FILES.length).toBeGreaterThan(50);
    expect(new Set(FILES.map(({ path }) => featureOf(path)).filter(Boolean)).size).toBeGreaterThanOrEqual(10);
    for (const path of ['lib/storage.ts', 'api/token.ts', 'api/cache.ts', 'app/apiCatalogue.ts']) expect(PATHS).toContain(path);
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

  it('every key handler leaves the keys of a composition to the input method', () => {
    // a file that listens to keys (a React handler, a page listener, a dialog's Escape, the
    // editor's bindings) asks the shared rule before it acts on one
    const listensToKeys = /\bonKeyDown\b|['"]keydown['"]|\bhandleKeyDown\b|\bonEscapeKeyDown\b|\bkeydownHandler\b|prosemirror-keymap/;
    const listening = FILES.filter(({ text }) => listensToKeys.test(text));
    expect(listening.length).toBeGreaterThan(20);
    const asksTheRule = /\b(isCompositionKey|searchFieldCompositionKey)\b/;
    expect(listening.filter(({ text }) => !asksTheRule.test(text)).map(({ path }) => path)).toEqual([]);
  });

  it('pages and feature UI reach the backend only through the request cache', () => {
    const ui = (path: string) => path.startsWith('pages/') || /^features\/[^/]+\/(components|hooks)\//.test(path);
    expect(FILES.filter(({ path }) => ui(path)).length).toBeGreaterThan(0);
    expect(offenders(/from '(\.\.\/)+api\/(baseQuery|stream|token)'/, (path) => !ui(path))).toEqual([]);
  });
});

describe('feature boundaries', () => {
  it.each([
    ['features/notes/api.ts', "import { api } from '../../api/cache';", []],
    ['features/notes/hooks/useNote.ts', "import { useGetNoteQuery } from '../api';", []],
    ['features/notes/components/NoteCard.tsx', "import { SourceChip } from '../../sources/components/SourceChip';", ['features/sources/components/SourceChip']],
    ['features/notes/index.ts', "export * from '../sources';", ['features/sources']],
    ['features/notes/api.test.ts', "const load = () => import('../graph');", ['features/graph']],
    ['features/notes/setup.ts', "import '../notes-archive/setup';", ['features/notes-archive/setup']],
    ['features/notes/types.ts', "import type {\n  SourceItem,\n} from '../sources/api';", ['features/sources/api']],
    ['pages/library/index.tsx', "import { useGetNotesQuery } from '../../features/notes';\nimport { useGetSourcesQuery } from '../../features/sources';", []],
  ])('%s importing %j crosses into %j', (file, text, expected) => {
    expect(crossFeatureImports(file, text)).toEqual(expected);
  });

  it.each([
    ['layout/CaptureSheet.tsx', "import { useCreateNoteMutation } from '../features/notes';", [], []],
    ['app/apiCatalogue.ts', "import '../features/notes/index';", [], []],
    ['app/apiCatalogue.ts', "import '../features/notes/api';", [], []],
    ['app/apiCatalogue.ts', "import '../features/notes/rules';", ['features/notes/rules'], []],
    ['layout/CaptureSheet.tsx', "import '../features/notes/api';", ['features/notes/api'], []],
    ['pages/notes/index.tsx', "import { NoteEditor } from '../../features/notes/components/NoteEditor';", ['features/notes/components/NoteEditor'], []],
    ['lib/documents.ts', "import { notesApi } from '../features/notes';", [], ['features/notes']],
    ['components/Card.tsx', "import { useAuth } from '../app/AuthProvider';", [], ['app/AuthProvider']],
    ['features/notes/hooks/useNote.ts', "import { NotePage } from '../../../pages/notes';", [], ['pages/notes']],
    ['features/notes/hooks/useNote.ts', "import { useProject } from '../../../layout/project/ProjectProvider';", [], []],
  ])('%s importing %j: past the index %j, upwards %j', (file, text, deep, upward) => {
    expect(deepFeatureImports(file, text)).toEqual(deep);
    expect(upwardImports(file, text)).toEqual(upward);
  });

  it('no feature imports another feature', () => {
    expect(violations(ALL_FILES, crossFeatureImports)).toEqual([]);
  });

  it('outside its folder a feature is imported only through its index', () => {
    expect(violations(ALL_FILES, deepFeatureImports)).toEqual([]);
  });

  it('shared code never imports features or the frame, and features never import pages', () => {
    expect(violations(FILES, upwardImports)).toEqual([]);
  });
});
