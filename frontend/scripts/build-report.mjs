// Runs after `vite build`: checks the output against the content security
// policy, prints the boot script's hash and the gzip sizes (total and per
// initial route), and removes the build manifest from the assets.
import { readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';
import { checkBuild, contentSecurityPolicy, inlineBlocks, sha256 } from './csp.mjs';

const DIST = join(process.cwd(), 'dist');
const MANIFEST = join(DIST, '.vite', 'manifest.json');

// Source module of each initial route's layout and page group.
const ROUTES = [
  ['/auth/login', ['src/pages/auth/AuthLayout.tsx', 'src/pages/auth/index.tsx']],
  ['/onboarding', ['src/pages/onboarding/OnboardingLayout.tsx', 'src/pages/onboarding/index.tsx']],
  ['/sessions', ['src/layout/AppLayout.tsx', 'src/pages/sessions/index.tsx']],
  ['/library', ['src/layout/AppLayout.tsx', 'src/pages/library/index.tsx']],
  ['/graph', ['src/layout/AppLayout.tsx', 'src/pages/graph/index.tsx']],
  ['/settings', ['src/layout/AppLayout.tsx', 'src/pages/settings/index.tsx']],
  ['/notes/:id', ['src/layout/AppLayout.tsx', 'src/pages/notes/index.tsx']],
  ['/sources/:id', ['src/layout/AppLayout.tsx', 'src/pages/sources/index.tsx']],
  ['/projects', ['src/layout/AppLayout.tsx', 'src/pages/projects/index.tsx']],
  ['/inbox', ['src/layout/AppLayout.tsx', 'src/pages/inbox/index.tsx']],
  ['/search', ['src/layout/AppLayout.tsx', 'src/pages/search/index.tsx']],
  ['/insights/:id', ['src/layout/AppLayout.tsx', 'src/pages/insights/index.tsx']],
  ['/templates', ['src/layout/AppLayout.tsx', 'src/pages/templates/index.tsx']],
  ['/health', ['src/layout/AppLayout.tsx', 'src/pages/health/index.tsx']],
  ['/writer', ['src/layout/AppLayout.tsx', 'src/pages/writer/index.tsx']],
  ['/writer/:id', ['src/layout/AppLayout.tsx', 'src/pages/writer/index.tsx']],
  ['/sessions/:id', ['src/layout/AppLayout.tsx', 'src/pages/sessions/view/index.tsx']],
];
// The rich-text editor: loaded by the note pages on demand, never by a list.
const EDITOR = 'src/components/editor/NoteEditor.tsx';
const EDITOR_FREE_ROUTES = ['/library', '/sessions', '/graph', '/projects', '/inbox', '/search', '/insights/:id', '/templates', '/health', '/writer', '/writer/:id', '/sessions/:id'];
// The graph drawing (sigma, graphology, the layout worker): loaded on demand by
// the graph page and the session map, never before any route shows.
const DRAWING = 'src/components/graph/drawing.ts';
const CATALOGUE = 'src/i18n/messages/en.json';

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const gzipSize = (path) => gzipSync(readFileSync(path), { level: 9 }).length;
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} kB`;

const manifest = JSON.parse(readFileSync(MANIFEST, 'utf8'));
rmSync(join(DIST, '.vite'), { recursive: true, force: true });

const html = readFileSync(join(DIST, 'index.html'), 'utf8');
const files = walk(DIST);
const scripts = files.filter((f) => f.endsWith('.js')).map((f) => [relative(DIST, f), readFileSync(f, 'utf8')]);
const problems = checkBuild(html, scripts);
if (problems.length > 0) {
  console.error('\nThe build breaks the content security policy:');
  for (const problem of problems) console.error(`  - ${problem}`);
  process.exit(1);
}

/** Files a module needs before it runs: its chunk, its static imports and their style sheets. */
function closure(keys) {
  const seen = new Set();
  const out = new Set();
  const visit = (key) => {
    if (seen.has(key) || !manifest[key]) return;
    seen.add(key);
    const entry = manifest[key];
    out.add(entry.file);
    for (const css of entry.css ?? []) out.add(css);
    for (const imported of entry.imports ?? []) visit(imported);
  };
  keys.forEach(visit);
  return out;
}

const entryKey = Object.keys(manifest).find((key) => manifest[key].isEntry);
const boot = closure([entryKey, CATALOGUE]);
const sizeOf = (set) => [...set].reduce((sum, file) => sum + gzipSize(join(DIST, file)), 0) + gzipSize(join(DIST, 'index.html'));

const byKind = { js: 0, css: 0, fonts: 0, other: 0 };
let total = 0;
let totalRaw = 0;
for (const file of files) {
  const size = gzipSize(file);
  total += size;
  totalRaw += statSync(file).size;
  if (file.endsWith('.js')) byKind.js += size;
  else if (file.endsWith('.css')) byKind.css += size;
  else if (/\.woff2?$/.test(file)) byKind.fonts += size;
  else byKind.other += size;
}

const { scripts: inline } = inlineBlocks(html);
console.log('\nContent security policy');
console.log(`  boot script hash: ${sha256(inline[0])}`);
console.log(`  policy: ${contentSecurityPolicy(html)}`);
console.log('\nOutput size (gzip)');
console.log(`  total: ${kb(total)} in ${files.length} files (${kb(totalRaw)} uncompressed)`);
console.log(`  scripts ${kb(byKind.js)}, styles ${kb(byKind.css)}, fonts ${kb(byKind.fonts)}, other ${kb(byKind.other)}`);
console.log('\nPer initial route (gzip: page, scripts and styles loaded before it shows, English catalogue)');
const notePage = closure(['src/layout/AppLayout.tsx', 'src/pages/notes/index.tsx']);
const editorOnly = [...closure([EDITOR])].filter((file) => !boot.has(file) && !notePage.has(file));
for (const [route, keys] of ROUTES) {
  const set = new Set([...boot, ...closure(keys)]);
  console.log(`  ${route.padEnd(14)} ${kb(sizeOf(set)).padStart(10)}  (${set.size + 1} files)`);
  const leaked = editorOnly.filter((file) => set.has(file));
  if (EDITOR_FREE_ROUTES.includes(route) && leaked.length > 0) {
    console.error(`\n${route} loads the editor chunk (${leaked.join(', ')}); it must stay with the note pages.`);
    process.exit(1);
  }
}
const graphPage = closure(['src/layout/AppLayout.tsx', 'src/pages/graph/index.tsx']);
const drawingOnly = [...closure([DRAWING])].filter((file) => !boot.has(file) && !graphPage.has(file));
for (const [route, keys] of ROUTES) {
  const set = new Set([...boot, ...closure(keys)]);
  const leaked = drawingOnly.filter((file) => set.has(file));
  if (leaked.length > 0) {
    console.error(`\n${route} loads the graph drawing (${leaked.join(', ')}); it must load on demand.`);
    process.exit(1);
  }
}
const worker = files.map((file) => relative(DIST, file)).find((file) => /^assets\/layout\.worker-[\w-]+\.js$/.test(file));
if (!worker) {
  console.error('\nThe layout worker is missing from assets/.');
  process.exit(1);
}
const editorSize = editorOnly.reduce((sum, file) => sum + gzipSize(join(DIST, file)), 0);
console.log(`\nEditor chunk (gzip, loaded by the note pages on demand): ${kb(editorSize)} (${editorOnly.join(', ')})`);
// What a note needs before it can be edited: the note page and then the editor.
const editable = new Set([...boot, ...notePage, ...closure([EDITOR])]);
console.log(`/notes/:id with the editor (gzip, before a note can be edited): ${kb(sizeOf(editable))} (${editable.size + 1} files)`);
const drawingSize = drawingOnly.reduce((sum, file) => sum + gzipSize(join(DIST, file)), 0) + gzipSize(join(DIST, worker));
console.log(`Graph drawing (gzip, loaded by the graph page and the session map on demand): ${kb(drawingSize)} (${[...drawingOnly, worker].join(', ')})`);
console.log('');
