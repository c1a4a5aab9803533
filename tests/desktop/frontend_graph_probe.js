// Probe of the graph page inside the desktop program (lumeth-desktop-frontend-fixture),
// run in the page before the frontend, after frontend_probe_kit.js. Once the local user is
// signed in it completes the onboarding, seeds a small graph through the entity and
// relation routes and opens /graph; when the drawing's layout has settled it reports what
// was drawn, whether the layout ran in its worker, the worker's address and every content
// security policy violation seen since the page loaded.
(() => {
  const { report, done, mark, errors, violations, api, signedIn, revisitDue, revisit, every } = window.__lumethProbe('graph-probe');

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

  let lastTrace = '';
  every(async () => {
    const path = location.pathname;
    const canvasState = document.querySelector('[data-testid="graph-canvas"]');
    const trace = `${path} ${canvasState ? [...canvasState.attributes].map((a) => `${a.name}=${a.value}`).join(' ') : ''} ${violations.join(',')}`;
    if (trace !== lastTrace) {
      lastTrace = trace;
      await report('trace', { trace, body: document.body?.innerText?.slice(0, 300) ?? '' });
    }
    if (!done('seeded') && signedIn(path)) {
      mark('seeded');
      await api('POST', '/auth/onboarding/complete');
      await seed();
      location.assign('/graph');
    } else if (done('seeded') && !done('reported') && path !== '/graph' && revisitDue()) {
      revisit('/graph');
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
  });
})();
