// Probe of an ended session's review inside the desktop program
// (lumeth-desktop-frontend-fixture), run in the page before the frontend, after
// frontend_probe_kit.js. Once the local user is signed in it completes the onboarding,
// connects the folder the fixture's chooser answers as a local vault, makes an ended
// session through the API and opens its review: it reports the export section (shown only
// inside the desktop) with one connection, presses the export and reports the toast; then
// it connects a second folder (the first one's path with "2" appended, made by the test),
// reloads and reports the export again. Steps survive the page loads through session storage.
(() => {
  const { report, done, mark, errors, api, signedIn, revisitDue, revisit, every } = window.__lumethProbe('review-probe');
  const button = (testId) => document.querySelector(`[data-testid="${testId}"]`);
  const exportState = () => {
    const section = document.querySelector('[data-testid="section-export"]');
    const action = button('vault-export-button');
    return {
      section: Boolean(section),
      button: action ? action.textContent.trim() : null,
      disabled: action ? action.disabled : null,
      note: document.querySelector('[data-testid="vault-export"] p')?.textContent?.trim() ?? null,
    };
  };
  const openExport = () => {
    const toggle = document.querySelector('[data-testid="section-export"] button[aria-expanded]');
    if (toggle && toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
  };

  every(async () => {
    const path = location.pathname;
    const session = sessionStorage.getItem('review-probe:session');
    if (!done('seeded') && signedIn(path)) {
      mark('seeded');
      await api('POST', '/auth/onboarding/complete');
      const folder = await window.__LUMETH_IPC__.invoke('pick_local_vault_directory', {});
      sessionStorage.setItem('review-probe:folder', folder ?? '');
      const connected = await api('POST', '/local-vault/connections', { vault_path: folder });
      const made = await api('POST', '/think-sessions', { topic: 'Desktop review', purpose: 'general' });
      const id = made.json?.session_id;
      for (const [role, content] of [
        ['user', 'Roses or shade plants?'],
        ['assistant', 'That depends on the light.'],
      ]) {
        await api('POST', `/think-sessions/${id}/messages`, { role, content });
      }
      const ended = await api('POST', `/think-sessions/${id}/end`, {});
      await report('seeded', { connection: connected.status, session: made.status, ended: ended.status });
      sessionStorage.setItem('review-probe:session', id);
      location.assign(`/sessions/${id}`);
    } else if (done('seeded') && session && !done('second') && path !== `/sessions/${session}` && revisitDue()) {
      revisit(`/sessions/${session}`);
    } else if (done('seeded') && !done('one') && path === `/sessions/${session}` && button('section-export')) {
      openExport();
      const state = exportState();
      if (!state.button || state.disabled) return;
      mark('one');
      await report('export-one', { ...state, errors });
      button('vault-export-button').click();
    } else if (done('one') && !done('exported')) {
      const toast = [...document.querySelectorAll('[role="status"], [role="alert"]')].map((el) => el.textContent.trim()).find((text) => text.startsWith('Exported to') || text.startsWith('Failed to export'));
      if (!toast) return;
      mark('exported');
      await report('exported', { toast });
      const second = `${sessionStorage.getItem('review-probe:folder')}2`;
      const connected = await api('POST', '/local-vault/connections', { vault_path: second });
      await report('second-connection', { status: connected.status });
      mark('second');
      location.reload();
    } else if (done('second') && !done('two') && path === `/sessions/${session}` && button('section-export')) {
      openExport();
      const state = exportState();
      if (!state.button || !state.note) return;
      mark('two');
      document.querySelector('[data-testid="section-export"]').scrollIntoView({ block: 'center' });
      await report('export-two', { ...state, errors });
    }
  });
})();
