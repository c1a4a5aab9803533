// End-to-end tests in Debian's headless Chromium against the real backend.
//
//   LUMETH_SERVER_BIN=/path/to/lumeth-server npm run e2e
//
// Builds the frontend and serves dist/ from a small server on 127.0.0.1 under the
// desktop's content security policy; the same server passes /api/v1 through to the
// backend (streamed bodies unbuffered), so the page talks to its own origin. Chromium
// opens the app under a name that is not a loopback address ("lumeth.e2e.test", mapped to
// 127.0.0.1 by --host-resolver-rules): no port is injected, the page finds its API on
// its own origin and shows the sign-in forms, and parallel runs never share a port.
//
// The backend is lumeth-e2e-server when it sits beside LUMETH_SERVER_BIN (test builds):
// it runs the fake LLM services behind the OpenAI and Anthropic hosts (the subscription
// logins' OAuth and ChatGPT hosts too) and takes scripted
// replies on a loopback control server; the checks that need a provider run only then.
// With plain lumeth-server they are reported as skipped. Screenshots go to test-results/.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { contentSecurityPolicy } from './csp.mjs';
import { contentChecks } from './e2e-content.mjs';
import { graphChecks } from './e2e-graph.mjs';
import { keysChecks } from './e2e-keys.mjs';
import { otherChecks } from './e2e-other.mjs';
import { runGroups } from './e2e-groups.mjs';
import { signInChecks } from './e2e-signin.mjs';
import { eventually, holdRoute, navigateInto, ROUTE_PROBE, routesHoldAtOnce, screenshotter } from './e2e-support.mjs';
import { sessionsContextVoiceChecks } from './e2e-sessions-context-voice.mjs';
import { sessionChecks } from './e2e-sessions.mjs';
import { storedChecks } from './e2e-stored.mjs';
import { templatesHealthChecks } from './e2e-templates-health.mjs';
import { writerChecks } from './e2e-writer.mjs';

const ROOT = process.cwd();
const DIST = join(ROOT, 'dist');
const RESULTS = join(ROOT, 'test-results');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const SERVER_BIN = process.env.LUMETH_SERVER_BIN;
const LOCALES = ['en', 'ko', 'ja', 'zh', 'fr', 'es', 'pt'];
const HOST_NAME = 'lumeth.e2e.test';

function skip(reason) {
  console.log(`e2e skipped: ${reason}`);
  console.log('0 passed, 0 failed, 1 skipped');
  process.exit(0);
}

function executable(path) {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

if (!SERVER_BIN) skip('LUMETH_SERVER_BIN is not set (path of the lumeth-server executable)');
if (!executable(SERVER_BIN)) skip(`LUMETH_SERVER_BIN=${SERVER_BIN} is not an executable file`);
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (apt-get install chromium)`);
const E2E_BIN = [process.env.LUMETH_E2E_SERVER_BIN, join(dirname(SERVER_BIN), 'lumeth-e2e-server')].find(
  (path) => path && executable(path),
);
const BACKEND_BIN = E2E_BIN ?? SERVER_BIN;

// ---------------------------------------------------------------- build and serve

if (process.env.E2E_SKIP_BUILD !== '1') {
  // A stream gives up after 20 s without a byte (90 s in a release build), so that the
  // writer checks can stall one and bridge another with the backend's keep-alive. The graph
  // layout's worker may take 30 s to start (2 s in a release build) before the page lays
  // out on the main thread: the checks run side by side on a busy machine and assert that
  // the worker ran the layout.
  const build = spawnSync('npm', ['run', 'build'], {
    cwd: ROOT,
    stdio: 'inherit',
    env: { ...process.env, VITE_STREAM_IDLE_MS: '20000', VITE_LAYOUT_WORKER_START_MS: '30000' },
  });
  if (build.status !== 0) {
    console.error('e2e: the build failed');
    process.exit(1);
  }
}
// E2E_GROUPS: only these groups of checks run (comma-separated; the names are set before
// each section below). Unset, and unless E2E_ONLY narrows the run, the groups run side by
// side, E2E_JOBS at a time (by default one per core, at least two: the checks mostly wait).
const GROUP_FILTER = process.env.E2E_GROUPS ? new Set(process.env.E2E_GROUPS.split(',')) : null;
const JOBS = Number(process.env.E2E_JOBS || Math.max(2, availableParallelism()));
if (!GROUP_FILTER && !process.env.E2E_ONLY && JOBS > 1) process.exit(await runGroups(process.argv[1], JOBS));
let group = 'frame';
const runs = (name) => !GROUP_FILTER || GROUP_FILTER.has(name);
/** Starts the group `name`; answers whether it runs. */
const enter = (name) => runs((group = name));

const indexHtml = readFileSync(join(DIST, 'index.html'), 'utf8');
const POLICY = contentSecurityPolicy(indexHtml);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

const backendPort = { value: 0 };

/** Passes an API request to the backend and its answer back as it arrives. */
function proxy(request, response) {
  const upstream = httpRequest(
    {
      host: '127.0.0.1',
      port: backendPort.value,
      method: request.method,
      path: request.url,
      headers: { ...request.headers, host: `127.0.0.1:${backendPort.value}` },
    },
    (answer) => {
      response.writeHead(answer.statusCode ?? 502, answer.headers);
      response.flushHeaders();
      answer.pipe(response);
    },
  );
  upstream.on('error', () => {
    if (!response.headersSent) response.writeHead(502, { 'Content-Type': 'text/plain' });
    response.end('backend unreachable');
  });
  response.on('close', () => upstream.destroy());
  request.pipe(upstream);
}

/** Serves dist/ like the desktop does (files by path, the boot page for everything else) and /api/v1 from the backend. */
function startFrontServer() {
  const server = createServer((request, response) => {
    const pathname = new URL(request.url ?? '/', 'http://x').pathname;
    if (pathname === '/api/v1' || pathname.startsWith('/api/v1/')) return proxy(request, response);
    // An empty page of the origin, where the tests set storage while no app runs.
    if (pathname === '/__e2e/blank') {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return response.end('<!doctype html><title>blank</title>');
    }
    // What a page fetches to learn whether its routes hold yet (`routesHoldAtOnce`).
    if (pathname === ROUTE_PROBE) {
      response.writeHead(204, { 'Cache-Control': 'no-store' });
      return response.end();
    }
    const path = normalize(decodeURIComponent(pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, 'index.html');
    // files under assets/ are named by their content: the browser may keep them (and the code it
    // compiled from them) from one page load to the next; the boot page is read afresh each time
    const named = path.startsWith('/assets/') && file !== join(DIST, 'index.html');
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
      'Cache-Control': named ? 'public, max-age=31536000, immutable' : 'no-store',
    });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---------------------------------------------------------------- backend

function startBackend(origin, dataDir) {
  // Two job workers whatever the machine's environment says: the checks that hold fake
  // provider replies count on how many background jobs can race for them.
  // Local vault folders must lie under the backend's home folder: a fresh one of the run.
  const env = {
    ...process.env,
    CORS_ORIGIN: origin,
    LUMETH_LOCAL_PROVIDERS_ENABLED: 'true',
    LUMETH_LOCAL_VAULT_ENABLED: 'true',
    HOME: vaultHome,
    JOB_RUNNER_WORKERS: '2',
  };
  for (const name of ['OPENAI_API_KEY', 'ANTHROPIC_API_KEY', 'API_PROVIDER_API_KEY', 'OPENROUTER_API_KEY', 'OLLAMA_BASE_URL', 'LOCAL_PROVIDER_BASE_URL']) {
    delete env[name];
  }
  // the graph extraction's own settings (calls in flight, chunk sizes, verification) keep their defaults
  for (const name of Object.keys(env)) if (name.startsWith('KG_')) delete env[name];
  const child = spawn(BACKEND_BIN, ['--data-dir', dataDir, '--host', '127.0.0.1', '--port', '0'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const found = {};
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the backend did not report its address within 60 s\n${stderr}`)), 60_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the backend exited with ${code}\n${stderr}`));
    });
    createInterface({ input: child.stdout }).on('line', (raw) => {
      const line = raw.trim();
      const fake = /^fake-llm on (https:\/\/[^\s]+)$/.exec(line);
      if (fake) found.fake = fake[1];
      const control = /^control on (http:\/\/[^\s]+)$/.exec(line);
      if (control) found.control = control[1];
      const match = /^listening on (http:\/\/[^\s:]+:(\d+))$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({ child, url: match[1], port: Number(match[2]), fake: found.fake, control: found.control });
    });
  });
}

async function call(base, method, path, { token, body, origin } = {}) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: {
      ...(body ? { 'Content-Type': 'application/json' } : {}),
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(origin ? { Origin: origin } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // plain-text answer
  }
  return { status: response.status, json, text, headers: response.headers };
}

// ---------------------------------------------------------------- checks

const results = [];
// E2E_ONLY: a regular expression; only the checks whose name matches run.
const ONLY = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
const figures = [];
async function check(name, body, { needsFake = false } = {}) {
  if (ONLY && !ONLY.test(name)) return;
  if (!runs(group)) return;
  if (needsFake && !backend?.control) {
    results.push({ name, skipped: true });
    console.log(`  skip ${name} (needs lumeth-e2e-server)`);
    return;
  }
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`  ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`  FAIL ${name}\n       ${String(error?.stack ?? error).split('\n').slice(0, 8).join('\n       ')}`);
    await page?.screenshot({ path: join(RESULTS, `failed-${GROUP_FILTER ? `${group}-` : ''}${results.length}.png`) }).catch(() => undefined);
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// each locale's catalogue with the namespaces that load with their pages: the graph's
// files hold its namespace, the files of the writer, settings and onboarding pages hold whole namespaces
const LAZY_NAMESPACES = ['graph'];
const PAGE_CATALOGUES = ['writer', 'settings', 'onboarding'];
const readJson = (...parts) => JSON.parse(readFileSync(join(ROOT, 'src/i18n/messages', ...parts), 'utf8'));
const catalogues = Object.fromEntries(
  LOCALES.map((locale) => {
    const merged = { ...readJson(`${locale}.json`), ...Object.fromEntries(LAZY_NAMESPACES.map((name) => [name, readJson(name, `${locale}.json`)])) };
    for (const group of PAGE_CATALOGUES) {
      for (const [namespace, messages] of Object.entries(readJson(group, `${locale}.json`))) {
        merged[namespace] = { ...merged[namespace], ...messages };
      }
    }
    // the session pages' catalogues come in parts (messages/sessions/<part>/<locale>.json)
    const sessionParts = join(ROOT, 'src/i18n/messages/sessions');
    for (const part of readdirSync(sessionParts)) {
      for (const [namespace, messages] of Object.entries(readJson('sessions', part, `${locale}.json`))) {
        merged[namespace] = { ...merged[namespace], ...messages };
      }
    }
    return [locale, merged];
  }),
);
/** A message of a catalogue, with ICU placeholders filled in plainly (a percentage as the locale writes it). */
function msg(locale, path, values = {}) {
  const text = path.split('.').reduce((node, key) => node?.[key], catalogues[locale]);
  assert(typeof text === 'string', `no message ${locale}.${path}`);
  return text
    .replace(/\{(\w+), number, percent\}/g, (_, name) => new Intl.NumberFormat(locale, { style: 'percent' }).format(values[name]))
    .replace(/\{(\w+)\}/g, (_, name) => String(values[name] ?? `{${name}}`));
}
const en = (path, values) => msg('en', path, values);

/**
 * The same token with its signature changed, which the backend refuses: its first character
 * (the last ones may carry only padding bits, which a decoder ignores).
 */
function tamper(token) {
  const [head, payload, signature] = token.split('.');
  const flipped = (signature.startsWith('A') ? 'B' : 'A') + signature.slice(1);
  return `${head}.${payload}.${flipped}`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------- run

const work = mkdtempSync(join(tmpdir(), 'lumeth-e2e-'));
const vaultHome = join(work, 'home');
mkdirSync(vaultHome, { recursive: true });
mkdirSync(RESULTS, { recursive: true });
const frontServer = await startFrontServer();
const origin = `http://${HOST_NAME}:${frontServer.address().port}`;
const frontLocal = `http://127.0.0.1:${frontServer.address().port}`;
let backend;
let context;
let page;

try {
  mkdirSync(join(work, 'data'), { recursive: true });
  backend = await startBackend(origin, join(work, 'data'));
  backendPort.value = backend.port;
  const API = `${backend.url}/api/v1`;
  console.log(`e2e: app ${origin} (127.0.0.1), backend ${backend.url}${backend.fake ? `, fake LLM ${backend.fake}` : ''}`);

  let users = 0;
  /** A fresh account made through the API; onboarded unless asked otherwise. */
  async function account({ onboarded = true, openai = false } = {}) {
    users += 1;
    const email = `e2e-${users}-${Date.now()}@example.org`;
    const password = 'e2e-password-1';
    const signup = await call(API, 'POST', '/auth/signup', { body: { email, password, display_name: `E2E ${users}` } });
    assert(signup.status === 201 && signup.json?.token, `sign-up answered ${signup.status}: ${signup.text}`);
    const token = signup.json.token;
    if (onboarded) {
      const done = await call(API, 'POST', '/auth/onboarding/complete', { token });
      assert(done.status === 200, `onboarding answered ${done.status}: ${done.text}`);
    }
    if (openai) {
      const stored = await call(API, 'POST', '/providers/openai/configure', { token, body: { api_key: 'sk-e2e-good' } });
      assert(stored.status === 200, `configuring OpenAI answered ${stored.status}: ${stored.text}`);
    }
    return { email, password, token };
  }
  const control = async (method, path, body) => {
    const answer = await call(backend.control, method, path, { body });
    assert(answer.status === 200, `control ${path} answered ${answer.status}: ${answer.text}`);
    return answer.json;
  };
  const provider = async (token, name) => (await call(API, 'GET', '/providers', { token })).json.find((p) => p.name === name);

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${HOST_NAME} 127.0.0.1`,
      // voice: a fake microphone granted without asking, and host candidates that
      // two pages of this browser can connect over
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      // the microphone is offered to secure origins only
      `--unsafely-treat-insecure-origin-as-secure=${origin}`,
    ],
  });
  // A page opened with "e2e-desktop-token" in its storage runs as inside the desktop shell:
  // a stand-in bridge hands over that token, as the shell hands over its own.
  await context.addInitScript(() => {
    let token = null;
    try {
      token = localStorage.getItem('e2e-desktop-token');
    } catch {
      return;
    }
    if (!token) return;
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = {
      invoke: async (command) => {
        if (command === 'get_desktop_runtime') return { ready: true, apiPort: null, token };
        if (command === 'get_desktop_token') return token;
        return null;
      },
      listen: () => () => undefined,
    };
  });
  await context.addInitScript(() => {
    window.__e2eViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__e2eViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  page = context.pages()[0] ?? (await context.newPage());
  routesHoldAtOnce(page);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));

  const setStorage = (entries) =>
    page.evaluate((pairs) => {
      localStorage.clear();
      for (const [key, value] of pairs) localStorage.setItem(key, value);
    }, Object.entries(entries));
  /** Opens a path as the given user (or signed out), in English unless told. */
  async function open(path, { token, locale = 'en', theme = 'light' } = {}) {
    // leave the app first, so that nothing of the last page (a late 401 redirect) interferes
    await page.goto(`${origin}/__e2e/blank`);
    await setStorage({ 'lumeth-locale': locale, 'lumeth-theme': theme, ...(token ? { 'lumeth-token': token } : {}) });
    await page.goto(`${origin}${path}`);
  }
  /** No policy violation and no uncaught error on the current page, fonts included. */
  const assertClean = async () => {
    await page.evaluate(() => document.fonts.ready);
    const seen = await page.evaluate(() => window.__e2eViolations ?? []);
    assert(seen.length === 0, `content security policy violations: ${seen.join(', ')}`);
    assert(pageErrors.length === 0, `page errors: ${pageErrors.join(', ')}`);
  };
  const sidebarLabel = () => page.locator('#desktop-sidebar-nav a[href="/sessions"]').innerText();
  const pathOf = () => {
    const url = new URL(page.url());
    return `${url.pathname}${url.search}`;
  };
  /** Rewrites the current user's preferred language, so that the layout keeps a locale. */
  async function preferLocale(locale) {
    await page.unroute('**/api/v1/auth/me');
    await page.route('**/api/v1/auth/me', async (route) => {
      try {
        // the test runner resolves names itself: it asks the front server by its address
        const response = await route.fetch({ url: route.request().url().replace(origin, frontLocal) });
        const body = await response.json();
        await route.fulfill({ response, json: { ...body, preferred_language: locale } });
      } catch {
        await route.continue().catch(() => undefined);
      }
    });
  }
  /** Opens every settings section. */
  const openAllSections = () => page.evaluate(() => document.querySelectorAll('details').forEach((d) => d.setAttribute('open', '')));
  const sectionSummary = (title) => page.locator('summary').filter({ hasText: title });

  await page.goto(`${origin}/auth/login`);

  // ---------------------------------------------------------------- the frame

  const main = await account();

  await check('after sign-up and onboarding through the API, the app shows its layout, under the content security policy', async () => {
    await open('/', { token: main.token });
    await page.waitForURL(`${origin}/sessions`);
    await page.locator('#desktop-sidebar-nav').waitFor();
    await page.getByRole('combobox', { name: 'Search across all content' }).waitFor();
    await page.getByRole('heading', { level: 1, name: 'Sessions' }).waitFor();
    assert((await sidebarLabel()) === 'Sessions', 'sidebar label');
    const cached = await page.evaluate(() => JSON.parse(localStorage.getItem('lumeth-user-cache') ?? 'null'));
    assert(cached?.user?.email === main.email, `cached user ${JSON.stringify(cached)}`);
    // fonts arrive in idle time; wait for them so that the check covers their style sheets
    await page.waitForFunction(() => document.fonts.check('16px Geist'));
    const injected = await page.evaluate(() => window.__LUMETH_API_PORT__ ?? null);
    assert(injected === null, 'no port is injected on the same-origin road');
    await assertClean();
    await page.screenshot({ path: join(RESULTS, 'layout.png') });
  });

  await check('theme switching: stored "dark", then following the system', async () => {
    await open('/sessions', { token: main.token, theme: 'dark' });
    await page.locator('#desktop-sidebar-nav').waitFor();
    assert((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme applied');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert(background === 'rgb(20, 18, 14)', `dark canvas colour, got ${background}`);
    await page.screenshot({ path: join(RESULTS, 'theme-dark.png') });
    await open('/sessions', { token: main.token, theme: 'system' });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    await page.locator('#desktop-sidebar-nav').waitFor();
    assert((await page.getAttribute('html', 'data-theme')) === 'light', 'system light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await assertClean();
  });

  // The language follows the user's stored preference once the user has loaded; the
  // preference lives with the analytics area, so the test rewrites the current-user
  // answer (the rest of it is the backend's own).
  for (const locale of LOCALES) {
    await check(`language switching to ${locale}, screenshot written`, async () => {
      await preferLocale(locale);
      await open('/sessions', { token: main.token });
      await page.waitForFunction((code) => document.documentElement.lang === code, locale);
      const expected = msg(locale, 'nav.sessions');
      await page.waitForFunction(
        (text) => document.querySelector('#desktop-sidebar-nav a[href="/sessions"]')?.textContent === text,
        expected,
      );
      const heading = await page.getByRole('heading', { level: 1 }).innerText();
      assert(heading === msg(locale, 'sessions.title'), `page heading "${heading}"`);
      assert((await page.evaluate(() => localStorage.getItem('lumeth-locale'))) === locale, 'locale stored');
      // the scope picker shows "All projects" whole, on one line
      await page.evaluate(() => document.fonts.ready);
      const scope = page.getByTestId('scope-switcher').locator('span').first();
      await scope.getByText(msg(locale, 'projects.all_projects'), { exact: true }).waitFor();
      const fit = await scope.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
        return { lines, cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight + 1 };
      });
      assert(fit.lines === 1 && !fit.cut, `"${msg(locale, 'projects.all_projects')}" in the scope picker: ${fit.lines} lines${fit.cut ? ', cut off' : ''}`);
      await assertClean();
      await screenshotter(page, RESULTS, locale)('layout');
    });
  }
  await page.unroute('**/api/v1/auth/me');

  // Two roads lead to sign-in after a 401: the full-page redirect of a refused request, and
  // the layout's own move once the refused current user cleared the token. Each case takes one
  // of them; either way the page goes once, in place of the page it left.
  for (const [road, refusedFirst] of [
    ['the full-page redirect', 'a request of the page'],
    ['the move in the app', 'the current user'],
  ]) {
    await check(`a 401 clears the token and lands on the sign-in path (${refusedFirst} refused first: ${road}), in place of the page; Back leaves sign-in`, async () => {
      await open('/library', { token: main.token });
      await page.locator('#desktop-sidebar-nav').waitFor();
      const remembered = await page.evaluate(() => localStorage.getItem('lumeth-user-cache'));
      assert(remembered, 'the signed-in page remembers its user');
      const refused = await call(API, 'GET', '/auth/me', { token: tamper(main.token) });
      assert(refused.status === 401, `backend refuses the tampered token (${refused.status})`);
      // The refused token goes in while no page of the app runs: a page still open would send
      // it too, and its own redirect would race the page opened with it. A request of the page
      // first: the current user waits until one of them was refused; the current user first:
      // with no remembered user the page waits for it and asks for nothing else.
      await page.goto(`${origin}/__e2e/blank`);
      const me = refusedFirst === 'the current user' ? null : await holdRoute(page, '**/api/v1/auth/me');
      await page.evaluate(
        ([bad, user]) => {
          localStorage.setItem('lumeth-token', bad);
          if (user) localStorage.setItem('lumeth-user-cache', user);
          else localStorage.removeItem('lumeth-user-cache');
        },
        [tamper(main.token), me ? remembered : null],
      );
      const entries = await page.evaluate(() => history.length);
      const pageRefused = me
        ? page.waitForResponse((response) => response.status() === 401 && !new URL(response.url()).pathname.endsWith('/auth/me'))
        : null;
      try {
        await navigateInto(page, () => page.goto(`${origin}/library`), (url) => url.pathname === '/auth/login');
        if (pageRefused) await pageRefused;
      } finally {
        await me?.stop();
      }
      // the sign-in page's own document, loaded: the page goes by one road, so nothing moves it on
      await page.waitForLoadState('load');
      await page.getByRole('heading', { level: 1, name: en('auth.welcome_title') }).waitFor();
      const url = new URL(page.url());
      assert(url.pathname === '/auth/login' && url.searchParams.get('returnUrl') === '/library', `return path ${url.pathname}${url.search}`);
      assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === null, 'token cleared');
      assert((await page.evaluate(() => localStorage.getItem('lumeth-user-cache'))) === null, 'cached user cleared');
      const loaded = new URL(await page.evaluate(() => performance.getEntriesByType('navigation')[0].name)).pathname;
      assert(loaded === (me ? '/auth/login' : '/library'), `by ${road}: the document shown was loaded for ${loaded}`);
      const now = await page.evaluate(() => history.length);
      assert(now === entries + 1, `sign-in takes the library's place in the history: ${entries} entries before it, ${now} after`);
      await page.goBack();
      await page.waitForURL(`${origin}/__e2e/blank`);
    });
  }

  await signInChecks({ check, assert, page, open, account, call, API, msg, origin, tamper, assertClean, preferLocale });
  await page.unroute('**/api/v1/auth/me');

  await check('the backend allows the page origin for cross-origin calls too', async () => {
    const answer = await call(API, 'GET', '/auth/me', { token: main.token, origin });
    assert(answer.headers.get('access-control-allow-origin') === origin, `allow-origin ${answer.headers.get('access-control-allow-origin')}`);
  });

  // ---------------------------------------------------------------- sign-in and registration

  await check('registration refuses an e-mail already taken, then signs a fresh one up into onboarding', async () => {
    const taken = await account();
    await open('/auth/register');
    await page.locator('#register-email').fill(taken.email);
    await page.locator('#register-password').fill('fresh-password-2');
    await page.locator('#register-confirm').fill('fresh-password-2');
    await page.getByRole('button', { name: en('auth.create_account_button') }).click();
    const alert = page.locator('#register-error');
    await alert.waitFor();
    assert((await alert.innerText()).includes(en('auth.error_email_exists')), `alert "${await alert.innerText()}"`);
    assert(pathOf() === '/auth/register', `still on registration: ${pathOf()}`);
    const fresh = `e2e-fresh-${Date.now()}@example.org`;
    await page.locator('#register-email').fill(`  ${fresh}  `);
    await page.getByRole('button', { name: en('auth.create_account_button') }).click();
    await page.waitForURL(`${origin}/onboarding`);
    await page.getByRole('heading', { level: 1, name: en('onboarding.hero_title') }).waitFor();
    assert((await page.evaluate(() => localStorage.getItem('lumeth-last-auth-email'))) === fresh, 'the trimmed e-mail is remembered');
    const signin = await call(API, 'POST', '/auth/signin', { body: { email: fresh, password: 'fresh-password-2' } });
    assert(signin.status === 200, `the new account signs in (${signin.status})`);
    await assertClean();
  });

  await check('sign-in follows a safe returnUrl and ignores //elsewhere', async () => {
    const user = await account();
    for (const [returnUrl, landing] of [
      ['/library?tab=notes', '/library?tab=notes'],
      ['//elsewhere', '/sessions'],
    ]) {
      await open(`/auth/login?returnUrl=${encodeURIComponent(returnUrl)}`);
      const link = page.getByRole('link', { name: en('auth.create_account_link') });
      const carried = new URL(`${origin}${await link.getAttribute('href')}`).searchParams.get('returnUrl');
      assert(carried === (returnUrl.startsWith('//') ? null : returnUrl), `the registration link carries ${carried}`);
      await page.locator('#login-email').fill(user.email);
      await page.locator('#login-password').fill(user.password);
      await page.getByRole('button', { name: en('auth.sign_in_button'), exact: true }).click();
      await page.waitForURL((url) => `${url.pathname}${url.search}` === landing);
    }
    // a wrong password shows the mapped text in the form's alert
    await open('/auth/login');
    await page.locator('#login-email').fill(user.email);
    await page.locator('#login-password').fill('not-the-password-1');
    await page.getByRole('button', { name: en('auth.sign_in_button'), exact: true }).click();
    await page.locator('#login-error').getByText(en('auth.error_invalid_credentials')).waitFor();
    await assertClean();
  });

  // ---------------------------------------------------------------- onboarding

  await check(
    'onboarding in Japanese: a rejected key shows the field error and is not stored, a good key is validated and stored, landing on /sessions',
    async () => {
      const user = await account({ onboarded: false });
      await control('POST', '/reset');
      await control('POST', '/knobs', { refused_keys: ['sk-rejected-key'] });
      const startEvent = page.waitForResponse(
        (r) => r.url().endsWith('/api/v1/analytics/events') && r.request().postDataJSON()?.event_type === 'onboarding_started',
      );
      await open('/onboarding', { token: user.token });
      assert((await startEvent).status() === 201, 'the start page records onboarding_started');
      await page.getByRole('heading', { level: 1, name: en('onboarding.hero_title') }).waitFor();
      await page.locator('button[role="radio"][lang="ja"]').click();
      await page.waitForFunction(() => document.documentElement.lang === 'ja');
      await page.getByRole('heading', { level: 1, name: msg('ja', 'onboarding.hero_title') }).waitFor();
      assert((await page.locator('button[role="radio"][lang="ja"]').getAttribute('aria-checked')) === 'true', 'Japanese is chosen');
      await page.getByRole('link', { name: msg('ja', 'onboarding.set_up_ai') }).click();
      await page.waitForURL(`${origin}/onboarding/provider`);
      const field = page.locator('#onboarding-api-key');
      await field.fill('sk-rejected-key');
      await field.press('Tab');
      await page.getByText(msg('ja', 'onboarding.key_invalid')).waitFor();
      const continueButton = page.getByRole('button', { name: msg('ja', 'onboarding.continue'), exact: true });
      assert(await continueButton.isDisabled(), 'Continue is disabled while the key is refused');
      assert((await provider(user.token, 'openai')).is_configured === false, 'the refused key is not stored');
      await field.fill('sk-e2e-good-key');
      await field.press('Tab');
      await page.getByText(msg('ja', 'onboarding.key_validated'), { exact: true }).waitFor();
      await continueButton.click();
      await page.waitForURL(`${origin}/sessions`);
      assert((await provider(user.token, 'openai')).is_configured === true, 'the good key is stored');
      const readiness = await call(API, 'GET', '/providers/readiness', { token: user.token });
      assert(readiness.json.core_ready === true, 'the core is ready');
      const me = await call(API, 'GET', '/auth/me', { token: user.token });
      assert(me.json.onboarding_completed === true, 'onboarding completed');
      // the chosen language is the user's stored language, and the start was recorded once
      const preferences = (await call(API, 'GET', '/analytics/preferences', { token: user.token })).json;
      assert(preferences.preferred_language === 'ja', `stored language ${preferences.preferred_language}`);
      const again = await call(API, 'POST', '/analytics/events', { token: user.token, body: { event_type: 'onboarding_started' } });
      assert(again.status === 201 && again.json.recorded === false, `onboarding_started was recorded before: ${again.text}`);
      // only this check's requests: background work of other accounts may reach the fake too
      const keys = ['sk-rejected-key', 'sk-e2e-good-key'];
      const tests = (await control('GET', '/requests?path=/v1/chat/completions')).filter((seen) =>
        keys.some((key) => seen.headers?.authorization === `Bearer ${key}`),
      );
      assert(tests.length === 2, `two key tests reached the fake OpenAI host, saw ${tests.length}`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    "onboarding's local path: an unreachable address is said so; a server that answers is stored and every task routed to it, so a turn streams from it",
    async () => {
      const user = await account({ onboarded: false });
      await open('/onboarding/provider', { token: user.token });
      const card = page.getByTestId('local-provider-card');
      await card.locator('#onboarding-local-url').fill('http://127.0.0.1:9/v1');
      await card.getByRole('button', { name: en('onboarding.use_local') }).click();
      await card.getByText(en('onboarding.local_unreachable')).waitFor();
      assert((await provider(user.token, 'local')).is_configured === false, 'the unreachable server is not stored');
      await card.locator('#onboarding-local-url').fill(`${backend.fake}/v1`);
      await card.locator('#onboarding-local-model').fill('llama3.2');
      await card.getByRole('button', { name: en('onboarding.use_local') }).click();
      await page.waitForURL(`${origin}/sessions`);
      const readiness = (await call(API, 'GET', '/providers/readiness', { token: user.token })).json;
      assert(readiness.chat_ready === true && readiness.embeddings_ready === true, `routing reaches the local server: ${JSON.stringify(readiness)}`);
      const preset = (await call(API, 'GET', '/providers/routing/preset', { token: user.token })).json;
      assert(preset.preset === 'privacy_first', `preset ${JSON.stringify(preset)}`);
      const session = await call(API, 'POST', '/think-sessions', { token: user.token, body: { topic: 'Local only' } });
      assert(session.status === 201, `session ${session.status}: ${session.text}`);
      const turn = await call(API, 'POST', `/think-sessions/${session.json.session_id}/generate`, { token: user.token, body: { message: 'Hello' } });
      assert(turn.status === 200 && turn.text.includes('event: chunk'), `the turn streams: ${turn.status} ${turn.text.slice(0, 200)}`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check('the sample step creates three notes stored as HTML and opens the first; a second run creates none', async () => {
    const user = await account({ onboarded: false });
    await open('/onboarding/sample', { token: user.token });
    await page.waitForURL((url) => url.pathname.startsWith('/notes/'), { timeout: 30_000 });
    const first = decodeURIComponent(new URL(page.url()).pathname.slice('/notes/'.length));
    const list = await call(API, 'GET', '/notes?limit=100&offset=0', { token: user.token });
    assert(list.json.total === 3, `three notes, saw ${list.json.total}`);
    const titles = list.json.items.map((item) => item.title).sort();
    const expected = [1, 2, 3].map((n) => en(`onboarding.sample_note_${n}_title`)).sort();
    assert(JSON.stringify(titles) === JSON.stringify(expected), `titles ${JSON.stringify(titles)}`);
    const note = await call(API, 'GET', `/notes/${encodeURIComponent(first)}`, { token: user.token });
    assert(note.json.title === en('onboarding.sample_note_1_title'), `the first sample opens: ${note.json.title}`);
    const body = note.json.body;
    assert(body.startsWith('<') && body.includes('<h2>') && body.includes('<li>'), `the body is HTML: ${body.slice(0, 80)}`);
    assert(!body.includes('## ') && !body.includes('<script'), 'no markdown left and nothing unsafe');
    // again, after restarting the onboarding
    const restart = await call(API, 'POST', '/auth/onboarding/restart', { token: user.token });
    assert(restart.status === 200, `restart answered ${restart.status}`);
    await open('/onboarding/sample', { token: user.token });
    await page.waitForURL((url) => url.pathname.startsWith('/notes/'), { timeout: 30_000 });
    // the step opens the first listed note that carries a sample title
    const opened = decodeURIComponent(new URL(page.url()).pathname.slice('/notes/'.length));
    const again = await call(API, 'GET', '/notes?limit=100&offset=0', { token: user.token });
    assert(again.json.total === 3, `still three notes, saw ${again.json.total}`);
    assert(opened === again.json.items[0].note_id, `the first listed sample opens: ${opened}`);
    await assertClean();
  });

  // ---------------------------------------------------------------- settings
  enter('settings');

  // The full page shows once the core is ready, which needs the fake OpenAI host.
  await check('settings: theme, the stored language and its auto-detect switch, restart onboarding, sign out', async () => {
    const user = await account({ openai: true });
    await open('/settings', { token: user.token });
    await page.getByRole('heading', { level: 1, name: en('settings.title') }).waitFor();
    assert((await page.getByTestId('account-email').innerText()) === user.email, 'the account shows the e-mail');
    await page.getByRole('radio', { name: en('settings.theme_dark') }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert((await page.evaluate(() => localStorage.getItem('lumeth-theme'))) === 'dark', 'the theme is stored');
    await page.getByRole('radio', { name: en('settings.theme_light') }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

    await sectionSummary(en('settings.language_title')).click();
    await page.getByRole('combobox', { name: en('settings.language_select_label', { language: 'English' }) }).click();
    await page.getByRole('option', { name: /日本語/ }).click();
    // the choice is the user's stored language: the account reads it, and a reload keeps it
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    const stored = async () => (await call(API, 'GET', '/analytics/preferences', { token: user.token })).json;
    await eventually(async () => (await stored()).preferred_language === 'ja', 'the language is stored');
    assert((await call(API, 'GET', '/auth/me', { token: user.token })).json.preferred_language === 'ja', 'the account has the language');
    await page.evaluate(() => localStorage.removeItem('lumeth-locale'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    await page.locator('#language details').waitFor({ state: 'attached' });
    await openAllSections();
    // the auto-detect switch is stored as it is turned
    const autoDetect = page.getByRole('switch', { name: msg('ja', 'settings.auto_detect_label') });
    assert((await autoDetect.getAttribute('aria-checked')) === 'true', 'auto-detect starts on');
    await autoDetect.click();
    await eventually(async () => (await stored()).auto_detect_language === false, 'auto-detect is stored off');
    assert((await autoDetect.getAttribute('aria-checked')) === 'false', 'the switch shows off');
    // back to English through the same control
    await page.getByRole('combobox', { name: msg('ja', 'settings.language_select_label', { language: '日本語' }) }).click();
    await page.getByRole('option', { name: /English/ }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await eventually(async () => (await stored()).preferred_language === 'en', 'English is stored');
    assert((await page.getByTestId('settings-alert').count()) === 0, 'no failure was reported');

    await page.getByRole('button', { name: en('settings.restart_onboarding') }).first().click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('settings.restart_onboarding') }).click();
    await page.waitForURL(`${origin}/onboarding`);
    await page.getByRole('heading', { level: 1, name: en('onboarding.hero_title') }).waitFor();
    assert((await call(API, 'GET', '/auth/me', { token: user.token })).json.onboarding_completed === false, 'onboarding restarted');

    await call(API, 'POST', '/auth/onboarding/complete', { token: user.token });
    await open('/settings', { token: user.token });
    await page.getByRole('button', { name: en('common.sign_out') }).click();
    await page.waitForURL((url) => url.pathname === '/auth/login');
    assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === null, 'the token is gone');
    await page.getByRole('heading', { level: 1, name: en('auth.welcome_title') }).waitFor();
    await assertClean();
  }, { needsFake: true });

  await check(
    'settings: the local provider against the fake server, key hints that only inform, presets and per-task routing with real PUT and DELETE',
    async () => {
      const user = await account({ openai: true });
      await open('/settings?section=providers', { token: user.token });
      await page.getByTestId('readiness-banner').waitFor();

      // OpenAI: a key with a blank is flagged but never blocks saving
      await page.getByRole('button', { name: en('settings.edit_provider_label', { provider: 'OpenAI' }) }).click();
      const dialog = page.getByTestId('provider-dialog');
      await dialog.locator('#provider-openai-key').fill('sk-e2e good');
      await dialog.locator('#provider-openai-key').press('Tab');
      await dialog.getByText(en('settings.key_hint_incomplete')).waitFor();
      assert(!(await dialog.getByRole('button', { name: en('settings.save') }).isDisabled()), 'saving stays possible');
      await dialog.getByRole('button', { name: en('common.cancel') }).click();
      await dialog.waitFor({ state: 'detached' });
      // the dialog gives the focus back to its card's own button
      const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);
      const openaiEdit = en('settings.edit_provider_label', { provider: 'OpenAI' });
      await eventually(async () => (await focusedLabel()) === openaiEdit, `Cancel leaves the focus on ${await focusedLabel()}`);

      // the local provider at the fake's own address
      await page.getByRole('button', { name: en('settings.configure_provider_label', { provider: en('settings.provider_name_local') }) }).click();
      const url = `${backend.fake}/v1`;
      await dialog.locator('#provider-local-url').fill(url);
      await dialog.locator('#provider-local-url').press('Tab');
      await dialog.getByText(en('settings.url_hint_ok')).waitFor();
      await dialog.getByRole('button', { name: en('settings.test_connection') }).click();
      await dialog.getByTestId('provider-dialog-outcome').getByText(en('settings.connection_ok')).waitFor();
      // saved from the keyboard: the list is drawn again after the save, and the focus goes to
      // the card's button, which reads "Edit" by then
      await dialog.getByRole('button', { name: en('settings.save') }).focus();
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      const local = await provider(user.token, 'local');
      assert(local.is_configured === true && local.endpoint_url === url, `local stored: ${JSON.stringify(local)}`);
      await page.locator('li[data-provider="local"]').getByText(en('settings.configured'), { exact: true }).waitFor();
      const localEdit = en('settings.edit_provider_label', { provider: en('settings.provider_name_local') });
      await eventually(async () => (await focusedLabel()) === localEdit, `a save leaves the focus on ${await focusedLabel()}`);

      // the routing preset
      await sectionSummary(en('settings.presets_title')).click();
      await page.getByRole('radio', { name: new RegExp(en('settings.preset_cost_saver')) }).click();
      // the provider dialog's own "Saved" notice may still be showing: wait for the stored preset
      await eventually(
        async () => (await call(API, 'GET', '/providers/routing/preset', { token: user.token })).json.preset === 'cost_saver',
        'the preset is stored as cost_saver',
      );
      await page.getByText(en('common.saved'), { exact: true }).first().waitFor();

      // per-task routing: chat to OpenAI with a model, then back to the preset's default
      await sectionSummary(en('settings.routing_title')).click();
      const row = page.locator('li[data-task="chat"]');
      await row.getByRole('combobox', { name: en('settings.routing_provider_label', { task: en('settings.task_chat') }) }).selectOption('openai');
      const models = row.getByRole('combobox', { name: en('settings.routing_model_label', { task: en('settings.task_chat') }) });
      await page.waitForFunction(() => (document.querySelectorAll('li[data-task="chat"] select')[1]?.options.length ?? 0) > 1);
      const model = await models.locator('option').nth(1).getAttribute('value');
      await models.selectOption(model);
      await row.getByRole('button', { name: en('settings.save') }).click();
      await page.getByText(en('settings.routing_saved')).waitFor();
      let policies = (await call(API, 'GET', '/providers/routing', { token: user.token })).json;
      const chat = policies.find((p) => p.task_type === 'chat');
      assert(chat?.provider === 'openai' && chat?.model === model, `stored policy ${JSON.stringify(policies)}`);
      await row.getByRole('button', { name: en('settings.reset_task_label', { task: en('settings.task_chat') }) }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: en('settings.reset_to_default') }).click();
      await page.getByText(en('settings.reset_done')).waitFor();
      policies = (await call(API, 'GET', '/providers/routing', { token: user.token })).json;
      assert(!policies.some((p) => p.task_type === 'chat'), `the chat policy is gone: ${JSON.stringify(policies)}`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check('settings: saving one model-routing row keeps the unsaved choice of another, typed before and during the slowed save', async () => {
    const user = await account();
    const stored = await call(API, 'POST', '/providers/local/configure', { token: user.token, body: { endpoint_url: `${backend.fake}/v1` } });
    assert(stored.status === 200, `configuring the local provider answered ${stored.status}: ${stored.text}`);
    const save = await holdRoute(page, '**/api/v1/providers/routing/summary', { method: 'PUT' });
    try {
      await open('/settings?section=model-routing', { token: user.token });
      const row = (task) => page.locator(`li[data-task="${task}"]`);
      const provider = (task) => row(task).getByRole('combobox', { name: en('settings.routing_provider_label', { task: en(`settings.task_${task}`) }) });
      const model = (task) => row(task).getByRole('textbox', { name: en('settings.routing_model_label', { task: en(`settings.task_${task}`) }) });
      await provider('chat').selectOption('local');
      await model('chat').fill('llama3.2');
      await provider('summary').selectOption('local');
      await model('summary').fill(' qwen3 ');
      await row('summary').getByRole('button', { name: en('settings.save') }).click();
      await eventually(() => save.held() > 0, 'the summary save is held');
      await model('chat').press('End');
      await model('chat').pressSequentially('-q4');
      save.release();
      await page.getByText(en('settings.routing_saved')).waitFor();
      // the row just saved shows its stored policy (the model as stored) once the list holds it
      await page.waitForFunction(() => document.querySelector('li[data-task="summary"] input')?.value === 'qwen3');
      assert((await provider('chat').inputValue()) === 'local', 'the chat row keeps its provider');
      assert((await model('chat').inputValue()) === 'llama3.2-q4', `the chat row keeps its model: ${await model('chat').inputValue()}`);
      const policies = (await call(API, 'GET', '/providers/routing', { token: user.token })).json;
      assert(
        policies.length === 1 && policies[0].task_type === 'summary' && policies[0].provider === 'local' && policies[0].model === 'qwen3',
        `only the summary is stored: ${JSON.stringify(policies)}`,
      );
    } finally {
      await save.stop();
    }
    await assertClean();
  }, { needsFake: true });

  await check('settings: a local provider that routing does not reach is named, and one click routes every task to it', async () => {
    const user = await account();
    const stored = await call(API, 'POST', '/providers/local/configure', { token: user.token, body: { endpoint_url: `${backend.fake}/v1` } });
    assert(stored.status === 200, `configuring the local provider answered ${stored.status}: ${stored.text}`);
    await open('/settings?section=providers', { token: user.token });
    const banner = page.getByTestId('routing-banner');
    await banner.getByText(en('settings.routing_unreached_local_text')).waitFor();
    let readiness = (await call(API, 'GET', '/providers/readiness', { token: user.token })).json;
    assert(readiness.chat_ready === false, `chat is not ready while the preset passes the local server by: ${JSON.stringify(readiness)}`);
    await banner.getByRole('button', { name: en('settings.use_local_everywhere') }).click();
    await banner.waitFor({ state: 'detached' });
    readiness = (await call(API, 'GET', '/providers/readiness', { token: user.token })).json;
    assert(readiness.chat_ready === true, `chat is ready once every task goes to the local server: ${JSON.stringify(readiness)}`);
    await assertClean();
  }, { needsFake: true });

  await check(
    'a person with only a local provider, every task routed to it, starts a session from /sessions?start=1 and changes the language in Settings',
    async () => {
      const user = await account();
      const stored = await call(API, 'PUT', '/providers/local', { token: user.token, body: { endpoint_url: `${backend.fake}/v1`, model: 'llama3.2' } });
      assert(stored.status === 200, `configuring the local provider answered ${stored.status}: ${stored.text}`);
      const preset = await call(API, 'PUT', '/providers/routing/preset', { token: user.token, body: { preset: 'privacy_first' } });
      assert(preset.status === 200, `the preset answered ${preset.status}: ${preset.text}`);
      const readiness = (await call(API, 'GET', '/providers/readiness', { token: user.token })).json;
      assert(readiness.core_ready === false && readiness.chat_ready === true, `chat without the core: ${JSON.stringify(readiness)}`);
      await control('POST', '/knobs', { stream_pieces: ['Herons wait ', 'in the shallows.'], structured_answer: { nodes: [], edges: [] } });

      // the start dialog opens instead of the provider settings, and a session starts and answers
      await open('/sessions?start=1', { token: user.token });
      await page.getByTestId('start-dialog').waitFor();
      assert(new URL(page.url()).pathname === '/sessions', `still on the sessions page: ${pathOf()}`);
      await page.getByTestId('start-blank').click();
      await page.getByTestId('session-page').waitFor();
      await page.getByTestId('composer').fill('Where do herons wait?');
      await page.getByTestId('composer').press('Enter');
      await page.locator('[data-testid="session-message"][data-role="assistant"]').filter({ hasText: 'Herons wait in the shallows.' }).first().waitFor({ timeout: 20_000 });

      // every settings section, the language among them; the banner says what OpenAI would add
      await open('/settings', { token: user.token });
      await page.getByTestId('readiness-banner').getByText(en('settings.readiness_openai_adds')).waitFor();
      await page.locator('#storage').waitFor();
      await screenshotter(page, RESULTS, 'en')('settings-local-only');
      await sectionSummary(en('settings.language_title')).click();
      await page.getByRole('combobox', { name: en('settings.language_select_label', { language: 'English' }) }).click();
      await page.getByRole('option', { name: /日本語/ }).click();
      await page.waitForFunction(() => document.documentElement.lang === 'ja');
      await eventually(
        async () => (await call(API, 'GET', '/analytics/preferences', { token: user.token })).json.preferred_language === 'ja',
        'the language is stored',
      );
      await page.getByTestId('readiness-banner').getByText(msg('ja', 'settings.readiness_openai_adds')).waitFor();
      assert((await page.getByTestId('settings-alert').count()) === 0, 'no failure was reported');
      await screenshotter(page, RESULTS, 'ja')('settings-local-only');
      await assertClean();
    },
    { needsFake: true },
  );

  await check('settings: an API Connection on this computer is refused with its reason and a pointer to the local provider, in the hint, the test and the save', async () => {
    const user = await account();
    for (const locale of ['en', 'ja']) {
      await preferLocale(locale);
      await open('/settings?section=providers', { token: user.token, locale });
      await page.waitForFunction((code) => document.documentElement.lang === code, locale);
      const name = msg(locale, 'settings.provider_name_api');
      await page.getByRole('button', { name: msg(locale, 'settings.configure_provider_label', { provider: name }) }).click();
      const dialog = page.getByTestId('provider-dialog');
      const reason = msg(locale, 'settings.url_local_address');
      await dialog.locator('#provider-api-url').fill('http://127.0.0.1:1234/v1');
      await dialog.locator('#provider-api-url').press('Tab');
      await dialog.getByText(reason).first().waitFor();
      await dialog.locator('#provider-api-key').fill('key-for-a-server-here');
      // the key's hint shows once the field is left; leave it first, so the buttons stay put
      await dialog.locator('#provider-api-key').press('Tab');
      await dialog.getByText(msg(locale, 'settings.key_hint_ok')).waitFor();
      const tested = page.waitForResponse((r) => r.url().endsWith('/api/v1/providers/api/test'));
      await dialog.getByRole('button', { name: msg(locale, 'settings.test_connection') }).click();
      assert((await tested).status() === 400, 'the server refuses the address');
      await dialog.getByTestId('provider-dialog-outcome').getByText(reason).waitFor();
      await screenshotter(page, RESULTS, locale)('provider-dialog-local-address');
      const saved = page.waitForResponse((r) => r.url().endsWith('/api/v1/providers/api/configure'));
      await dialog.getByRole('button', { name: msg(locale, 'settings.save') }).click();
      assert((await saved).status() === 400, 'the server refuses to store the address');
      await dialog.getByTestId('provider-dialog-outcome').getByText(reason).waitFor();
      await dialog.getByRole('button', { name: msg(locale, 'common.cancel') }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    await page.unroute('**/api/v1/auth/me');
    assert((await provider(user.token, 'api')).is_configured === false, 'nothing is stored');
    await assertClean();
  });

  await check('settings: a ChatGPT subscription through the device login and a Claude subscription with a pasted code, then both disconnected', async () => {
    const user = await account({ openai: true });
    await open('/settings?section=providers', { token: user.token });
    const dialog = page.getByTestId('subscription-dialog');
    const chatgptCard = page.locator('[data-provider="chatgpt_subscription"]');
    await chatgptCard.getByText(en('settings.not_connected'), { exact: true }).waitFor();
    await chatgptCard.getByRole('button', { name: en('settings.connect') }).click();
    const userCode = ((await dialog.locator('code').textContent()) ?? '').trim();
    assert(userCode.length > 0, 'the dialog shows the device code');
    await control('POST', '/approve-device', { user_code: userCode });
    await dialog.getByText(en('settings.chatgpt_connected')).waitFor({ timeout: 20000 });
    await dialog.waitFor({ state: 'detached' });
    await chatgptCard.getByText(en('settings.connected'), { exact: true }).waitFor();
    let status = (await call(API, 'GET', '/subscription-auth/status', { token: user.token })).json;
    assert(status.chatgpt_subscription.connected === true && status.chatgpt_subscription.account_id === 'acc-fake', `ChatGPT linked: ${JSON.stringify(status)}`);

    const claudeCard = page.locator('[data-provider="claude_max"]');
    const started = page.waitForResponse((r) => r.url().endsWith('/subscription-auth/claude-max/start'));
    await claudeCard.getByRole('button', { name: en('settings.connect') }).click();
    const start = await (await started).json();
    const issued = await control('POST', '/claude-code', { auth_url: start.auth_url });
    await dialog.locator('#claude-code').fill(`  ${issued.code}#${start.session_id}\n`);
    await dialog.getByRole('button', { name: en('settings.connect') }).click();
    await dialog.getByText(en('settings.claude_connected')).waitFor();
    await dialog.waitFor({ state: 'detached' });
    await claudeCard.getByText(en('settings.connected'), { exact: true }).waitFor();

    for (const card of [chatgptCard, claudeCard]) {
      await card.getByRole('button', { name: en('settings.disconnect') }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: en('settings.disconnect') }).click();
      await card.getByText(en('settings.not_connected'), { exact: true }).waitFor();
    }
    status = (await call(API, 'GET', '/subscription-auth/status', { token: user.token })).json;
    assert(!status.chatgpt_subscription.connected && !status.claude_max.connected, `both disconnected: ${JSON.stringify(status)}`);
    await assertClean();
  }, { needsFake: true });

  await check('settings: the readiness gate, the updates deep link and the return links', async () => {
    const bare = await account();
    await open('/settings', { token: bare.token });
    await page.getByTestId('readiness-banner').getByText(en('settings.readiness_core_missing')).waitFor();
    const order = await page.evaluate(() =>
      [...document.querySelectorAll('[data-section], [data-testid="health-card"]')].map((el) => el.getAttribute('data-section') ?? 'health'),
    );
    assert(
      JSON.stringify(order) === JSON.stringify(['account', 'providers', 'routing-presets', 'model-routing', 'health']),
      `sections while the core is not ready: ${JSON.stringify(order)}`,
    );

    const ready = await account({ openai: Boolean(backend.control) });
    if (backend.control) {
      await open('/settings', { token: ready.token });
      await page.locator('#storage').waitFor();
      const full = await page.evaluate(() =>
        [...document.querySelectorAll('[data-section], [data-testid="health-card"]')].map((el) => el.getAttribute('data-section') ?? 'health'),
      );
      assert(full[0] === 'health' && full.length === 11, `all sections after the health card: ${JSON.stringify(full)}`);
    }
    await open('/settings?section=updates', { token: ready.token });
    await page.waitForFunction(() => document.activeElement?.id === 'updates');
    assert(await page.locator('#updates details').evaluate((d) => d.open), 'the updates section is open');
    await page.getByTestId('update-status').getByText(en('settings.updates_desktop_only')).waitFor();
    assert(await page.getByRole('button', { name: en('settings.check_updates') }).isDisabled(), 'no update check outside the desktop');

    await open(`/settings?returnTo=${encodeURIComponent('https://evil.example/x')}`, { token: ready.token });
    await page.getByRole('heading', { level: 1, name: en('settings.title') }).waitFor();
    assert((await page.getByRole('link', { name: en('common.back'), exact: true }).count()) === 0, 'no back link to a full address');
    await open(`/settings?returnTo=${encodeURIComponent('/graph')}`, { token: ready.token });
    const back = page.getByRole('link', { name: en('common.back'), exact: true });
    await back.waitFor();
    assert((await back.getAttribute('href')) === '/graph', 'back to /graph');
    // the data section reads the vault's own figures
    await open('/settings', { token: ready.token });
    await page.locator('#storage').waitFor();
    await openAllSections();
    await page.locator('#storage dl').waitFor();
    assert((await page.getByText(en('settings.storage_load_failed')).count()) === 0, 'the figures load');
    await assertClean();
  });

  await check('settings: data & storage figures, refresh search, the citation and automatic-promotion switches, the export file', async () => {
    const user = await account({ openai: true });
    for (const title of ['Roses', 'Tulips']) {
      const made = await call(API, 'POST', '/notes', { token: user.token, body: { title, body: `${title} need sun.` } });
      assert(made.status === 201, `note ${made.status}: ${made.text}`);
    }
    const stored = async () => (await call(API, 'GET', '/analytics/preferences', { token: user.token })).json;
    await open('/settings?section=storage', { token: user.token });
    const section = page.locator('#storage');
    await section.locator('dl').waitFor();
    const figure = (label) => section.locator('dl > div').filter({ has: page.getByText(label, { exact: true }) }).locator('dd');
    assert((await figure(en('common.notes')).innerText()) === '2', 'two notes');
    assert((await figure(en('common.sources')).innerText()) === '0', 'no sources');
    assert((await figure(en('common.sessions')).innerText()) === '0', 'no sessions');

    // refresh search: the confirmation queues a re-index of the vault
    await section.getByRole('button', { name: en('settings.refresh_search') }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('settings.refresh_search') }).click();
    await eventually(async () => {
      const jobs = (await call(API, 'GET', '/jobs?limit=100', { token: user.token })).json.jobs;
      return jobs.some((job) => job.job_type?.type === 'ReindexVault');
    }, 'a re-index job is queued');
    // once it ran, the section names the time of the last indexing
    await eventually(async () => (await call(API, 'GET', '/analytics/storage', { token: user.token })).json.last_indexed_at !== null, 'indexed');
    await page.reload();
    await section.getByText(/^Last indexed: /).waitFor();

    // the two switches are stored as they are turned
    for (const [label, member] of [
      [en('settings.include_citations'), 'include_citations'],
      [en('settings.auto_promote'), 'auto_promote_session_artifacts'],
    ]) {
      const toggle = section.getByRole('switch', { name: label });
      assert((await toggle.getAttribute('aria-checked')) === 'true', `${member} starts on`);
      await toggle.click();
      await eventually(async () => (await stored())[member] === false, `${member} is stored off`);
      assert((await toggle.getAttribute('aria-checked')) === 'false', `${member} shows off`);
    }

    // the export: a file named for today (UTC) holding the vault's notes; the page's day lies
    // between a clock read before the click and one read after the file came. It is taken in a
    // tab of its own, since the browser holds back further downloads of a tab that began one
    // outside a click, and later checks download from the main tab.
    const tab = await page.context().newPage();
    await tab.goto(`${origin}/settings?section=storage`);
    const clicked = new Date().toISOString().slice(0, 10);
    const [download] = await Promise.all([
      tab.waitForEvent('download'),
      tab.locator('#storage').getByRole('button', { name: en('settings.export'), exact: true }).click(),
    ]);
    const days = new Set([clicked, new Date().toISOString().slice(0, 10)]);
    assert([...days].some((day) => download.suggestedFilename() === `lumeth-export-${day}.json`), `file name ${download.suggestedFilename()}, not of ${[...days].join(' or ')}`);
    const exported = JSON.parse(readFileSync(await download.path(), 'utf8'));
    assert(exported.export_version === '1.0' && exported.truncated === false, `export head ${JSON.stringify(exported).slice(0, 200)}`);
    assert(JSON.stringify(exported.notes.map((n) => n.title).sort()) === '["Roses","Tulips"]', 'both notes are exported');
    assert(JSON.stringify(Object.keys(exported.notes[0])) === '["body","created_at","id","tags","title","updated_at"]', 'note members');
    await tab.close();
    await assertClean();
  }, { needsFake: true });

  // ---------------------------------------------------------------- content pages

  if (enter('content')) figures.push(
    ...(await contentChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, backend, control, vaultHome })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- projects, capture start, search, insight

  const other = !enter('other') ? { figures: [] } : await otherChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, frontLocal, backend, control, vaultHome });
  figures.push(...other.figures);

  // ---------------------------------------------------------------- template and knowledge health pages

  if (enter('templates-health')) figures.push(
    ...(await templatesHealthChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, backend, control })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- graph page

  if (enter('graph')) figures.push(
    ...(await graphChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, frontLocal, backend, control })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- writer pages

  if (enter('writer')) figures.push(
    ...(await writerChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, backend, control })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- session pages

  if (enter('sessions')) figures.push(
    ...(await sessionChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, frontLocal, backend, control })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- session context cards and voice

  if (enter('sessions-context-voice')) figures.push(
    ...(await sessionsContextVoiceChecks({ check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, frontLocal, backend, control })),
  );
  await page.unroute('**/api/v1/auth/me');

  // ---------------------------------------------------------------- one key script through every field

  if (enter('keys')) {
    await keysChecks({ check, assert, page, open, account, call, API, en, assertClean, backend, control });
    // ---------------------------------------------------------------- saves built on what their page read
    await storedChecks({ check, assert, page, open, account, call, API, msg, assertClean, preferLocale });
  }

  // ---------------------------------------------------------------- screenshots
  enter('screenshots');

  for (const locale of LOCALES) {
    await check(`screenshots in ${locale}: sign-in, registration, onboarding start, provider step, sample status, settings`, async () => {
      const shot = screenshotter(page, RESULTS, locale);
      await page.unroute('**/api/v1/auth/me');
      await open('/auth/login', { locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'auth.welcome_title') }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      const createLink = page.getByRole('link', { name: msg(locale, 'auth.create_account_link') });
      const lines = await createLink.evaluate((el) => new Set([...el.getClientRects()].map((rect) => Math.round(rect.top))).size);
      assert(lines === 1, `"${msg(locale, 'auth.create_account_link')}" wraps over ${lines} lines`);
      await shot('signin');
      await open('/auth/register', { locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'auth.register_heading') }).waitFor();
      await page.locator('#register-password').fill('letters1');
      await shot('register');

      const newcomer = await account({ onboarded: false });
      await preferLocale(locale);
      await open('/onboarding', { token: newcomer.token, locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'onboarding.hero_title') }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('onboarding-start');
      await page.getByRole('link', { name: msg(locale, 'onboarding.set_up_ai') }).click();
      await page.getByRole('heading', { level: 1, name: msg(locale, 'onboarding.provider_title') }).waitFor();
      await shot('onboarding-provider');

      // the first note is held until its status has been seen and taken
      const firstNote = await holdRoute(page, '**/api/v1/notes', { method: 'POST' });
      try {
        await page.goto(`${origin}/onboarding/sample`);
        await eventually(() => firstNote.held() === 1, 'the first sample note is held');
        await page.getByText(msg(locale, 'onboarding.sample_adding_count', { current: 1, total: 3 })).waitFor();
        await shot('onboarding-sample');
      } finally {
        await firstNote.stop();
      }
      await page.waitForURL((url) => url.pathname.startsWith('/notes/'), { timeout: 30_000 });

      const settled = await account({ openai: Boolean(backend.control) });
      await open('/settings', { token: settled.token, locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'settings.title') }).waitFor();
      await openAllSections();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="skeleton"]').length === 0);
      await page.evaluate(() => document.fonts.ready);
      await shot('settings');
      await page.unroute('**/api/v1/auth/me');
      await assertClean();
    });
  }
} catch (error) {
  results.push({ name: 'setup', ok: false });
  console.error(`e2e: ${error?.stack ?? error}`);
} finally {
  await context?.close().catch(() => undefined);
  if (backend?.child && backend.child.exitCode === null) backend.child.kill('SIGTERM');
  frontServer.close();
  rmSync(work, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const skipped = results.filter((r) => r.skipped).length;
const failed = results.length - passed - skipped;
if (figures.length > 0) console.log(`\nfigures (${process.env.LUMETH_BUILD_TYPE ?? 'test build'}, headless Chromium):\n  ${figures.join('\n  ')}`);
console.log(`\nscreenshots: ${RESULTS}`);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed > 0 ? 1 : 0);
