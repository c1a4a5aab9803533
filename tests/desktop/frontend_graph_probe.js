// Probe of the graph page inside the desktop program (lumeth-desktop-frontend-fixture),
// run in the page before the frontend. Once the local user is signed in it completes
// the onboarding, seeds a small graph through the entity and relation routes and opens
// /graph; when the drawing's layout has settled it reports what was drawn, whether the
// layout ran in its worker, the worker's address and every content security policy
// violation seen since the page loaded.
(() => {
  const fixture = window.__LUMETH_FIXTURE__ || {};
  const realFetch = window.fetch.bind(window);
  const report = (kind, data) =>
    realFetch(`${fixture.recorder}/report`, { method: 'POST', body: JSON.stringify({ kind, data }) }).catch(() => undefined);
  const done = (step) => sessionStorage.getItem(`graph-probe:${step}`) === '1';
  const mark = (step) => sessionStorage.setItem(`graph-probe:${step}`, '1');
  const violations = [];
  const errors = [];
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

  const seed = async () => {
    const ids = {};
    for (const [name, type] of [
      ['Ada Lovelace', 'person'],
      ['Charles Babbage', 'person'],
      ['Analytical Engine', 'technology'],
      ['London', 'place'],
    ]) {
      ids[name] = (await api('POST', '/entities', { canonical_name: name, entity_type: type })).json.entity_id;
    }
    for (const [from, type, to] of [
      ['Ada Lovelace', 'collaborated_with', 'Charles Babbage'],
      ['Charles Babbage', 'founded', 'Analytical Engine'],
      ['Charles Babbage', 'based_in', 'London'],
    ]) {
      const made = await api('POST', '/relations', { from_entity_id: ids[from], relation_type: type, to_entity_id: ids[to], confidence: 0.9 });
      await api('PUT', `/relations/${made.json.relation_id}/status`, { status: 'accepted' });
    }
  };

  let busy = false;
  let lastTrace = '';
  let lastAssign = Date.now();
  const tick = async () => {
    if (busy) return;
    busy = true;
    try {
      const path = location.pathname;
      const canvasState = document.querySelector('[data-testid="graph-canvas"]');
      const trace = `${path} ${canvasState ? [...canvasState.attributes].map((a) => `${a.name}=${a.value}`).join(' ') : ''} ${violations.join(',')}`;
      if (trace !== lastTrace) {
        lastTrace = trace;
        await report('trace', { trace, body: document.body?.innerText?.slice(0, 300) ?? '' });
      }
      if (!done('seeded') && (path === '/sessions' || path === '/onboarding') && !document.querySelector('[data-testid="desktop-sign-in"]')) {
        mark('seeded');
        await api('POST', '/auth/onboarding/complete');
        await seed();
        location.assign('/graph');
      } else if (done('seeded') && !done('reported') && path !== '/graph' && Date.now() - lastAssign > 3000) {
        // the onboarding may still lead the app elsewhere once: go to the graph again
        lastAssign = Date.now();
        location.assign('/graph');
      } else if (done('seeded') && !done('reported') && path === '/graph') {
        const canvas = document.querySelector('[data-testid="graph-canvas"]');
        if (!canvas?.getAttribute('data-layout-ms')) return;
        mark('reported');
        const workers = [canvas.getAttribute('data-layout-worker-url')].filter(Boolean);
        await report('graph', {
          origin: location.origin,
          drawn: canvas.getAttribute('data-edges-drawn'),
          worker: canvas.getAttribute('data-layout-worker'),
          firstFrame: canvas.getAttribute('data-first-frame') !== null,
          labels: document.querySelectorAll('[data-edge-label]').length,
          webgl2: Boolean(document.createElement('canvas').getContext('webgl2')),
          errors,
          fallback: canvas.getAttribute('data-layout-fallback'),
          workers,
          violations,
        });
      }
    } finally {
      busy = false;
    }
  };
  setInterval(() => void tick(), 200);
})();
