// Helpers the browser-test modules share.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

/** Polls `probe` until it answers something truthy; fails after `ms`. */
export async function eventually(probe, message, ms = 10_000, every = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`${message} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// What Playwright says of a navigation that the page cut short by leaving for another address.
const CUT_SHORT = /ERR_ABORTED|frame was detached|interrupted by another navigation/i;

/**
 * Runs `navigation` (a reload, a `goto`) into a page that may leave for another address by
 * itself before it has loaded, and waits until the address is one that `landed` accepts,
 * however the navigation ended. A 401 sends the page to the sign-in path with
 * `location.replace`: when that comes before the load event it cuts the reload short, and
 * the reload's own wait fails although the page is where it should be.
 */
export async function navigateInto(page, navigation, landed) {
  try {
    await navigation();
  } catch (error) {
    if (!CUT_SHORT.test(String(error?.message ?? error))) throw error;
  }
  // started only now: a wait that is under way when a navigation fails fails with it
  await page.waitForURL(landed);
}

/**
 * Every hour and minute the page may show for a moment it took between two clocks of the
 * check, `offset` milliseconds later: `from`, taken before the action that makes the page take
 * its moment, and `to`, taken after the answer that shows it (epoch milliseconds). On a busy
 * machine the two clocks can lie minutes apart; the moment itself is known only between them.
 */
export function minutesBetween(page, from, to, { offset = 0, locale = 'en' } = {}) {
  return page.evaluate(
    ([first, last, code]) => {
      const format = new Intl.DateTimeFormat(code, { hour: '2-digit', minute: '2-digit' });
      const shown = new Set();
      for (let at = first; at < last + 60_000; at += 60_000) shown.add(format.format(new Date(Math.min(at, last))));
      return [...shown];
    },
    [from + offset, to + offset, locale],
  );
}

/**
 * Notes in the page whether the leave guard's question shows at any moment from now on, also
 * for a moment no poll would catch; answers a probe that tells whether it has shown since.
 */
export async function watchQuestions(page) {
  await page.evaluate(() => {
    window.__e2eAsked = false;
    const seen = () => document.querySelector('[data-testid="unsaved-changes"]') && (window.__e2eAsked = true);
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.__e2eAsked === true);
}

/** Uploads a file through the API of `api` as the holder of `token`; answers the new source's id. */
export const uploader = (api) => async (token, name, content, type) => {
  const form = new FormData();
  form.append('file', new Blob([content], { type }), name);
  const response = await fetch(`${api}/files/upload`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form });
  const json = await response.json();
  if (response.status !== 201 && response.status !== 200) throw new Error(`upload answered ${response.status}: ${JSON.stringify(json)}`);
  return json.source_id;
};

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// E2E_AXE=report lists what axe-core finds without failing the checks.
const AXE_REPORT_ONLY = process.env.E2E_AXE === 'report';
const BLOCKING_IMPACTS = new Set(['serious', 'critical']);

/**
 * What axe-core finds wrong on the page as it stands: every rule (WCAG 2.x A and AA and best
 * practices), or only the rules named; in the whole document, or within the elements a
 * selector names. Evaluated by the test runner, so the page's content security policy is not
 * loosened for it.
 */
export async function axeViolations(page, rules = null, within = null) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async ([only, selector]) => {
    const context = selector ? { include: [selector] } : document;
    const result = await window.axe.run(context, { resultTypes: ['violations'], ...(only ? { runOnly: { type: 'rule', values: only } } : {}) });
    return result.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => `${node.target.join(' ')}: ${(node.failureSummary ?? '').replace(/\s+/g, ' ')}`),
    }));
  }, [rules, within]);
}

/**
 * Fails on any serious or critical violation that axe-core finds on the page, naming the
 * rule, the elements and what is wrong with them.
 */
export async function assertAccessible(page, label) {
  const violations = await axeViolations(page);
  const blocking = violations.filter((violation) => BLOCKING_IMPACTS.has(violation.impact));
  if (blocking.length === 0) return;
  const text = blocking
    .map((violation) => `${violation.impact} ${violation.id} (${violation.nodes.length}): ${violation.nodes.slice(0, 4).join(' | ')}`)
    .join('\n  ');
  if (AXE_REPORT_ONLY) {
    console.log(`  axe  ${label}\n  ${text}`);
    return;
  }
  throw new Error(`axe-core on ${label}:\n  ${text}`);
}

/**
 * Takes a full-page screenshot `<name>-<locale>.png` into `results`, after checking the page
 * with axe-core. The capture waits for the browser to paint the whole page: about a second,
 * but on two busy cores now and then half a minute or more for a long page (the ended review
 * runs to 4,500 px), so it has up to two minutes.
 */
export const screenshotter = (page, results, locale) => async (name) => {
  await page.evaluate(() => document.fonts.ready);
  await assertAccessible(page, `${name} (${locale})`);
  // axe scrolls the page while it measures colours
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(results, `${name}-${locale}.png`), fullPage: true, timeout: 120_000 });
};

/**
 * Saves a form from the keyboard (Enter on its focused button `save`, named `label`) with the
 * first save (the `method` request to `url`) held by a route interception and then failed by
 * `fail`: the focus stays on the button while the save runs and after `failure` shows, the
 * button is enabled again, and Enter then saves through the backend. The caller checks what
 * that second save stored.
 */
export async function keyboardSaveAfterFailure(page, { url, method = 'PUT', fail, save, failure, label }) {
  const hold = await holdRoute(page, url, { method, answer: fail });
  try {
    await save.focus();
    await page.keyboard.press('Enter');
    await eventually(() => hold.held() > 0, 'the save is held');
    const focusOnSave = () => save.evaluate((el) => el === document.activeElement);
    if (!(await focusOnSave())) throw new Error(`the focus stays on ${label} while the save runs`);
    hold.release();
    await failure.waitFor();
    await eventually(async () => !(await save.isDisabled()), `${label} is enabled again`);
    if (!(await focusOnSave())) {
      throw new Error(`the focus stays on ${label} after the failure: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    }
    await hold.stop();
    await page.keyboard.press('Enter');
  } finally {
    await hold.stop();
  }
}

/**
 * Holds the requests to `url` (those of `method`, when given: others pass on) until `release()`,
 * then answers each with `answer` (passed on to the backend unless told otherwise). `held()`
 * counts the requests held so far; `stop()` lets them go and ends the hold.
 */
export async function holdRoute(page, url, { method = null, answer = (route) => route.continue() } = {}) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let held = 0;
  const handler = async (route) => {
    if (method && route.request().method() !== method) return route.fallback().catch(() => undefined);
    held += 1;
    await gate;
    await answer(route).catch(() => undefined);
  };
  await page.route(url, handler);
  let stopped = false;
  return {
    held: () => held,
    release,
    stop: async () => {
      release();
      if (stopped) return;
      stopped = true;
      await page.unroute(url, handler);
    },
  };
}

/** The path a page fetches to learn whether its routes hold yet; the front server answers 204. */
export const ROUTE_PROBE = '/__e2e/route-probe';

/**
 * Makes each `page.route` of `page` hold for the page's very next request. Chromium answers the
 * call that turns interception on before the page's loaders take it up: a request the page sends
 * a moment later (a Ctrl+S right after the route is added, on a busy machine) passes every route,
 * unheld and unseen. Once a route is added, the page fetches a probe until the probe is routed.
 */
export function routesHoldAtOnce(page) {
  const route = page.route.bind(page);
  page.route = async (url, handler, options) => {
    await route(url, handler, options);
    if (!/^https?:/.test(page.url())) return;
    let routed = false;
    const probe = (target) => {
      routed = true;
      return target.fulfill({ status: 204 }).catch(() => undefined);
    };
    await route(`**${ROUTE_PROBE}`, probe);
    try {
      await eventually(
        async () => {
          // a page that is leaving has no context to fetch from: its next document starts routed
          await page.evaluate((path) => fetch(path, { cache: 'no-store' }).then(() => undefined, () => undefined), ROUTE_PROBE).catch(() => undefined);
          return routed || page.isClosed();
        },
        'the route holds for the page\'s requests',
        30_000,
        20,
      );
    } finally {
      await page.unroute(`**${ROUTE_PROBE}`, probe).catch(() => undefined);
    }
  };
}

/**
 * Leaves a field that saves itself (`field`, holding `words`) by a mouse press on `link` in the
 * sidebar while its save (the `method` requests to `url`) is refused with 500: the leave guard
 * asks with the words still in the field (open, and told of the failure: `aria-invalid`), and
 * "Stay" (`stay`) keeps the page and the words. Once the service takes the save, the same press
 * stores them and the page moves (`landed`) without a question. The caller checks what was
 * stored.
 */
export async function failedSaveBeforeSidebarLink(page, { url, method, field, words, link, stay, landed, label }) {
  let refused = 0;
  // the caller's own routes of `url` answer again once this one is removed
  const refuse = (route) => {
    if (route.request().method() !== method) return route.fallback().catch(() => undefined);
    refused += 1;
    return route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } }).catch(() => undefined);
  };
  await page.route(url, refuse);
  const question = page.getByTestId('unsaved-changes');
  const before = page.url();
  try {
    await link.click();
    await question.waitFor();
    if (refused === 0) throw new Error(`${label}: the save was tried before the question`);
    const shown = await field.inputValue();
    if (shown !== words) throw new Error(`${label}: the field holds the words while the guard asks: ${JSON.stringify(shown)}`);
    if ((await field.getAttribute('aria-invalid')) !== 'true') throw new Error(`${label}: the field tells of the failure`);
    await question.getByRole('button', { name: stay }).click();
    await question.waitFor({ state: 'detached' });
    if (page.url() !== before) throw new Error(`${label}: "Stay" keeps the page: ${page.url()}`);
    if ((await field.inputValue()) !== words) throw new Error(`${label}: "Stay" keeps the words: ${JSON.stringify(await field.inputValue())}`);
  } finally {
    await page.unroute(url, refuse);
  }
  await link.click();
  await page.waitForURL(landed);
  if ((await question.count()) !== 0) throw new Error(`${label}: once the save works nothing asks`);
}

/** What has the focus: its tag, level-one heading or not, and its text, for a check's message. */
export const focusedElement = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return 'the page body';
    return `${active.tagName.toLowerCase()} "${(active.textContent ?? '').trim().slice(0, 60)}"`;
  });

/**
 * Waits until the focus rests on the page's first-level heading named `name` (inside the main
 * region), where one more Enter or Space changes nothing; fails saying where the focus is.
 */
export async function focusOnHeading(page, name) {
  const onHeading = () =>
    page.evaluate((text) => {
      const active = document.activeElement;
      return active?.tagName === 'H1' && active.closest('main') !== null && (active.textContent ?? '').trim() === text;
    }, name);
  try {
    await eventually(onHeading, `the focus rests on the heading "${name}"`);
  } catch {
    throw new Error(`the focus rests on the heading "${name}", not on ${await focusedElement(page)}`);
  }
}

/**
 * The person goes to another window and comes back: `away` runs with another page of the
 * browser in front (it gets that page), and the page then gets the focus back as a window
 * does, with its own focus event. The browser emulates a focused page unless told otherwise
 * (and anew with each load): the emulation is off from here until the page is back.
 */
export async function awayAndBack(page, away) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await page.evaluate(() => {
      window.__e2eBack = false;
      window.addEventListener('focus', () => (window.__e2eBack = true), { once: true });
    });
    const other = await page.context().newPage();
    try {
      await away(other);
    } finally {
      await other.close();
    }
    await page.bringToFront();
    await eventually(() => page.evaluate(() => window.__e2eBack === true), 'the page has the focus back');
  } finally {
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: true }).catch(() => undefined);
    await cdp.detach().catch(() => undefined);
  }
}
