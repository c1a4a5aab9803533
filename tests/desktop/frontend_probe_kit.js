// What the frontend probes share, run in the page before the probe itself (the fixture
// loads the files of LUMETH_FIXTURE_PROBE in order). `window.__lumethProbe(prefix)` gives:
// the `fixture`'s settings; `realFetch`, the page's own fetch; `report` to the test's
// recorder; `done`/`mark` for steps that survive page loads (session storage under
// `prefix`); the page's `errors` (uncaught errors and rejections) and content security
// policy `violations` since it loaded; `api`, a request to the backend as the local user
// ({ status, json }); `signedIn`, true on the local user's first page once the sign-in is
// through; `revisitDue` and `revisit`, to go to a page again at most every 3 s (the
// onboarding may still lead the app elsewhere once); `every`, which runs a tick every
// 200 ms, one at a time; `seedNote`, which completes the onboarding, makes a note through the
// API and opens its page, with `seededNote` for its id and path; and `caretAtEnd`, which gives a
// field the focus with the caret after its last character.
window.__lumethProbe = (prefix) => {
  const fixture = window.__LUMETH_FIXTURE__ || {};
  const realFetch = window.fetch.bind(window);
  const report = (kind, data) =>
    realFetch(`${fixture.recorder}/report`, { method: 'POST', body: JSON.stringify({ kind, data }) }).catch(() => undefined);
  const done = (step) => sessionStorage.getItem(`${prefix}:${step}`) === '1';
  const mark = (step) => sessionStorage.setItem(`${prefix}:${step}`, '1');
  const errors = [];
  const violations = [];
  window.addEventListener('error', (event) => errors.push(String(event.message)));
  window.addEventListener('unhandledrejection', (event) => errors.push(String(event.reason)));
  document.addEventListener('securitypolicyviolation', (event) => violations.push(`${event.violatedDirective} ${event.blockedURI}`));

  const api = async (method, path, body) => {
    const runtime = await window.__LUMETH_IPC__.invoke('get_desktop_runtime', {});
    const answer = await realFetch(`http://127.0.0.1:${runtime.apiPort}/api/v1${path}`, {
      method,
      headers: { Authorization: `Bearer ${runtime.token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: answer.status, json: await answer.json().catch(() => null) };
  };
  const signedIn = (path) =>
    (path === '/sessions' || path === '/onboarding') && !document.querySelector('[data-testid="desktop-sign-in"]');
  let lastAssign = Date.now();
  const revisitDue = () => Date.now() - lastAssign > 3000;
  const revisit = (target) => {
    lastAssign = Date.now();
    location.assign(target);
  };
  const every = (tick) => {
    let busy = false;
    setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        await tick();
      } finally {
        busy = false;
      }
    }, 200);
  };
  const seededNote = () => ({ id: sessionStorage.getItem(`${prefix}:id`), path: sessionStorage.getItem(`${prefix}:path`) });
  const seedNote = async (note) => {
    await api('POST', '/auth/onboarding/complete');
    const made = await api('POST', '/notes', note);
    sessionStorage.setItem(`${prefix}:id`, made.json.note_id);
    sessionStorage.setItem(`${prefix}:path`, `/notes/${made.json.note_id}`);
    location.assign(`/notes/${made.json.note_id}`);
  };
  const caretAtEnd = (field) => {
    field.focus();
    const range = document.createRange();
    range.selectNodeContents(field);
    range.collapse(false);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  };
  return { fixture, realFetch, report, done, mark, errors, violations, api, signedIn, revisitDue, revisit, every, seedNote, seededNote, caretAtEnd };
};
