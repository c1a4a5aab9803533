import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join, relative } from 'node:path';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// Shared chunks that the boot page preloads: framework, router, request
// cache, translation, icons, the app's own start-up modules (request layer,
// sign-in state, locales, every feature's endpoints) and the shared components that nearly every screen
// shows (buttons, cards, item cards, badges, inputs, the page frame and detail
// header, error and empty states, the brand). Everything else is
// split per page group. Each chunk is a file the page waits for, so modules
// that always load together go into one.
const VENDOR_GROUPS: { name: string; test: RegExp; minShareCount?: number }[] = [
  { name: 'framework', test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
  { name: 'router', test: /[\\/]node_modules[\\/](react-router|cookie|set-cookie-parser)[\\/]/ },
  { name: 'request-cache', test: /[\\/]node_modules[\\/](@reduxjs|redux|react-redux|immer|reselect|redux-thunk|use-sync-external-store)[\\/]/ },
  { name: 'translation', test: /[\\/]node_modules[\\/](use-intl|intl-messageformat|@formatjs|icu-minify|@schummar)[\\/]/ },
  // An icon that only one page group shows stays in that group's chunk.
  { name: 'icons', test: /[\\/]node_modules[\\/]lucide-react[\\/]/, minShareCount: 2 },
  {
    name: 'boot',
    test: /[\\/]src[\\/](api[\\/][A-Za-z]+\.ts|i18n[\\/](catalogues|locales|LocaleProvider)\.tsx?|app[\\/]AuthProvider\.tsx|lib[\\/](returnPath|safeLink|storage)\.ts|features[\\/][a-z-]+[\\/]api\.ts)$/,
  },
  { name: 'ui', test: /[\\/]src[\\/]components[\\/](Button|Spinner|ErrorState|EmptyState|Brand|Card|Page|Controls|Badge|ItemCard|DetailHeader)\.(tsx|module\.css)$/ },
];

// Chunks that only some pages load, never preloaded by the boot page: the
// rich-text editor (note pages), the markdown parser and the graph drawing
// (the graph page and the session map).
const LAZY_GROUPS: { name: string; test: RegExp }[] = [
  {
    name: 'editor',
    test: /[\\/]node_modules[\\/](prosemirror-[a-z-]+|orderedmap|rope-sequence|w3c-keyname)[\\/]/,
  },
  {
    name: 'graph-drawing',
    test: /[\\/]node_modules[\\/](sigma|graphology[a-z-]*|events|obliterator|pandemonium|mnemonist)[\\/]/,
  },
  { name: 'markdown-parser', test: /[\\/]node_modules[\\/]marked[\\/]/ },
];

// The unit test files, and those of them that replace a module with vi.mock.
const TEST_FILES = ['src/**/*.test.{ts,tsx}'];
const MOCKING_TEST_FILES = (readdirSync(join(import.meta.dirname, 'src'), { recursive: true, encoding: 'utf8' }) as string[])
  .filter((file) => /\.test\.tsx?$/.test(file))
  .filter((file) => /\bvi\.mock\(/.test(readFileSync(join(import.meta.dirname, 'src', file), 'utf8')))
  .map((file) => `src/${file.replace(/\\/g, '/')}`);

// Class names of the CSS modules: the rule's own name and a short mark of its
// file ("card_Xk3a"), shorter than the default's hash and line number.
const fileMarks = new Map<string, string>();
function scopedClassName(local: string, filename: string): string {
  const file = relative(import.meta.dirname, filename.split('?')[0]).replace(/\\/g, '/');
  const mark = createHash('sha1').update(file).digest('base64url').replace(/[-_]/g, '').slice(0, 4);
  const owner = fileMarks.get(mark);
  if (owner !== undefined && owner !== file) throw new Error(`CSS modules ${owner} and ${file} share the class mark ${mark}`);
  fileMarks.set(mark, file);
  return `${local}_${mark}`;
}

// The boot script learns each catalogue's file, so that it can start loading the
// one of the chosen language at once (see index.html).
const catalogueHints: Plugin = {
  name: 'lumeth-catalogue-hints',
  transformIndexHtml: {
    order: 'post',
    handler(html, context) {
      if (!context.bundle) return html;
      const files: Record<string, string> = {};
      for (const chunk of Object.values(context.bundle)) {
        const locale = chunk.type === 'chunk' ? /[\\/]i18n[\\/]messages[\\/]([a-z]{2})\.json$/.exec(chunk.facadeModuleId ?? '')?.[1] : undefined;
        if (locale) files[locale] = `/${chunk.fileName}`;
      }
      const placeholder = 'var catalogues = {};';
      if (!html.includes(placeholder)) throw new Error('index.html lost the catalogue placeholder of its boot script');
      return html.replace(placeholder, `var catalogues = ${JSON.stringify(files)};`);
    },
  },
};

export default defineConfig({
  plugins: [react(), catalogueHints],
  css: { modules: { generateScopedName: scopedClassName } },
  server: { host: '127.0.0.1', port: 3001, strictPort: true },
  preview: { host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    manifest: true,
    sourcemap: false,
    target: 'es2022',
    // Under the desktop's content security policy nothing may be inlined as a
    // data: script, and the preload helper must not need a polyfill.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // Chunk and style file names are their hash alone: every page lists
        // and imports them by name, so a long name costs on every route.
        chunkFileNames: 'assets/[hash].js',
        entryFileNames: 'assets/[hash].js',
        assetFileNames: (info) => (/\.css$/.test(info.names?.[0] ?? '') ? 'assets/[hash][extname]' : 'assets/[name]-[hash][extname]'),
        codeSplitting: {
          groups: [...VENDOR_GROUPS, ...LAZY_GROUPS],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/test/setup.ts'],
    // A worker runs its files one after another in one environment, reusing the modules they
    // share: setting up jsdom and importing the app again per file took a quarter of the
    // suite's time. A file that replaces a module (vi.mock) needs that module fresh, so those
    // files keep an environment of their own each.
    projects: [
      { extends: true, test: { name: 'shared', include: TEST_FILES, exclude: MOCKING_TEST_FILES, isolate: false } },
      ...(MOCKING_TEST_FILES.length > 0 ? [{ extends: true as const, test: { name: 'isolated', include: MOCKING_TEST_FILES, isolate: true } }] : []),
    ],
    reporters: ['default', './scripts/summary-reporter.ts'],
    restoreMocks: true,
    testTimeout: 30000,
    // Many tests spend part of their time waiting (a timer, an answer held back): up to two
    // workers per core keep the cores busy, and at most four beyond the cores keep the memory
    // in bounds on a large machine.
    maxWorkers: Math.min(2 * availableParallelism(), availableParallelism() + 4),
  },
});
