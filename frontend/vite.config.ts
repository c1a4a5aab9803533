import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// Shared chunks that the boot page preloads: framework, router, request
// cache, translation and icons. Everything else is split per page group.
const VENDOR_GROUPS: { name: string; test: RegExp }[] = [
  { name: 'framework', test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
  { name: 'router', test: /[\\/]node_modules[\\/](react-router|cookie|set-cookie-parser)[\\/]/ },
  { name: 'request-cache', test: /[\\/]node_modules[\\/](@reduxjs|redux|react-redux|immer|reselect|redux-thunk|use-sync-external-store)[\\/]/ },
  { name: 'translation', test: /[\\/]node_modules[\\/](use-intl|intl-messageformat|@formatjs|icu-minify|@schummar)[\\/]/ },
  { name: 'icons', test: /[\\/]node_modules[\\/]lucide-react[\\/]/ },
];

// Chunks that only some pages load, never preloaded by the boot page: the
// rich-text editor (note pages), the markdown renderer and the graph drawing
// (the graph page and the session map).
const LAZY_GROUPS: { name: string; test: RegExp }[] = [
  {
    name: 'editor',
    test: /[\\/]node_modules[\\/](@tiptap|prosemirror-[a-z-]+|orderedmap|rope-sequence|w3c-keyname|linkifyjs)[\\/]/,
  },
  {
    name: 'graph-drawing',
    test: /[\\/]node_modules[\\/](sigma|graphology[a-z-]*|events|obliterator|pandemonium|mnemonist)[\\/]/,
  },
  {
    name: 'markdown-view',
    test: /[\\/]node_modules[\\/](react-markdown|remark-[a-z-]+|rehype-[a-z-]+|micromark[a-z-]*|mdast-[a-z-]+|hast-[a-z-]+|unist-[a-z-]+|unified|vfile[a-z-]*|bail|trough|devlop|is-plain-obj|property-information|space-separated-tokens|comma-separated-tokens|html-url-attributes|decode-named-character-reference|character-entities[a-z-]*|ccount|escape-string-regexp|markdown-table|longest-streak|zwitch|trim-lines|estree-util-[a-z-]+|style-to-js|style-to-object|inline-style-parser|@ungap)[\\/]/,
  },
];

export default defineConfig({
  plugins: [react()],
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
        codeSplitting: {
          groups: [...VENDOR_GROUPS, ...LAZY_GROUPS].map((group) => ({ name: group.name, test: group.test })),
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    reporters: ['default', './scripts/summary-reporter.ts'],
    restoreMocks: true,
    testTimeout: 30000,
  },
});
