// End-to-end test in Debian's headless Chromium against the real backend.
//
//   LUMETH_SERVER_BIN=/path/to/lumeth-server npm run e2e
//
// Builds the frontend, serves dist/ from a small static server on 127.0.0.1
// under the desktop's content security policy, starts lumeth-server with
// CORS_ORIGIN set to that origin, signs up and completes onboarding through
// the HTTP API, and drives the app with playwright-core. Screenshots go to
// test-results/. Without LUMETH_SERVER_BIN the run is skipped.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { contentSecurityPolicy } from './csp.mjs';

const ROOT = process.cwd();
const DIST = join(ROOT, 'dist');
const RESULTS = join(ROOT, 'test-results');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const SERVER_BIN = process.env.LUMETH_SERVER_BIN;
const LOCALES = ['en', 'ko', 'ja', 'zh', 'fr', 'es', 'pt'];

function skip(reason) {
  console.log(`e2e skipped: ${reason}`);
  console.log('0 passed, 0 failed, 1 skipped');
  process.exit(0);
}

if (!SERVER_BIN) skip('LUMETH_SERVER_BIN is not set (path of the lumeth-server executable)');
try {
  accessSync(SERVER_BIN, constants.X_OK);
  if (!statSync(SERVER_BIN).isFile()) throw new Error('not a file');
} catch {
  skip(`LUMETH_SERVER_BIN=${SERVER_BIN} is not an executable file`);
}
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (apt-get install chromium)`);

// ---------------------------------------------------------------- build and serve

if (process.env.E2E_SKIP_BUILD !== '1') {
  const build = spawnSync('npm', ['run', 'build'], { cwd: ROOT, stdio: 'inherit' });
  if (build.status !== 0) {
    console.error('e2e: the build failed');
    process.exit(1);
  }
}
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

/** Serves dist/ like the desktop does: files by path, the boot page for everything else. */
function startStaticServer() {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, 'index.html');
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
      'Cache-Control': 'no-store',
    });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---------------------------------------------------------------- backend

function startBackend(origin, dataDir) {
  const child = spawn(SERVER_BIN, ['--data-dir', dataDir, '--host', '127.0.0.1', '--port', '0'], {
    env: { ...process.env, CORS_ORIGIN: origin },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`lumeth-server did not report its address within 60 s\n${stderr}`)), 60_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`lumeth-server exited with ${code}\n${stderr}`));
    });
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening on (http:\/\/[^\s:]+:(\d+))$/.exec(line.trim());
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({ child, url: match[1], port: Number(match[2]) });
    });
  });
}

async function api(base, method, path, { token, body, origin } = {}) {
  const response = await fetch(`${base}/api/v1${path}`, {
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
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`  ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`  FAIL ${name}\n       ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n       ')}`);
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

const catalogue = (locale) => JSON.parse(readFileSync(join(ROOT, 'src/i18n/messages', `${locale}.json`), 'utf8'));

/** The same token with its signature changed, which the backend refuses. */
function tamper(token) {
  const [head, payload, signature] = token.split('.');
  const flipped = signature.slice(0, -2) + (signature.endsWith('AA') ? 'BB' : 'AA');
  return `${head}.${payload}.${flipped}`;
}

// ---------------------------------------------------------------- run

const work = mkdtempSync(join(tmpdir(), 'lumeth-e2e-'));
mkdirSync(RESULTS, { recursive: true });
const staticServer = await startStaticServer();
const origin = `http://127.0.0.1:${staticServer.address().port}`;
let backend;
let context;

try {
  mkdirSync(join(work, 'data'), { recursive: true });
  backend = await startBackend(origin, join(work, 'data'));
  console.log(`e2e: frontend ${origin}, backend ${backend.url}`);

  const email = `e2e-${Date.now()}@example.org`;
  const signup = await api(backend.url, 'POST', '/auth/signup', {
    body: { email, password: 'e2e-password-1', display_name: 'E2E' },
  });
  assert(signup.status === 201 && signup.json?.token, `sign-up answered ${signup.status}: ${signup.text}`);
  const token = signup.json.token;
  const onboarding = await api(backend.url, 'POST', '/auth/onboarding/complete', { token });
  assert(onboarding.status === 200 && onboarding.json?.success === true, `onboarding answered ${onboarding.status}: ${onboarding.text}`);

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
    ],
  });
  // The page finds the API on the port that the desktop would inject.
  await context.addInitScript((port) => {
    window.__LUMETH_API_PORT__ = port;
    window.__e2eViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__e2eViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  }, backend.port);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));

  const setStorage = (entries) =>
    page.evaluate((pairs) => {
      localStorage.clear();
      for (const [key, value] of pairs) localStorage.setItem(key, value);
    }, Object.entries(entries));
  /** No policy violation and no uncaught error on the current page, fonts included. */
  const assertClean = async () => {
    await page.evaluate(() => document.fonts.ready);
    const seen = await page.evaluate(() => window.__e2eViolations ?? []);
    assert(seen.length === 0, `content security policy violations: ${seen.join(', ')}`);
    assert(pageErrors.length === 0, `page errors: ${pageErrors.join(', ')}`);
  };
  const sidebarLabel = () => page.locator('#desktop-sidebar-nav a[href="/sessions"]').innerText();

  await page.goto(`${origin}/auth/login`);

  await check('after sign-up and onboarding through the API, the app shows its layout, under the content security policy', async () => {
    await setStorage({ 'lumeth-token': token, 'lumeth-locale': 'en', 'lumeth-theme': 'light' });
    await page.goto(`${origin}/`);
    await page.waitForURL(`${origin}/sessions`);
    await page.locator('#desktop-sidebar-nav').waitFor();
    await page.getByRole('combobox', { name: 'Search across all content' }).waitFor();
    await page.getByRole('heading', { level: 1, name: 'Sessions' }).waitFor();
    assert((await sidebarLabel()) === 'Sessions', 'sidebar label');
    const cached = await page.evaluate(() => JSON.parse(localStorage.getItem('lumeth-user-cache') ?? 'null'));
    assert(cached?.user?.email === email, `cached user ${JSON.stringify(cached)}`);
    // fonts arrive in idle time; wait for them so that the check covers their style sheets
    await page.waitForFunction(() => document.fonts.check('16px Geist'));
    await assertClean();
    await page.screenshot({ path: join(RESULTS, 'layout.png') });
  });

  await check('theme switching: stored "dark", then following the system', async () => {
    await setStorage({ 'lumeth-token': token, 'lumeth-locale': 'en', 'lumeth-theme': 'dark' });
    await page.reload();
    await page.locator('#desktop-sidebar-nav').waitFor();
    assert((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme applied');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert(background === 'rgb(20, 18, 14)', `dark canvas colour, got ${background}`);
    await page.screenshot({ path: join(RESULTS, 'theme-dark.png') });
    await setStorage({ 'lumeth-token': token, 'lumeth-locale': 'en', 'lumeth-theme': 'system' });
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

  // The language follows the user's stored preference once the user has
  // loaded. Until the settings page can store it, the test answers the
  // current-user request with the preference rewritten (the rest of the
  // answer is the backend's own).
  for (const locale of LOCALES) {
    await check(`language switching to ${locale}, screenshot written`, async () => {
      await page.unroute('**/api/v1/auth/me');
      await page.route('**/api/v1/auth/me', async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        await route.fulfill({ response, json: { ...body, preferred_language: locale } });
      });
      await setStorage({ 'lumeth-token': token, 'lumeth-locale': 'en', 'lumeth-theme': 'light' });
      await page.reload();
      await page.waitForFunction((code) => document.documentElement.lang === code, locale);
      const expected = catalogue(locale).nav.sessions;
      await page.waitForFunction(
        (text) => document.querySelector('#desktop-sidebar-nav a[href="/sessions"]')?.textContent === text,
        expected,
      );
      const heading = await page.getByRole('heading', { level: 1 }).innerText();
      assert(heading === catalogue(locale).sessions.title, `page heading "${heading}"`);
      assert((await page.evaluate(() => localStorage.getItem('lumeth-locale'))) === locale, 'locale stored');
      await assertClean();
      await page.screenshot({ path: join(RESULTS, `layout-${locale}.png`) });
    });
  }
  await page.unroute('**/api/v1/auth/me');

  await check('a 401 clears the token and lands on the sign-in path', async () => {
    await setStorage({ 'lumeth-token': token, 'lumeth-locale': 'en', 'lumeth-theme': 'light' });
    await page.goto(`${origin}/library`);
    await page.locator('#desktop-sidebar-nav').waitFor();
    await page.evaluate((bad) => localStorage.setItem('lumeth-token', bad), tamper(token));
    const refused = await api(backend.url, 'GET', '/auth/me', { token: tamper(token) });
    assert(refused.status === 401, `backend refuses the tampered token (${refused.status})`);
    await page.reload();
    await page.waitForURL((url) => url.pathname === '/auth/login');
    const url = new URL(page.url());
    assert(url.searchParams.get('returnUrl') === '/library', `return path ${url.search}`);
    assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === null, 'token cleared');
    assert((await page.evaluate(() => localStorage.getItem('lumeth-user-cache'))) === null, 'cached user cleared');
    await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  });

  await check('the backend allows the page origin for cross-origin calls', async () => {
    const answer = await api(backend.url, 'GET', '/auth/me', { token, origin });
    assert(answer.headers.get('access-control-allow-origin') === origin, `allow-origin ${answer.headers.get('access-control-allow-origin')}`);
  });
} catch (error) {
  results.push({ name: 'setup', ok: false });
  console.error(`e2e: ${error?.stack ?? error}`);
} finally {
  await context?.close().catch(() => undefined);
  if (backend?.child && backend.child.exitCode === null) backend.child.kill('SIGTERM');
  staticServer.close();
  rmSync(work, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`\nscreenshots: ${RESULTS}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
