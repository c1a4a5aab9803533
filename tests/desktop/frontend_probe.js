// Probe of the desktop program with the real frontend (lumeth-desktop-frontend-fixture),
// run in the page before the frontend. It makes the first sign-in fail (the first
// current-user request answers 401, as for a refused token), reports the sign-in page's
// desktop state to the test's recorder and, once the test allows it, presses "Try
// again"; when the local user is signed in it completes the onboarding and stores an
// OpenAI key through the API (the settings show every section once the core is ready),
// goes to the settings through the sidebar, opens the vault section and adds the folder
// the fixture's chooser answers. Then it opens a writer workspace whose evidence search
// (answered here) finds one note, presses "Open" on it, which must stay in the window
// with the way back to the workspace, and follows that way back. Steps survive the page
// loads through session storage. Runs after frontend_probe_kit.js.
(() => {
  const { fixture, realFetch, report, done, mark, api, signedIn, every } = window.__lumethProbe('probe');

  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const noteId = sessionStorage.getItem('probe:note-id');
    if (url.includes('/retrieve-evidence') && noteId) {
      const evidence = [{ doc_id: noteId, doc_type: 'note', title: 'Evidence note', snippet: 'Roses', score: 0.9, source: 'fts', anchor_id: null }];
      const body = JSON.stringify({ evidence, has_sufficient_evidence: true, warning: null });
      return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } }));
    }
    if (url.includes('/api/v1/auth/me') && !done('refused')) {
      mark('refused');
      const body = JSON.stringify({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } });
      return Promise.resolve(new Response(body, { status: 401, headers: { 'Content-Type': 'application/json' } }));
    }
    return realFetch(input, init);
  };

  const allowed = async (step) => {
    try {
      const answer = await realFetch(`${fixture.recorder}/allowed`);
      return (await answer.json()).steps.includes(step);
    } catch {
      return false;
    }
  };
  const text = (selector) => document.querySelector(selector)?.textContent?.trim() ?? null;
  const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label) ?? null;
  let lastPath = null;
  // a new window would leave the application: the shell hands it to the system opener
  const realOpen = window.open.bind(window);
  window.open = (...args) => {
    sessionStorage.setItem('probe:window-opened', String(args[0]));
    return realOpen(...args);
  };

  every(async () => {
    const path = location.pathname;
    if (path !== lastPath) {
      lastPath = path;
      const steps = ['refused', 'reported', 'desktop', 'signed-in', 'browsed', 'added', 'writer', 'opened', 'returned'].filter(done);
      await report('trace', { path: `${path}${location.search}`, steps });
    }
    const desktop = document.querySelector('[data-testid="desktop-sign-in"]');
    if (!done('reported') && desktop && button('Try again')) {
      mark('reported');
      await report('desktop-sign-in', {
        path: `${path}${location.search}`,
        title: text('[data-testid="desktop-sign-in"] h1'),
        status: text('[data-testid="desktop-sign-in"] [role="status"]'),
        forms: document.querySelectorAll('form').length,
      });
    } else if (done('reported') && !done('desktop') && button('Try again') && (await allowed('retry'))) {
      mark('desktop');
      button('Try again').click();
    } else if (done('desktop') && !done('signed-in') && signedIn(path)) {
      mark('signed-in');
      await report('signed-in', { path });
      const completed = await api('POST', '/auth/onboarding/complete');
      // a stored key (never used here) makes the core ready, so that every settings section shows
      const key = await api('POST', '/providers/openai/configure', { api_key: 'sk-desktop-fixture' });
      await report('onboarding-completed', { status: completed.status, key: key.status });
      // a full load picks up the completed onboarding
      location.assign('/sessions');
    } else if (done('signed-in') && path === '/sessions' && document.querySelector('a[href="/settings"]')) {
      document.querySelector('a[href="/settings"]').click();
    } else if (done('signed-in') && !done('browsed') && path === '/settings' && document.querySelector('#vault-connections')) {
      const section = document.querySelector('#vault-connections details');
      if (section && !section.open) section.querySelector('summary').click();
      if (button('Browse')) {
        mark('browsed');
        button('Browse').click();
      }
    } else if (done('browsed') && !done('added') && document.querySelector('#vault-folder')?.value) {
      mark('added');
      const value = document.querySelector('#vault-folder').value;
      button('Add connection').click();
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await report('vault', {
        value,
        alert: text('[data-testid="settings-alert"]'),
        list: text('#vault-connections [data-testid="load-error"]'),
        connection: text('#vault-connections [data-connection]'),
      });
    } else if (done('added') && !done('writer')) {
      mark('writer');
      const note = (await api('POST', '/notes', { title: 'Evidence note', body: '<p>Roses need sun.</p>', tags: [] })).json;
      const made = (await api('POST', '/outputs', { title: 'Desktop writer', output_type: 'standard', goal: 'roses' })).json;
      sessionStorage.setItem('probe:note-id', note.note_id);
      sessionStorage.setItem('probe:output-id', made.output.output_id);
      location.assign(`/writer/${made.output.output_id}`);
    } else if (done('writer') && !done('opened') && path.startsWith('/writer/')) {
      const open = document.querySelector('button[aria-label="Open Evidence note"]');
      if (open) {
        mark('opened');
        open.click();
      } else if (document.querySelector('[data-testid="goal-field"]')) {
        document.querySelector('[data-testid="guide-primary"]')?.click();
      }
    } else if (done('opened') && !done('returned') && path.startsWith('/notes/')) {
      const back = document.querySelector('a[href^="/writer/"]');
      if (back) {
        mark('returned');
        await report('writer-open', {
          path: `${path}${location.search}`,
          returnTo: new URLSearchParams(location.search).get('returnTo'),
          windowOpened: sessionStorage.getItem('probe:window-opened'),
          output: sessionStorage.getItem('probe:output-id'),
          note: sessionStorage.getItem('probe:note-id'),
        });
        back.click();
      }
    } else if (done('returned') && !done('back') && path.startsWith('/writer/')) {
      mark('back');
      await report('writer-back', { path });
    }
  });
})();
