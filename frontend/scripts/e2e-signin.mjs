// Words typed when the sign-in lapses (the stored token made invalid, as when its seven days
// run out): on a note, with the autosave refused, and on the new-note page, with "Create note"
// refused, in English and Japanese, a composition of the input method open as the refusal
// comes or committed before it. The page goes to sign-in with no question; after signing in
// the words are on the page again and stored, read back over the API. Inside the desktop the
// window signs in again by itself and the words come through the same way. A page whose words
// no draft keeps asks first. And a refusal met during a move in the app: sign-in comes by one
// road, in place of the page, and Back after signing in leads to the page before the move.
// Run by e2e.mjs, which hands over its helpers.
import { eventually, watchQuestions } from './e2e-support.mjs';

const KEPT_PREFIX = 'lumeth:kept-draft:';

export async function signInChecks(ctx) {
  const { check, assert, page, open, account, call, API, origin, tamper, msg, assertClean, preferLocale } = ctx;
  const user = await account();
  const api = async (method, path, body) => {
    const answer = await call(API, method, path, { token: user.token, body });
    assert(answer.status >= 200 && answer.status < 300, `${method} ${path} answered ${answer.status}: ${answer.text}`);
    return answer.json;
  };
  const editor = () => page.locator('[data-testid="note-editor"] .ProseMirror');
  /** The token the page holds, made one the service refuses, while the page runs. */
  const lapse = () => page.evaluate((bad) => localStorage.setItem('lumeth-token', bad), tamper(user.token));
  const kept = () => page.evaluate((prefix) => Object.entries(localStorage).filter(([key]) => key.startsWith(prefix)), KEPT_PREFIX);
  const signIn = async (locale) => {
    await page.getByRole('heading', { level: 1, name: msg(locale, 'auth.welcome_title') }).waitFor();
    await page.locator('#login-email').fill(user.email);
    await page.locator('#login-password').fill(user.password);
    await page.getByRole('button', { name: msg(locale, 'auth.sign_in_button'), exact: true }).click();
  };
  /** At sign-in, asked nothing, the words kept for this user and free of the token. */
  const atSignIn = async (returnTo, asked) => {
    await page.waitForURL((url) => url.pathname === '/auth/login' && url.searchParams.get('returnUrl') === returnTo, { timeout: 30_000 });
    await page.waitForLoadState('load');
    assert(!(await asked()), 'the page went to sign-in with a question');
    const drafts = await kept();
    assert(drafts.length === 1, `one draft kept: ${JSON.stringify(drafts.map(([key]) => key))}`);
    const [, value] = drafts[0];
    assert(!value.includes(user.token.split('.')[2]) && !value.includes(tamper(user.token).split('.')[2]), 'the kept draft holds nothing of the token');
    return drafts[0][0];
  };
  /** The note page has taken a refused save: its save status says it failed. */
  const refusalShown = () => page.locator('[data-testid="save-status"][data-status="error"]').waitFor();
  const ime = async () => {
    const cdp = await page.context().newCDPSession(page);
    return {
      compose: async (readings) => {
        for (const text of readings) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      },
      commit: (text) => cdp.send('Input.insertText', { text }),
      detach: () => cdp.detach().catch(() => undefined),
    };
  };

  /**
   * Types `typed` at the caret, then the composition `compose` (its readings, what it commits),
   * until the autosave of note `id` is refused; a composition stays open as the refusal comes and
   * is committed once the page has taken it (and stayed on the note).
   */
  const typeThroughRefusal = async (id, typed, compose) => {
    const refused = page.waitForResponse((response) => response.status() === 401 && response.url().endsWith(`/notes/${id}/versions`), { timeout: 30_000 });
    await page.keyboard.type(typed, { delay: 20 });
    const input = compose ? await ime() : null;
    try {
      if (compose) await input.compose(compose.readings);
      await refused;
      if (compose) {
        await refusalShown();
        assert(new URL(page.url()).pathname === `/notes/${id}`, `the page left while a composition ran: ${page.url()}`);
        await input.commit(compose.committed);
      }
    } finally {
      await input?.detach();
    }
  };

  // typed at the end of the body: plain keys, then a composition (its readings, what it commits),
  // left open until the refused autosave has come back
  const NOTE_CASES = [
    { locale: 'en', typed: ' lapsed1', compose: null },
    { locale: 'en', typed: ' lapsed2 ', compose: { readings: ['に', 'にわ'], committed: '庭' } },
    { locale: 'ja', typed: ' ', compose: { readings: ['さい', 'さいご'], committed: '最後' } },
  ];
  for (const { locale, typed, compose } of NOTE_CASES) {
    const words = `${typed}${compose?.committed ?? ''}`;
    const how = compose ? 'a composition open as the refusal comes' : 'plain keys';
    await check(`a note's body typed on when the sign-in has lapsed (${locale}, ${how}): no question, the words come back after signing in and are stored`, async () => {
      const note = await api('POST', '/notes', { title: '庭の計画 Garden plan', body: '<p>Old words</p>', tags: ['garden'] });
      const id = note.note_id;
      await preferLocale(locale);
      await open(`/notes/${id}`, { token: user.token, locale });
      await editor().waitFor();
      const asked = await watchQuestions(page);
      await editor().click();
      await page.keyboard.press('Control+End');
      await lapse();
      // the page takes the refusal and stays while the input method composes: the words are
      // taken as it ends them
      await typeThroughRefusal(id, typed, compose);
      const key = await atSignIn(`/notes/${id}`, asked);
      assert(key.endsWith(`:note:${id}`), `kept for the note: ${key}`);
      assert((await api('GET', `/notes/${id}`)).body === '<p>Old words</p>', 'nothing was stored while signed out');
      await signIn(locale);
      await page.waitForURL((url) => url.pathname === `/notes/${id}`);
      await eventually(async () => (await editor().innerText()) === `Old words${words}`, `the note page shows the words kept: ${JSON.stringify(`Old words${words}`)}`, 20_000);
      await eventually(async () => (await api('GET', `/notes/${id}`)).body === `<p>Old words${words}</p>`, 'the words are stored once signed in', 20_000);
      await eventually(async () => (await kept()).length === 0, 'the kept words go once stored');
      const stored = await api('GET', `/notes/${id}`);
      assert(stored.title === '庭の計画 Garden plan' && JSON.stringify(stored.tags) === '["garden"]', `title and tags as they were: ${stored.title} ${JSON.stringify(stored.tags)}`);
      await assertClean();
    });
  }

  // Inside the desktop the shell hands the token over at every load (the stand-in bridge of
  // e2e.mjs): the token the page holds is refused (its requests reach the service with it
  // tampered) until the page has gone to sign-in, which signs in again by itself.
  for (const { locale, typed, compose } of [NOTE_CASES[0], NOTE_CASES[2]]) {
    const words = `${typed}${compose?.committed ?? ''}`;
    await check(`inside the desktop, a note's body typed on when the token the page holds is refused (${locale}${compose ? ', a composition open as the refusal comes' : ''}): after the sign-in by itself the words are on the note and stored`, async () => {
      const note = await api('POST', '/notes', { title: 'Desktop garden', body: '<p>Old words</p>', tags: [] });
      const id = note.note_id;
      await preferLocale(locale);
      await open(`/notes/${id}`, { token: user.token, locale });
      await page.evaluate((value) => localStorage.setItem('e2e-desktop-token', value), user.token);
      await page.goto(`${origin}/notes/${id}`);
      await editor().waitFor();
      const asked = await watchQuestions(page);
      await editor().click();
      await page.keyboard.press('Control+End');
      let left = false;
      const onNavigated = (frame) => {
        if (frame === page.mainFrame() && new URL(frame.url()).pathname === '/auth/login') left = true;
      };
      page.on('framenavigated', onNavigated);
      const refuse = (route) => {
        if (left || !route.request().url().includes('/api/v1/')) return route.fallback();
        return route.continue({ headers: { ...route.request().headers(), authorization: `Bearer ${tamper(user.token)}` } });
      };
      await page.route('**/api/v1/**', refuse);
      try {
        await typeThroughRefusal(id, typed, compose);
        await eventually(() => left, 'the page goes to sign-in', 30_000);
        await page.waitForURL((url) => url.pathname === `/notes/${id}`, { timeout: 30_000 });
      } finally {
        page.off('framenavigated', onNavigated);
        await page.unroute('**/api/v1/**', refuse);
      }
      assert(!(await asked()), 'the page went to sign-in with a question');
      await eventually(async () => (await editor().innerText()) === `Old words${words}`, `the note shows the words kept: ${JSON.stringify(`Old words${words}`)}`, 20_000);
      await eventually(async () => (await api('GET', `/notes/${id}`)).body === `<p>Old words${words}</p>`, 'the words are stored', 20_000);
      await eventually(async () => (await kept()).length === 0, 'the kept words go once stored');
      assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === null, 'inside the desktop no token is stored in the page');
      await page.evaluate(() => localStorage.removeItem('e2e-desktop-token'));
      await assertClean();
    });
  }

  const NEW_CASES = [
    { locale: 'en', title: 'Lapsed idea', body: 'Roses in June', compose: null },
    { locale: 'ja', title: '春の', body: '剪定', compose: { readings: ['ばら', 'ばらの'], committed: '薔薇の' } },
  ];
  for (const { locale, title, body, compose } of NEW_CASES) {
    await check(`the new-note page when the sign-in has lapsed (${locale}${compose ? ', a composition committed in the title' : ''}): "Create note" refused, no question; after signing in the note is created with every word`, async () => {
      await preferLocale(locale);
      await open('/notes/new', { token: user.token, locale });
      await editor().waitFor();
      const asked = await watchQuestions(page);
      const titleField = page.getByRole('textbox', { name: msg(locale, 'notes.title_label') });
      await titleField.click();
      await page.keyboard.type(title, { delay: 20 });
      if (compose) {
        const input = await ime();
        try {
          await input.compose(compose.readings);
          await input.commit(compose.committed);
        } finally {
          await input.detach();
        }
      }
      await editor().click();
      await page.keyboard.type(body, { delay: 20 });
      await lapse();
      const refused = page.waitForResponse((response) => response.status() === 401 && new URL(response.url()).pathname === '/api/v1/notes');
      await page.getByRole('button', { name: msg(locale, 'notes.create_note') }).click();
      await refused;
      const key = await atSignIn('/notes/new', asked);
      assert(key.endsWith(':note:new'), `kept for the new-note page: ${key}`);
      await signIn(locale);
      await page.waitForURL((url) => url.pathname.startsWith('/notes/') && url.pathname !== '/notes/new', { timeout: 30_000 });
      const id = decodeURIComponent(new URL(page.url()).pathname.slice('/notes/'.length));
      const fullTitle = `${title}${compose?.committed ?? ''}`;
      const stored = await api('GET', `/notes/${id}`);
      assert(stored.title === fullTitle && stored.body === `<p>${body}</p>`, `the note holds every word: ${stored.title} ${stored.body}`);
      await eventually(async () => (await editor().innerText()) === body, 'the note page shows the body');
      assert((await kept()).length === 0, 'the kept words go once the note is created');
      const all = (await api('GET', '/notes?limit=100')).items.filter((item) => item.title === fullTitle);
      assert(all.length === 1, `one note made: ${all.length}`);
      await assertClean();
    });
  }

  await page.unroute('**/api/v1/auth/me');

  await check('a page whose words no draft keeps (a session\'s composer) asks before sign-in takes its place: "Stay" keeps the words and the page, the next refusal asks again, "Leave" goes to sign-in', async () => {
    const made = await api('POST', '/think-sessions', { topic: 'Shade garden', purpose: 'general', session_mode: 'coaching', language_code: 'en' });
    const id = made.session_id;
    await open(`/sessions/${id}`, { token: user.token });
    const composer = page.getByTestId('composer');
    await composer.waitFor();
    await composer.click();
    await page.keyboard.type('Roses in the shade', { delay: 15 });
    await lapse();
    const question = page.getByTestId('unsaved-changes');
    /** The window comes back into focus: the page reads its session again, and the read is refused. */
    const refusedRead = async () => {
      const refused = page.waitForResponse((response) => response.status() === 401 && new URL(response.url()).pathname === `/api/v1/think-sessions/${id}`);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await refused;
      await question.waitFor();
    };
    await refusedRead();
    assert(new URL(page.url()).pathname === `/sessions/${id}`, `the page stays while it asks: ${page.url()}`);
    await question.getByRole('button', { name: msg('en', 'common.stay') }).click();
    await question.waitFor({ state: 'hidden' });
    await eventually(() => composer.evaluate((field) => document.activeElement === field), '"Stay" gives the focus back to the words');
    assert((await composer.inputValue()) === 'Roses in the shade', `the words stay: ${await composer.inputValue()}`);
    assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === tamper(user.token), 'the page and its sign-in stay until the person agrees');
    await page.keyboard.type(' today', { delay: 15 });
    await refusedRead();
    await question.getByRole('button', { name: msg('en', 'common.leave') }).click();
    await page.waitForURL((url) => url.pathname === '/auth/login' && url.searchParams.get('returnUrl') === `/sessions/${id}`, { timeout: 30_000 });
    assert((await page.evaluate(() => localStorage.getItem('lumeth-token'))) === null, 'the token is gone');
  });

  await check('a refusal met during a move in the app (a sidebar link, words unsaved and none): sign-in comes by one road, in place of the page; Back after signing in leads to the page before the move', async () => {
    for (const dirty of [false, true]) {
      const note = await api('POST', '/notes', { title: 'Road', body: '<p>Old words</p>', tags: [] });
      await open('/sessions', { token: user.token });
      await page.getByRole('heading', { level: 1, name: msg('en', 'sessions.title') }).waitFor();
      await page.locator(`a[href="/library"]`).first().click();
      await page.waitForURL((url) => url.pathname === '/library');
      await page.goto(`${origin}/notes/${note.note_id}`);
      await editor().waitFor();
      if (dirty) {
        await editor().click();
        await page.keyboard.press('Control+End');
        await page.keyboard.type(' road', { delay: 20 });
      }
      // what the old page does to its history on its way out, and every document the tab loads
      await page.evaluate(() => {
        const moves = [];
        for (const name of ['pushState', 'replaceState']) {
          const real = history[name].bind(history);
          history[name] = (state, unused, url) => {
            if (url !== undefined && url !== null) moves.push(String(url));
            return real(state, unused, url);
          };
        }
        window.addEventListener('pagehide', () => sessionStorage.setItem('e2e-moves', JSON.stringify(moves)));
      });
      const documents = [];
      const onRequest = (request) => request.resourceType() === 'document' && request.frame() === page.mainFrame() && documents.push(new URL(request.url()).pathname);
      page.on('request', onRequest);
      const entries = await page.evaluate(() => history.length);
      await lapse();
      try {
        await page.locator('#desktop-sidebar-nav a[href="/library"]').click();
        await page.waitForURL((url) => url.pathname === '/auth/login', { timeout: 30_000 });
        await page.getByRole('heading', { level: 1, name: msg('en', 'auth.welcome_title') }).waitFor();
      } finally {
        page.off('request', onRequest);
      }
      const moves = JSON.parse((await page.evaluate(() => sessionStorage.getItem('e2e-moves'))) ?? '[]');
      const returnUrl = new URL(page.url()).searchParams.get('returnUrl');
      // with words unsaved the move waits for their save, which is refused: the note is the page left
      const left = dirty ? `/notes/${note.note_id}` : '/library';
      assert(returnUrl === left, `return path ${returnUrl}`);
      assert(JSON.stringify(documents) === '["/auth/login"]', `one document loaded on the way: ${JSON.stringify(documents)}`);
      assert(!moves.some((url) => url.startsWith('/auth/login')), `no move in the app to sign-in before it: ${JSON.stringify(moves)}`);
      const now = await page.evaluate(() => history.length);
      assert(now === entries + (dirty ? 0 : 1), `sign-in takes the place of the page left: ${entries} entries before, ${now} after`);
      assert((await kept()).length === (dirty ? 1 : 0), `words kept: ${(await kept()).length}`);
      await signIn('en');
      await page.waitForURL((url) => `${url.pathname}` === left, { timeout: 30_000 });
      if (dirty) await eventually(async () => (await api('GET', `/notes/${note.note_id}`)).body === '<p>Old words road</p>', 'the words are stored');
      await page.waitForLoadState('load');
      await page.goBack();
      const before = dirty ? '/library' : `/notes/${note.note_id}`;
      await page.waitForURL((url) => url.pathname === before, { timeout: 30_000 });
      if (before === '/library') await page.getByRole('heading', { level: 1, name: msg('en', 'library.title') }).waitFor();
      else await editor().waitFor();
      // shown by the signed-in layout, which shows nothing while nobody is signed in
      assert(new URL(page.url()).pathname === before, `Back after signing in shows the page before, signed in: ${page.url()}`);
    }
  });
}
