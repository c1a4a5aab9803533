// Probe of a note page inside the desktop program (lumeth-desktop-frontend-fixture), run in the
// page before the frontend, after frontend_probe_kit.js. Once the local user is signed in it
// completes the onboarding, makes a note through the API and opens it. With the caret at the end
// of the body it types a word as the input layer does and waits until the note holds it; then
// another writer stores a newer version through the API while the page stays open with the
// caret in the note, and the probe types one more word. It reports what the page and the
// service show after the autosave has had its time, then presses "Save my version" and
// reports what is stored. Steps survive the page loads through session storage.
(() => {
  const { report, done, mark, errors, violations, api, signedIn, revisitDue, revisit, every, seedNote, seededNote, caretAtEnd } =
    window.__lumethProbe('stored-probe');
  const target = () => seededNote().path;
  const id = () => seededNote().id;
  const editor = () => document.querySelector('[data-testid="note-editor"] .ProseMirror');
  const notice = () => document.querySelector('[data-testid="stored-change"]');
  const stored = async () => (await api('GET', `/notes/${id()}`)).json;
  const until = async (test, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 100))) if (await test()) return true;
    return false;
  };
  const typeAtEnd = (words) => {
    caretAtEnd(editor());
    document.execCommand('insertText', false, words);
  };
  every(async () => {
    const path = location.pathname;
    if (!done('seeded') && signedIn(path)) {
      mark('seeded');
      await seedNote({ title: 'Desktop roses', body: '<p>Old words</p>', tags: ['roses'] });
    } else if (done('seeded') && !done('typed') && path !== target() && revisitDue()) {
      revisit(target());
    } else if (done('seeded') && !done('typed') && path === target()) {
      if (editor()?.textContent !== 'Old words') return;
      mark('typed');
      typeAtEnd(' first');
      const first = await until(async () => (await stored())?.body === '<p>Old words first</p>', 30_000);
      // stored elsewhere while this page stays open with the caret in the note
      const other = await api('POST', `/notes/${id()}/versions`, { body: '<p>Their words</p>', title: 'Desktop roses!', tags: ['theirs'] });
      typeAtEnd(' second');
      const noticed = await until(async () => notice() !== null, 30_000);
      // the autosave's time passes: nothing of the page is stored over the newer version
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const held = await stored();
      await report('held', {
        first,
        other: other.status,
        noticed,
        editor: editor()?.textContent ?? null,
        stored: held?.body ?? null,
        version: held?.version_number ?? null,
        status: document.querySelector('[data-testid="save-status"]')?.getAttribute('data-status') ?? null,
        focused: editor()?.contains(document.activeElement) ?? false,
      });
      const mine = [...(notice()?.querySelectorAll('button') ?? [])].find((button) => button.textContent.trim() === 'Save my version');
      mine?.click();
      await until(async () => (await stored())?.body === '<p>Old words first second</p>', 30_000);
      const after = await stored();
      const earlier = (await api('GET', `/notes/${id()}/versions/${(after?.version_number ?? 1) - 1}`)).json;
      await report('saved-mine', {
        pressed: mine !== undefined,
        stored: after?.body ?? null,
        title: after?.title ?? null,
        version: after?.version_number ?? null,
        earlier: earlier?.body ?? null,
        notice: notice() !== null,
        errors,
        violations,
      });
    }
  });
})();
