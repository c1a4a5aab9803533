// Probe of a session page inside the desktop program (lumeth-desktop-frontend-fixture),
// run in the page before the frontend, after frontend_probe_kit.js. Once the local user is
// signed in it completes the onboarding, makes a session with one message through the API
// and opens it; when the composer shows, it presses the voice toggle and reports whether
// the window has WebRTC, the toggle's state and the reason shown, how many client-secret
// requests left the page and every content security policy violation seen.
(() => {
  const { realFetch, report, done, mark, errors, violations, api, signedIn, revisitDue, revisit, every } =
    window.__lumethProbe('sessions-probe');
  // every request of the page to the client-secret route, whichever way it is made
  let secretRequests = 0;
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof Request ? input.url : String(input);
    if (url.includes('/realtime/session')) secretRequests += 1;
    return realFetch(input, init);
  };

  const target = () => sessionStorage.getItem('sessions-probe:path');
  every(async () => {
    const path = location.pathname;
    if (!done('seeded') && signedIn(path)) {
      mark('seeded');
      await api('POST', '/auth/onboarding/complete');
      const made = await api('POST', '/think-sessions', { topic: 'Voice in the desktop', purpose: 'general', session_mode: 'coaching', language_code: 'en' });
      const id = made.json.session_id;
      await api('POST', `/think-sessions/${id}/messages`, { role: 'user', content: 'Can we talk instead of typing?' });
      sessionStorage.setItem('sessions-probe:path', `/sessions/${id}`);
      location.assign(`/sessions/${id}`);
    } else if (done('seeded') && !done('reported') && path !== target() && revisitDue()) {
      revisit(target());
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
  });
})();
