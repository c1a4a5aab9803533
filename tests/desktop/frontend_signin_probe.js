// Probe of a note page inside the desktop program (lumeth-desktop-frontend-fixture), run in the
// page before the frontend, after frontend_probe_kit.js. Once the local user is signed in it
// completes the onboarding, makes a note through the API and opens it. On the note it puts the
// caret at the end of the body and, from then on in this page's life, sends the page's requests
// with the token the page holds made one the service refuses (its signature changed), as a
// token that has run out; then it types a word as the input layer does. The autosave is refused,
// the page goes to sign-in and the desktop signs in again by itself; on the note page that
// follows, it reports what the editor shows, what the service stored, the pages passed on the
// way and the drafts left kept. Steps survive the page loads through session storage.
(() => {
  const { realFetch, report, done, mark, errors, violations, api, signedIn, revisitDue, revisit, every, seedNote, seededNote, caretAtEnd } =
    window.__lumethProbe('signin-probe');
  const paths = () => JSON.parse(sessionStorage.getItem('signin-probe:paths') ?? '[]');
  const passed = (path) => {
    const all = paths();
    if (all.at(-1) !== path) sessionStorage.setItem('signin-probe:paths', JSON.stringify([...all, path]));
  };
  // Every page passed is noted as it is reached, by a load or by a move inside the app: the
  // sign-in the desktop makes by itself may be over before the next tick.
  const here = () => passed(`${location.pathname}${location.search}`);
  here();
  for (const method of ['pushState', 'replaceState']) {
    const original = history[method].bind(history);
    history[method] = (...args) => {
      const result = original(...args);
      here();
      return result;
    };
  }
  window.addEventListener('popstate', here);

  // The token refused: the same token with its signature changed.
  let refused = null;
  window.fetch = (input, init) => {
    if (!refused) return realFetch(input, init);
    const request = new Request(input, init);
    if (!request.url.includes('/api/v1/')) return realFetch(request);
    const headers = new Headers(request.headers);
    headers.set('Authorization', `Bearer ${refused}`);
    return realFetch(new Request(request, { headers }));
  };
  const refuseFromNow = async () => {
    const runtime = await window.__LUMETH_IPC__.invoke('get_desktop_runtime', {});
    // the first character of the signature carries six of its bits: another one changes it
    const [head, payload, signature] = runtime.token.split('.');
    refused = `${head}.${payload}.${signature.startsWith('A') ? 'B' : 'A'}${signature.slice(1)}`;
  };

  const target = () => seededNote().path;
  const editor = () => document.querySelector('[data-testid="note-editor"] .ProseMirror');
  const kept = () => Object.keys(localStorage).filter((key) => key.startsWith('lumeth:kept-draft:'));
  let waitingSince = null;
  every(async () => {
    const path = location.pathname;
    here();
    if (!done('seeded') && signedIn(path)) {
      mark('seeded');
      await seedNote({ title: 'Desktop garden', body: '<p>Old words</p>', tags: ['garden'] });
    } else if (done('seeded') && !done('typed') && path !== target() && revisitDue()) {
      revisit(target());
    } else if (done('seeded') && !done('typed') && path === target()) {
      const field = editor();
      if (!field || field.textContent !== 'Old words') return;
      mark('typed');
      caretAtEnd(field);
      await refuseFromNow();
      document.execCommand('insertText', false, ' lapsed1');
      await report('typed', { editor: field.textContent, kept: kept() });
    } else if (done('typed') && !done('reported') && !refused && path === target()) {
      // the page after the sign-in: the words shown, then stored
      waitingSince ??= Date.now();
      const stored = (await api('GET', `/notes/${seededNote().id}`)).json;
      const shown = editor()?.textContent ?? null;
      const there = stored?.body === '<p>Old words lapsed1</p>' && shown === 'Old words lapsed1';
      if (!there && Date.now() - waitingSince < 30_000) return;
      mark('reported');
      if (editor()) editor().__probeSeen = true;
      await report('after-sign-in', {
        editor: shown,
        stored: stored?.body ?? null,
        title: stored?.title ?? null,
        tags: stored?.tags ?? null,
        paths: paths(),
        kept: kept(),
        token: localStorage.getItem('lumeth-token'),
        errors,
        violations,
      });
    } else if (done('reported') && !done('steady') && path === target()) {
      // a moment later the page is still the note with its words, not loading it again
      await new Promise((resolve) => setTimeout(resolve, 1500));
      mark('steady');
      await report('steady', {
        editor: editor()?.textContent ?? null,
        same: editor()?.__probeSeen === true,
        loading: document.querySelector('[role="status"][aria-label="Loading note..."]') !== null,
        paths: paths(),
        loads: performance.getEntriesByType('navigation').map((entry) => entry.name),
        main: document.querySelector('main')?.innerText?.slice(0, 200) ?? null,
      });
    }
  });
})();
