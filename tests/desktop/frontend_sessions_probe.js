// Probe of a session page inside the desktop program (lumeth-desktop-frontend-fixture),
// run in the page before the frontend. Once the local user is signed in it completes the
// onboarding, makes a session with one message through the API and opens it; when the
// composer shows, it presses the voice toggle and reports whether the window has WebRTC,
// the toggle's state and the reason shown, how many client-secret requests left the page
// and every content security policy violation seen.
(() => {
  const fixture = window.__LUMETH_FIXTURE__ || {};
  const realFetch = window.fetch.bind(window);
  const report = (kind, data) =>
    realFetch(`${fixture.recorder}/report`, { method: 'POST', body: JSON.stringify({ kind, data }) }).catch(() => undefined);
  const done = (step) => sessionStorage.getItem(`sessions-probe:${step}`) === '1';
  const mark = (step) => sessionStorage.setItem(`sessions-probe:${step}`, '1');
  const violations = [];
  const errors = [];
  window.addEventListener('error', (event) => errors.push(String(event.message)));
  window.addEventListener('unhandledrejection', (event) => errors.push(String(event.reason)));
  document.addEventListener('securitypolicyviolation', (event) => violations.push(`${event.violatedDirective} ${event.blockedURI}`));
  // every request of the page to the client-secret route, whichever way it is made
  let secretRequests = 0;
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof Request ? input.url : String(input);
    if (url.includes('/realtime/session')) secretRequests += 1;
    return realFetch(input, init);
  };

  const api = async (method, path, body) => {
    const runtime = await window.__LUMETH_IPC__.invoke('get_desktop_runtime', {});
    const answer = await realFetch(`http://127.0.0.1:${runtime.apiPort}/api/v1${path}`, {
      method,
      headers: { Authorization: `Bearer ${runtime.token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: answer.status, json: await answer.json().catch(() => null) };
  };

  let busy = false;
  let lastAssign = Date.now();
  const target = () => sessionStorage.getItem('sessions-probe:path');
  const tick = async () => {
    if (busy) return;
    busy = true;
    try {
      const path = location.pathname;
      if (!done('seeded') && (path === '/sessions' || path === '/onboarding') && !document.querySelector('[data-testid="desktop-sign-in"]')) {
        mark('seeded');
        await api('POST', '/auth/onboarding/complete');
        const made = await api('POST', '/think-sessions', { topic: 'Voice in the desktop', purpose: 'general', session_mode: 'coaching', language_code: 'en' });
        const id = made.json.session_id;
        await api('POST', `/think-sessions/${id}/messages`, { role: 'user', content: 'Can we talk instead of typing?' });
        sessionStorage.setItem('sessions-probe:path', `/sessions/${id}`);
        location.assign(`/sessions/${id}`);
      } else if (done('seeded') && !done('reported') && path !== target() && Date.now() - lastAssign > 3000) {
        // the onboarding may still lead the app elsewhere once: go to the session again
        lastAssign = Date.now();
        location.assign(target());
      } else if (done('seeded') && !done('reported') && path === target()) {
        const toggle = document.querySelector('[data-testid="voice-toggle"]');
        if (!toggle) return;
        if (!done('pressed')) {
          mark('pressed');
          toggle.click();
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, 1000));
        mark('reported');
        await report('voice', {
          rtc: typeof window.RTCPeerConnection,
          disabled: toggle.disabled,
          describedBy: toggle.getAttribute('aria-describedby'),
          note: document.querySelector('[data-testid="voice-unavailable"]')?.textContent ?? null,
          panel: document.querySelector('[data-testid="voice-panel"]') !== null,
          secretRequests,
          resources: performance.getEntriesByType('resource').filter((entry) => entry.name.includes('/realtime/session')).length,
          errors,
          violations,
        });
      }
    } finally {
      busy = false;
    }
  };
  setInterval(() => void tick(), 200);
})();
