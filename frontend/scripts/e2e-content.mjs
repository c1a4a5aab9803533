// Browser tests of the content pages (library, note pages, new note, source page)
// against the real backend, with the figures of their performance checks. Run by
// e2e.mjs, which hands over its helpers.
import { mkdirSync, readFileSync, realpathSync, renameSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { awayAndBack, axeViolations, eventually, failedSaveBeforeSidebarLink, holdRoute, screenshotter, uploader, watchQuestions } from './e2e-support.mjs';

const percentile = (values, p) => {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

export async function contentChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, control, vaultHome } = ctx;
  const figures = [];

  const note = async (token, body) => {
    const created = await call(API, 'POST', '/notes', { token, body: { body: '', ...body } });
    assert(created.status === 201, `note creation answered ${created.status}: ${created.text}`);
    return created.json;
  };
  const getNote = (token, id) => call(API, 'GET', `/notes/${encodeURIComponent(id)}`, { token });
  const editor = () => page.locator('[data-testid="note-editor"] .ProseMirror');
  /** Stores a note as `token`'s, opens its page and waits for its editor; answers the note's id. */
  const openStoredNote = async (fields) => {
    const { note_id: id } = await note(token, fields);
    await open(`/notes/${id}`, { token });
    await editor().waitFor();
    return id;
  };
  const waitSaved = () => page.locator('[data-testid="save-status"][data-status="saved"]').waitFor({ timeout: 10_000 });
  /** Selects the first occurrence of `text` in the editor, as a mouse selection would. */
  const selectInEditor = (text) =>
    page.evaluate((wanted) => {
      const root = document.querySelector('[data-testid="note-editor"] .ProseMirror');
      root.focus();
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(wanted);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + wanted.length);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        return true;
      }
      return false;
    }, text);
  const highlightedText = () =>
    page.evaluate(() => [...document.querySelectorAll('.annotation-highlight')].map((el) => el.textContent).join('|'));
  /** Waits until `read` answers `wanted`; else fails with what it answered last. */
  const settles = async (read, wanted, what) => {
    let last;
    try {
      await eventually(async () => (last = await read()) === wanted, what);
    } catch {
      throw new Error(`${what}: ${JSON.stringify(wanted)} expected, found ${JSON.stringify(last)}`);
    }
  };

  if (process.env.E2E_DEBUG) page.on('console', (m) => m.type() === 'error' && console.log('CONSOLE', m.text().slice(0, 600)));
  const upload = uploader(API);
  const getSource = (token, id) => call(API, 'GET', `/sources/${encodeURIComponent(id)}`, { token });
  /** The error text of the source's last failed step, else of its extraction. */
  const attentionError = async (token, id) => {
    const source = (await getSource(token, id)).json;
    const failed = (source?.pipeline?.steps ?? []).filter((step) => step.status === 'failed' && step.error_message?.trim());
    const why = (failed.at(-1)?.error_message ?? source?.extraction_error ?? '').trim();
    assert(why !== '', `the source says why it needs attention: ${JSON.stringify(source)}`);
    return why;
  };

  const user = await account({ openai: Boolean(ctx.backend?.control) });
  const token = user.token;

  // ---------------------------------------------------------------- library

  await check('library: tab, filter, sort and page live in the address and come back with the back button', async () => {
    const titles = Array.from({ length: 55 }, (_, i) => `Back ${String(i).padStart(2, '0')}`);
    for (const title of titles) await note(token, { title, body: '<p>text</p>' });
    await open('/library', { token });
    await page.getByRole('tab', { name: en('library.tab_sources'), selected: true }).waitFor();
    await page.getByRole('tab', { name: en('library.tab_notes') }).click();
    await page.waitForURL((url) => url.searchParams.get('tab') === 'notes');
    await page.getByRole('searchbox', { name: en('library.filter_label') }).fill('Back');
    await page.waitForURL((url) => url.searchParams.get('q') === 'Back');
    await page.getByRole('combobox', { name: en('library.sort_label') }).click();
    await page.getByRole('option', { name: en('library.sort_title') }).click();
    await page.waitForURL((url) => url.searchParams.get('sort') === 'title');
    await page.getByRole('button', { name: en('library.go_to_page', { page: 2 }) }).click();
    await page.waitForURL((url) => url.searchParams.get('npage') === '2');
    const before = pathOf();
    await page.locator('[data-testid="note-card"] a').first().click();
    await page.waitForURL((url) => url.pathname.startsWith('/notes/'));
    const returnTo = new URL(page.url()).searchParams.get('returnTo');
    assert(returnTo === before, `the note carries the library address as returnTo: ${returnTo} vs ${before}`);
    await page.goBack();
    await page.waitForURL((url) => `${url.pathname}${url.search}` === before);
    await page.getByRole('tab', { name: en('library.tab_notes'), selected: true }).waitFor();
    assert((await page.getByRole('searchbox', { name: en('library.filter_label') }).inputValue()) === 'Back', 'the filter box is restored');
    await page.getByRole('button', { name: en('library.go_to_page', { page: 2 }), pressed: undefined }).waitFor();
    assert(
      (await page.getByRole('button', { name: en('library.go_to_page', { page: 2 }) }).getAttribute('aria-current')) === 'page',
      'page 2 is current again',
    );
    await page.getByTestId('filter-summary').getByText(en('library.chip_title')).waitFor();
    await assertClean();
  });

  await check('library: the empty sources tab\'s heading comes right under the page\'s title, in English and Japanese (axe-core heading-order)', async () => {
    const empty = await account();
    for (const locale of ['en', 'ja']) {
      await preferLocale(locale);
      await open('/library', { token: empty.token, locale });
      await page.getByRole('heading', { level: 2, name: msg(locale, 'library.empty_sources_title') }).waitFor();
      const found = await axeViolations(page, ['heading-order']);
      assert(found.length === 0, `${locale}: ${JSON.stringify(found)}`);
    }
    await page.unroute('**/api/v1/auth/me');
    await assertClean();
  });

  await check('library: the Title sort orders notes across two pages, without regard to case', async () => {
    const other = await account();
    const names = ['delta', 'Alpha', 'charlie', 'Bravo', 'echo'];
    for (let i = 0; i < 55; i += 1) await note(other.token, { title: `${names[i % 5]} ${String(54 - i).padStart(2, '0')}` });
    await open('/library?tab=notes&sort=title', { token: other.token });
    const read = async () => page.locator('[data-testid="note-card"] [data-testid="card-title"]').allTextContents();
    await page.locator('[data-testid="note-card"]').nth(49).waitFor();
    const first = await read();
    assert(first.length === 50, `50 cards on page 1, saw ${first.length}`);
    await page.getByRole('button', { name: en('library.next_page') }).click();
    await page.waitForURL((url) => url.searchParams.get('npage') === '2');
    await eventually(async () => (await page.locator('[data-testid="note-card"]').count()) === 5, 'five cards on page 2');
    const second = await read();
    const all = [...first, ...second];
    const expected = [...all].sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1));
    assert(JSON.stringify(all) === JSON.stringify(expected), `ordered by title: ${all.slice(45, 55).join(', ')}`);
    assert(all[0].startsWith('Alpha') && all.at(-1).startsWith('echo'), `A to e: ${all[0]} … ${all.at(-1)}`);
  });

  await check('library: a delete waits five seconds with undo; undo keeps the note, and a reload within five seconds still deletes', async () => {
    const kept = await note(token, { title: 'Undo keeps me' });
    const gone = await note(token, { title: 'Reload deletes me' });
    const deletes = [];
    page.on('request', (request) => {
      if (request.method() === 'DELETE' && request.url().includes('/api/v1/notes/')) deletes.push(request.url());
    });
    await open('/library?tab=notes&q=me', { token });
    const card = (title) => page.locator('[data-testid="note-card"]').filter({ hasText: title });
    await card('Undo keeps me').waitFor();
    await page.getByRole('button', { name: en('library.delete_note_label', { title: 'Undo keeps me' }) }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('library.delete_note') }).click();
    await page.getByTestId('undo-bar').getByText(en('library.deleted_note', { name: 'Undo keeps me' })).waitFor();
    await card('Undo keeps me').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: en('library.undo') }).click();
    await card('Undo keeps me').waitFor();
    await sleep(5500);
    assert(deletes.length === 0, `undo sends nothing: ${deletes.join(', ')}`);
    assert((await getNote(token, kept.note_id)).status === 200, 'the note is still there');

    await page.getByRole('button', { name: en('library.delete_note_label', { title: 'Reload deletes me' }) }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('library.delete_note') }).click();
    await page.getByTestId('undo-bar').getByText(en('library.deleted_note', { name: 'Reload deletes me' })).waitFor();
    await page.reload();
    await eventually(async () => (await getNote(token, gone.note_id)).status === 404, 'the waiting delete went out on reload', 5000);
    // the reloaded page may have asked for its list before the delete landed: reload until it is gone
    await eventually(async () => {
      await card('Undo keeps me').waitFor();
      if ((await card('Reload deletes me').count()) === 0) return true;
      await page.reload();
      return false;
    }, 'the deleted note is not listed after the reload', 15_000, 500);

    // the plain road: after five seconds the request goes out by itself
    await page.getByRole('button', { name: en('library.delete_note_label', { title: 'Undo keeps me' }) }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('library.delete_note') }).click();
    await eventually(async () => (await getNote(token, kept.note_id)).status === 404, 'deleted after five seconds', 9000);
    await page.getByTestId('undo-bar').getByText(en('library.deleted_note', { name: 'Undo keeps me' })).waitFor({ state: 'detached' });
    await assertClean();
  });

  await check('library: the sources tab with its states and retry, the source filter, the insights tab and its status filter', async () => {
    const owner = await account({ openai: true });
    const card = (name) => page.locator('[data-testid="source-card"]').filter({ hasText: name });
    // the text file's concept extraction waits on the fake provider, so it stays processing
    try {
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 8, reply: { status: 503, json: { error: { message: 'busy' } }, delay_ms: 15000 } });
      const empty = await upload(owner.token, 'empty.txt', '   ', 'text/plain');
      const garden = await upload(owner.token, 'garden.txt', 'Gardening notes about roses and tulips.', 'text/plain');
      await upload(owner.token, 'archive.bin', 'binary', 'application/octet-stream');
      await eventually(async () => {
        const [failed, indexed] = await Promise.all([getSource(owner.token, empty), getSource(owner.token, garden)]);
        return failed.json?.pipeline?.state === 'attention' && indexed.json?.pipeline?.completed_steps === 1;
      }, 'the empty file failed and the text file is indexed', 45_000);
      const insight = await call(API, 'POST', '/insights', { token: owner.token, body: { title: 'Water in the morning', body: 'Roses like it.', status: 'draft' } });
      assert(insight.status === 201 || insight.status === 200, `insight ${insight.status}: ${insight.text}`);
      await open('/library', { token: owner.token });
      await card('empty.txt').waitFor();
      assert((await card('empty.txt').getAttribute('data-state')) === 'attention', 'the empty file needs attention');
      // the card says which step failed and why, as the source's own record does
      const why = await attentionError(owner.token, empty);
      assert((await card('empty.txt').getByTestId('attention-reason').textContent()).includes(why), `the card says why: ${why}`);
      await card('empty.txt').getByText(en('common.source_state.attention')).waitFor();
      assert((await card('garden.txt').getAttribute('data-state')) === 'processing', 'the text file is processing');
      await card('garden.txt').getByText('Gardening notes about roses and tulips.').waitFor();
      assert((await card('archive.bin').getAttribute('data-state')) === 'ready', 'the file without text is ready');
      await card('archive.bin').getByText(en('library.state_text_unread_kind')).waitFor();
      assert((await card('archive.bin').getByRole('button', { name: en('library.retry_label', { title: 'archive.bin' }) }).count()) === 0, 'no retry when ready');
      await card('empty.txt').getByRole('button', { name: en('library.retry_label', { title: 'empty.txt' }) }).click();
      await page.getByText(en('library.retry_queued')).waitFor();
    } finally {
      // no held reply outlives the check, also when it fails
      await control('POST', '/reset');
    }

    await page.getByRole('combobox', { name: en('library.source_label') }).click();
    await page.getByRole('option', { name: en('library.source_pdfs') }).click();
    await page.waitForURL((url) => url.searchParams.get('source') === 'pdfs');
    await page.getByText(en('library.no_results')).waitFor();
    await page.getByTestId('filter-summary').getByText(en('library.source_pdfs')).waitFor();
    await page.getByRole('tabpanel').getByRole('button', { name: en('library.clear_filters') }).click();
    await card('garden.txt').waitFor();

    await page.getByRole('tab', { name: en('library.tab_sources') }).press('ArrowLeft');
    await page.getByRole('tab', { name: en('library.tab_insights'), selected: true }).waitFor();
    await page.waitForURL((url) => url.searchParams.get('tab') === 'insights');
    const insightCard = page.locator('[data-testid="insight-card"]').filter({ hasText: 'Water in the morning' });
    await insightCard.getByText(en('library.status_draft')).waitFor();
    await page.getByRole('combobox', { name: en('library.status_label') }).click();
    await page.getByRole('option', { name: en('library.status_active') }).click();
    await page.waitForURL((url) => url.searchParams.get('istat') === 'active');
    await page.getByText(en('library.no_results')).waitFor();
    await page.getByRole('combobox', { name: en('library.status_label') }).click();
    await page.getByRole('option', { name: en('library.status_draft') }).click();
    await insightCard.waitFor();
    await assertClean();
  }, { needsFake: true });

  await check('source page: processing, attention and ready states, retry, and the delete handed to the library', async () => {
    const owner = await account({ openai: true });
    // The concept extractions wait on the fake provider, so that the first file stays in
    // processing with its text already indexed (one of two steps done). Extractions left
    // over from earlier checks may take some of the held replies, hence several.
    let attention;
    let ready;
    try {
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 8, reply: { status: 503, json: { error: { message: 'busy' } }, delay_ms: 15000 } });
      const processing = await upload(owner.token, 'notes.txt', '# Roses\n\nThey need **sun**.', 'text/plain');
      attention = await upload(owner.token, 'empty.txt', ' ', 'text/plain');
      ready = await upload(owner.token, 'archive.bin', 'binary', 'application/octet-stream');
      await eventually(async () => {
        const pipeline = (await getSource(owner.token, processing)).json?.pipeline;
        return pipeline?.state === 'processing' && pipeline?.completed_steps === 1;
      }, 'the text of notes.txt is indexed while its concepts wait', 45_000);

      await open(`/sources/${processing}`, { token: owner.token });
      await page.getByRole('heading', { level: 1, name: 'notes.txt' }).waitFor();
      await page.getByTestId('processing-banner').waitFor();
      await page.getByTestId('markdown-content').locator('h1', { hasText: 'Roses' }).waitFor();
      await page.getByTestId('markdown-content').locator('strong', { hasText: 'sun' }).waitFor();
      await page.getByTestId('processing-status').getByText(en('sources.progress', { steps: '1/2' })).waitFor();
      await page.getByRole('link', { name: en('sources.view_queue') }).waitFor();
    } finally {
      // no held reply outlives the check, also when it fails
      await control('POST', '/reset');
    }

    await page.goto(`${origin}/sources/${attention}`);
    await page.getByRole('heading', { level: 2, name: en('common.source_state.attention') }).waitFor();
    const status = page.getByTestId('processing-status');
    await status.getByText(en('sources.processing_failed')).waitFor();
    await status.getByText(en('sources.extraction_error')).waitFor();
    const why = await attentionError(owner.token, attention);
    assert((await status.getByTestId('attention-reason').textContent()).includes(why), `the page says why: ${why}`);
    await status.getByRole('button', { name: en('common.try_again') }).click();
    await page.getByText(en('sources.retry_queued', { name: 'empty.txt' })).waitFor();

    await page.goto(`${origin}/sources/${ready}?returnTo=${encodeURIComponent('/library?tab=notes')}`);
    await page.getByRole('heading', { level: 2, name: en('sources.unread_kind') }).waitFor();
    await status.getByText(en('common.source_state.ready')).waitFor();
    await page.getByRole('button', { name: en('sources.delete_source') }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('sources.delete_source') }).click();
    await page.waitForURL((url) => url.pathname === '/library' && !url.searchParams.has('tab'));
    await page.getByTestId('undo-bar').getByText(en('library.deleted_source', { name: 'archive.bin' })).waitFor();
    await eventually(async () => (await getSource(owner.token, ready)).status === 404, 'the library deletes the source after five seconds', 9000);
    await assertClean();
  }, { needsFake: true });

  for (const locale of ['en', 'ja']) {
    await check(`source page in ${locale}: a step that failed for want of a model says so in the page's language, with the way to the provider settings`, async () => {
      // no provider set up: the concepts of a file cannot be identified
      const owner = await account();
      const id = await upload(owner.token, 'model.txt', 'Roses need sun and water.', 'text/plain');
      await eventually(async () => {
        const steps = (await getSource(owner.token, id)).json?.pipeline?.steps ?? [];
        return steps.some((step) => step.job_type === 'ExtractEntities' && step.status === 'failed' && /requires a configured LLM provider/.test(step.error_message ?? ''));
      }, 'the concepts step fails for want of a model', 45_000);
      await preferLocale(locale);
      try {
        await open(`/sources/${id}`, { token: owner.token, locale });
        const status = page.getByTestId('processing-status');
        const reason = status.getByTestId('attention-reason');
        await reason.waitFor();
        const step = msg(locale, 'common.pipeline.extract_entities');
        const expected = msg(locale, 'common.pipeline.failed', { step, message: msg(locale, 'common.pipeline.no_model') });
        const shown = (await reason.textContent())?.trim();
        assert(shown === expected, `the reason reads "${shown}", not "${expected}"`);
        const settings = status.getByRole('link', { name: msg(locale, 'sources.set_up_model') });
        assert((await settings.getAttribute('href')) === `/settings?section=providers&returnTo=${encodeURIComponent(`/sources/${id}`)}`, `settings link: ${await settings.getAttribute('href')}`);
        await settings.focus();
        await page.keyboard.press('Enter');
        await page.waitForURL((url) => url.pathname === '/settings' && url.searchParams.get('section') === 'providers');
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
      await assertClean();
    });
  }

  // ---------------------------------------------------------------- uploads the program reads in part

  await check('uploads: a file of a kind the program has no reader for says on its card and page that no text could be read from it (English and Japanese); an HTML file shows its stored text as text; Knowledge Health lists a processed file not at all, and one that gave no text as medium', async () => {
    // no provider: the concepts steps fail, which the source rows do not record
    const owner = await account();
    const bytes = new Uint8Array(2048);
    let seed = 20240611;
    for (let i = 0; i < bytes.length; i += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      bytes[i] = seed >>> 24;
    }
    const unread = await upload(owner.token, 'random-bytes', bytes, 'application/octet-stream');
    const markup = '<!DOCTYPE html>\n<html><head><title>Roses</title></head>\n<body><h1>Roses</h1>\n<p>They need sun &amp; water.</p></body></html>\n';
    const html = await upload(owner.token, 'roses.html', markup, 'text/html');
    const processed = await upload(owner.token, 'roses.txt', 'Roses need sun and water.', 'text/plain');
    await eventually(async () => {
      const rows = await Promise.all([html, processed].map(async (id) => (await getSource(owner.token, id)).json));
      return rows.every((row) => row?.extraction_status === 'completed');
    }, 'the HTML and text files are indexed', 45_000);

    for (const locale of ['en', 'ja']) {
      await preferLocale(locale);
      try {
        await open('/library?tab=sources', { token: owner.token, locale });
        const card = page.locator(`[data-testid="source-card"][data-id="${unread}"]`);
        await card.getByText(msg(locale, 'library.state_text_unread_kind')).waitFor();
        assert((await card.getByText(msg(locale, 'library.state_text_ready')).count()) === 0, `the card in ${locale} says nothing of being ready for notes`);
        await card.locator('a').first().click();
        await page.getByRole('heading', { level: 1, name: 'random-bytes' }).waitFor();
        await page.getByRole('heading', { level: 2, name: msg(locale, 'sources.unread_kind') }).waitFor();
        await page.getByText(msg(locale, 'sources.unread_kind_text')).waitFor();
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    }
    const stored = (await getSource(owner.token, unread)).json;
    assert(stored.extraction_status === 'completed' && !stored.content_preview, `the file is stored as it was: ${JSON.stringify(stored)}`);

    await open(`/sources/${html}`, { token: owner.token });
    await page.getByRole('heading', { level: 1, name: 'roses.html' }).waitFor();
    const shown = page.locator('main').getByText('<h1>Roses</h1>', { exact: false });
    await shown.waitFor();
    const text = await shown.evaluate((element) => element.textContent);
    assert(text.trim() === markup.trim(), `the stored text shows whole, as text: ${JSON.stringify(text)}`);

    // a retry of the unread file finds no text either: it needs attention by its status alone
    const retried = await call(API, 'POST', `/sources/${unread}/reprocess`, { token: owner.token });
    assert(retried.status === 200, `retry: ${retried.status} ${retried.text}`);
    await eventually(async () => (await getSource(owner.token, unread)).json?.extraction_status === 'no_text_content', 'the retry finds no text', 45_000);
    await open('/health', { token: owner.token });
    const issue = (id) => page.locator(`[data-testid="health-issue"][data-issue-id="source:${id}"]`);
    await issue(unread).getByText(en('health.severity_medium')).waitFor();
    for (const id of [processed, html]) assert((await issue(id).count()) === 0, `a processed source is no health issue: ${id}`);
    await assertClean();
  });

  await check('note page: a note read from a connected folder says so, with its file, as it opens from the Library (English; Japanese with a long title in a sub-folder); the words typed on it are replaced at the next change of the file, as it said; a note typed here says nothing of the kind', async () => {
    const owner = await account();
    const folder = join(vaultHome, `orchard-${Date.now()}`);
    mkdirSync(join(folder, '品種'), { recursive: true });
    const appleFile = join(folder, 'Apple varieties.md');
    writeFileSync(appleFile, 'Cox and Braeburn.\n');
    const longTitle = 'りんごの品種と育て方についての長いメモ：ふじ、つがる、王林、紅玉、ジョナゴールド、シナノスイート';
    writeFileSync(join(folder, '品種', `${longTitle}.md`), '甘い品種と酸っぱい品種。\n');
    const connected = await call(API, 'POST', '/local-vault/connections', { token: owner.token, body: { vault_path: folder } });
    assert(connected.status === 201, `connect: ${connected.status} ${connected.text}`);
    const connection = connected.json.connection_id;
    const listed = async () => (await call(API, 'GET', '/notes?limit=50', { token: owner.token })).json?.items ?? [];
    await eventually(async () => (await listed()).length === 2, 'the first scan imports both files', 30_000);
    const noteOf = async (title) => (await listed()).find((item) => item.title === title).note_id;
    const canonical = realpathSync(folder);
    const notice = page.getByTestId('folder-note-notice');

    for (const [locale, title, path] of [
      ['en', 'Apple varieties', `${canonical}/Apple varieties.md`],
      ['ja', longTitle, `${canonical}/品種/${longTitle}.md`],
    ]) {
      await preferLocale(locale);
      try {
        await open('/library?tab=notes', { token: owner.token, locale });
        await page.locator('[data-testid="note-card"]').filter({ hasText: title }).locator('a').first().click();
        await editor().waitFor();
        // the notice comes with the note itself: it is there as soon as the note can be typed in
        assert(await notice.isVisible(), `the notice shows in ${locale} as the note opens`);
        const said = await notice.textContent();
        for (const part of [msg(locale, 'notes.folder_note_title'), msg(locale, 'notes.folder_note_text')]) assert(said.includes(part), `the notice in ${locale} says "${part}": ${said}`);
        assert((await notice.locator('code').textContent()) === path, `the file's path in ${locale}: ${await notice.locator('code').textContent()}`);
        const found = await axeViolations(page, null, '[data-testid="folder-note-notice"]');
        assert(found.length === 0, `axe-core on the notice in ${locale}: ${JSON.stringify(found)}`);
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    }

    // the words typed here are stored, and the next change of the file replaces them, as said
    const apple = await noteOf('Apple varieties');
    await open(`/notes/${apple}`, { token: owner.token });
    await notice.waitFor();
    await editor().click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Edited in program');
    await eventually(async () => (await getNote(owner.token, apple)).json.body.includes('Edited in program'), 'the typed words are stored', 15_000);
    await waitSaved();
    writeFileSync(appleFile, 'Cox, Braeburn and Gala.\n');
    const later = new Date(Date.now() + 60_000);
    utimesSync(appleFile, later, later);
    await eventually(async () => (await call(API, 'POST', `/local-vault/connections/${connection}/scan`, { token: owner.token })).status === 202, 'a scan is queued once the first one has ended', 30_000);
    await eventually(async () => (await getNote(owner.token, apple)).json.body === 'Cox, Braeburn and Gala.\n', 'the scan writes the changed file into the note', 30_000);
    await page.reload();
    await notice.waitFor();
    await editor().getByText('Cox, Braeburn and Gala.').waitFor();

    const typedHere = await note(owner.token, { title: 'Typed here', body: '<p>words</p>' });
    await open(`/notes/${typedHere.note_id}`, { token: owner.token });
    await editor().waitFor();
    assert((await notice.count()) === 0, 'a note typed here shows no folder notice');
    await assertClean();
  });

  await check('library: "Start a session" creates a session about a note, and the next click resumes it', async () => {
    const owner = await account({ openai: Boolean(ctx.backend?.control) });
    const created = await note(owner.token, { title: 'Think about roses', body: '<p>Roses</p>' });
    await open('/library?tab=notes', { token: owner.token });
    const card = page.locator('[data-testid="note-card"]').filter({ hasText: 'Think about roses' });
    await card.getByRole('button', { name: en('widgets.start_session') }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/sessions/') && url.searchParams.get('bootstrap') === '1');
    const first = new URL(page.url());
    assert(first.searchParams.get('returnTo') === '/library?tab=notes', `returnTo ${first.searchParams.get('returnTo')}`);
    const sessions = (await call(API, 'GET', `/think-sessions?exclude_empty=false&origin_type=note&origin_id=${created.note_id}`, { token: owner.token })).json;
    assert(sessions.items.length === 1 && sessions.items[0].topic === 'Think about roses', `the session ${JSON.stringify(sessions.items)}`);
    await open('/library?tab=notes', { token: owner.token });
    await card.getByRole('button', { name: en('widgets.start_session') }).click();
    await page.waitForURL((url) => url.pathname === first.pathname && !url.searchParams.has('bootstrap'));
    await assertClean();
  });

  await check('note page: "Start a session" by Enter opens the session on top of the note: keys pressed meanwhile make nothing more, and Back shows the note again', async () => {
    const owner = await account({ openai: Boolean(ctx.backend?.control) });
    const created = await note(owner.token, { title: 'Back to the roses', body: '<p>Roses</p>' });
    await open('/library?tab=notes', { token: owner.token });
    await page.locator('[data-testid="note-card"]').filter({ hasText: 'Back to the roses' }).getByRole('link').first().click();
    await page.waitForURL((url) => url.pathname === `/notes/${created.note_id}`);
    await page.getByRole('heading', { level: 1, name: 'Back to the roses' }).waitFor();
    await page.locator('button[aria-expanded]').filter({ hasText: en('notes.details_actions') }).click();
    const start = page.getByTestId('note-details').getByTestId('think-about');
    const create = await holdRoute(page, '**/api/v1/think-sessions', { method: 'POST' });
    try {
      await start.focus();
      await page.keyboard.press('Enter');
      await eventually(() => create.held() === 1, 'the session is being made');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      create.release();
      await page.waitForURL((url) => url.pathname.startsWith('/sessions/') && url.searchParams.get('returnTo')?.startsWith(`/notes/${created.note_id}?`));
      await page.getByTestId('session-page').waitFor();
    } finally {
      await create.stop();
    }
    const sessions = (await call(API, 'GET', `/think-sessions?exclude_empty=false&origin_type=note&origin_id=${created.note_id}`, { token: owner.token })).json;
    assert(sessions.items.length === 1 && create.held() === 1, `one session: ${sessions.items.length} stored, ${create.held()} sent`);
    await page.goBack();
    await page.waitForURL((url) => url.pathname === `/notes/${created.note_id}`);
    await page.getByRole('heading', { level: 1, name: 'Back to the roses' }).waitFor();
    await page.goBack();
    await page.waitForURL((url) => url.pathname === '/library' && url.searchParams.get('tab') === 'notes');
    assert((await call(API, 'GET', '/think-sessions?exclude_empty=false', { token: owner.token })).json.items.length === 1, 'still one session');
    await assertClean();
  });

  // ---------------------------------------------------------------- new note

  await check('new note: tags from the address, a markdown draft stored as HTML, "Untitled" for an empty title', async () => {
    await open('/library', { token });
    await page.evaluate(() =>
      sessionStorage.setItem('lumeth:note-draft:d1', JSON.stringify({ body: '# Plan\n\n- one\n- **two**', tags: ['ignored'] })),
    );
    await page.goto(`${origin}/notes/new?tags=${encodeURIComponent('Alpha, ,beta')}&draft_id=d1&returnTo=${encodeURIComponent('/library?tab=notes')}`);
    const details = page.getByTestId('note-details');
    await details.waitFor();
    await details.getByText('#alpha').waitFor();
    await details.getByText('#beta').waitFor();
    await editor().locator('h1', { hasText: 'Plan' }).waitFor();
    const firstNoteEvent = page.waitForResponse(
      (r) => r.url().endsWith('/api/v1/analytics/events') && r.request().postDataJSON()?.event_type === 'first_note_created',
    );
    await page.getByRole('button', { name: en('notes.create_note') }).click();
    await page.waitForURL((url) => /^\/notes\/[^/]+$/.test(url.pathname) && url.pathname !== '/notes/new');
    // the first note of the user is an activation event, stored once
    assert((await firstNoteEvent).status() === 201, 'the note page records first_note_created');
    const again = await call(API, 'POST', '/analytics/events', { token, body: { event_type: 'first_note_created' } });
    assert(again.status === 201 && again.json.recorded === false, `first_note_created is stored: ${again.text}`);
    const id = decodeURIComponent(new URL(page.url()).pathname.split('/')[2]);
    assert(new URL(page.url()).searchParams.get('returnTo') === '/library?tab=notes', 'the return path goes along');
    const stored = (await getNote(token, id)).json;
    assert(stored.title === 'Untitled', `title ${stored.title}`);
    assert(stored.body.includes('<h1>Plan</h1>') && stored.body.includes('<strong>two</strong>') && !stored.body.includes('# Plan'), `HTML body: ${stored.body}`);
    assert(JSON.stringify(stored.tags) === JSON.stringify(['alpha', 'beta']), `tags ${JSON.stringify(stored.tags)}`);
    assert((await page.evaluate(() => sessionStorage.getItem('lumeth:note-draft:d1'))) === null, 'the draft is removed');
    await assertClean();
  });

  const titleInput = page.locator(`input[aria-label="${en('notes.title_label')}"]`);
  const noteId = () => decodeURIComponent(new URL(page.url()).pathname.split('/')[2] ?? '');
  const onNotePage = (url) => /^\/notes\/[^/]+$/.test(url.pathname) && url.pathname !== '/notes/new';
  const openNewNote = async () => {
    await open('/notes/new', { token });
    await eventually(() => page.evaluate(() => document.activeElement?.id === 'new-note-title'), 'the page opens with the caret in the title');
  };
  const inEditor = () => page.evaluate(() => Boolean(document.activeElement?.closest('.ProseMirror')));
  /**
   * Holds each note's creation until the check lets it go: keys typed meanwhile must not be lost.
   * `run` gets `saveTypingOn`: a real Ctrl+S, `whileHeld` typed while the note is created, the
   * creation let go, and `asItMoves` typed on at once, until the note page has opened.
   */
  const holdingCreations = async (run) => {
    let creations = 0;
    let letGo = () => undefined;
    const route = async (target) => {
      if (target.request().method() !== 'POST') return target.fallback();
      creations += 1;
      await new Promise((resolve) => (letGo = resolve));
      await target.continue().catch(() => undefined);
    };
    const saveTypingOn = async (whileHeld, asItMoves) => {
      const before = creations;
      try {
        await page.keyboard.press('Control+s');
        await eventually(() => creations > before, 'the note is being created', 20_000);
        await page.keyboard.type(whileHeld, { delay: 15 });
      } finally {
        letGo();
      }
      await page.keyboard.type(asItMoves, { delay: 15 });
      await page.waitForURL(onNotePage);
    };
    await page.route('**/api/v1/notes', route);
    try {
      await run(saveTypingOn);
    } finally {
      letGo();
      await page.unroute('**/api/v1/notes', route);
    }
  };

  await check('new note: words typed on through a real Ctrl+S, while the note is created and while the page moves, land in the note and are stored; the note page opens with the caret where it was', async () => {
    await holdingCreations(async (saveTypingOn) => {
      // in the body: keys while the create is held, and more right after it is let go, across the move
      await openNewNote();
      await page.keyboard.type('Typed on');
      await editor().click();
      await page.keyboard.type('First part.');
      await saveTypingOn(' Second part while it is created.', ' Third part as the page moves.');
      await page.keyboard.type(' Fourth.', { delay: 15 });
      const words = 'First part. Second part while it is created. Third part as the page moves. Fourth.';
      assert((await editor().innerText()).trim() === words, `the page holds every word: ${await editor().innerText()}`);
      assert(await inEditor(), 'the caret is in the body');
      await waitSaved();
      const stored = (await getNote(token, noteId())).json;
      assert(stored.body.includes(words) && stored.title === 'Typed on', `every word is stored: ${stored.title} / ${stored.body}`);

      // in the title: the note page opens its title field with the words and the caret
      await openNewNote();
      await page.keyboard.type('A title');
      await saveTypingOn(' typed on', ' and on');
      assert((await titleInput.inputValue()) === 'A title typed on and on', `the title field holds every word: ${await titleInput.inputValue()}`);
      await page.keyboard.press('Enter');
      await eventually(async () => (await getNote(token, noteId())).json.title === 'A title typed on and on', 'the whole title is stored');
    });
    await assertClean();
  });

  await check('new note: blanks typed as the note page takes over are kept: "First.", a real Ctrl+S, a blank, a pause, a word, on the page and stored', async () => {
    await holdingCreations(async (saveTypingOn) => {
      for (const [before, blanks, after] of [
        ['First.', ' ', 'bravo'],
        ['Two', '  ', 'blanks'],
      ]) {
        const words = `${before}${blanks}${after}`;
        await openNewNote();
        await page.keyboard.type('Blanks');
        await editor().click();
        await page.keyboard.type(before);
        await saveTypingOn(blanks, '');
        // the person pauses while the note page opens, then types on
        await sleep(400);
        await eventually(inEditor, 'the note page opens with the caret in the body');
        await page.keyboard.type(after, { delay: 15 });
        assert((await editor().innerText()) === words, `the page holds ${JSON.stringify(words)}: ${JSON.stringify(await editor().innerText())}`);
        await page.keyboard.press('Control+s');
        await eventually(async () => (await getNote(token, noteId())).json.body === `<p>${words}</p>`, `${JSON.stringify(words)} is stored`);
      }
    });
    await assertClean();
  });

  await check('new note: an input method\'s composition running as the note page takes over, and bold switched on just before it, stay in the very field they were typed in (body and title; create held and at once)', async () => {
    const cdp = await page.context().newCDPSession(page);
    // what an input method sends: the reading as it grows, then the committed text
    const compose = async (...readings) => {
      for (const text of readings) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
    };
    const commit = (text) => cdp.send('Input.insertText', { text });
    const mark = (locator) => locator.evaluate((element) => void (element.__e2eField = true));
    const marked = (locator) => locator.evaluate((element) => element.__e2eField === true);
    /** Ctrl+S with the create held (`held`) or let through, `whileCreated` run before the create answers when held. */
    const createWith = async (held, whileCreated) => {
      const hold = held ? await holdRoute(page, '**/api/v1/notes', { method: 'POST' }) : null;
      try {
        await page.keyboard.press('Control+s');
        if (hold) await eventually(() => hold.held() > 0, 'the note is being created');
        await whileCreated();
      } finally {
        await hold?.stop();
      }
    };
    try {
      for (const held of [true, false]) {
        // the body: a composition open across the move, committed on the note page
        await openNewNote();
        await page.keyboard.type('Composed');
        await editor().click();
        await page.keyboard.type('最初の文。');
        await mark(editor());
        await createWith(held, () => compose('つ', 'つぎ'));
        await page.waitForURL(onNotePage);
        await compose('つぎの');
        await commit('次の');
        await page.keyboard.type('文', { delay: 15 });
        assert((await editor().innerText()) === '最初の文。次の文', `the body holds what the input method committed (held ${held}): ${JSON.stringify(await editor().innerText())}`);
        assert(await marked(editor()), 'the note page goes on in the very editor the words were typed in');
        await page.keyboard.press('Control+s');
        await eventually(async () => (await getNote(token, noteId())).json.body === '<p>最初の文。次の文</p>', `the committed words are stored (held ${held})`);

        // the title: a composition open across the move stays in the title field
        await openNewNote();
        await page.keyboard.type('Title ');
        await mark(titleInput);
        await createWith(held, () => compose('た', 'たい'));
        await page.waitForURL(onNotePage);
        await compose('たいと');
        await commit('タイト');
        await page.keyboard.type('ル', { delay: 15 });
        assert((await titleInput.inputValue()) === 'Title タイトル', `the title field holds what was committed (held ${held}): ${JSON.stringify(await titleInput.inputValue())}`);
        assert(await marked(titleInput), 'the note page goes on in the very title field');
        await page.keyboard.press('Enter');
        await eventually(async () => (await getNote(token, noteId())).json.title === 'Title タイトル', `the whole title is stored (held ${held})`);

        // bold switched on with nothing typed yet, as the page moves: the next words are bold
        await openNewNote();
        await page.keyboard.type('Bold on');
        await editor().click();
        await page.keyboard.type('First.');
        await createWith(held, () => page.keyboard.press('Control+b'));
        await page.waitForURL(onNotePage);
        await page.keyboard.type(' bold', { delay: 15 });
        await page.keyboard.press('Control+b');
        await page.keyboard.type(' plain', { delay: 15 });
        await page.keyboard.press('Control+s');
        await eventually(async () => (await getNote(token, noteId())).json.body === '<p>First.<strong> bold</strong> plain</p>', `the words typed after Ctrl+B are bold, and no more (held ${held})`);
      }
    } finally {
      await cdp.detach().catch(() => undefined);
    }
    await assertClean();
  });

  await check('new note: the note page takes the new-note page\'s place in the history: Back from it goes where the person came from, with the note stored', async () => {
    await open('/library?tab=notes', { token });
    await page.getByRole('link', { name: en('library.new_note') }).click();
    await page.waitForURL((url) => url.pathname === '/notes/new');
    await eventually(() => page.evaluate(() => document.activeElement?.id === 'new-note-title'), 'the page opens with the caret in the title');
    await page.keyboard.type('Back from the note');
    await page.keyboard.press('Control+s');
    await page.waitForURL(onNotePage);
    const id = noteId();
    await page.getByRole('heading', { level: 1, name: 'Back from the note' }).waitFor();
    await page.goBack();
    await page.waitForURL((url) => url.pathname !== `/notes/${id}`);
    assert(new URL(page.url()).pathname === '/library', `Back goes where the person came from, not to the new-note form: ${pathOf()}`);
    assert((await getNote(token, id)).json.title === 'Back from the note', 'the note is stored');
    await assertClean();
  });

  await check('new note: after a failed create, the alert stays as the person types on; a sidebar link asks, and "Stay" gives the caret back to the body where it was', async () => {
    const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') });
    const question = page.getByTestId('unsaved-changes');
    const refuse = (route) =>
      route.request().method() === 'POST'
        ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } }).catch(() => undefined)
        : route.fallback();
    const alert = page.getByRole('alert').filter({ hasText: en('common.save_failed_retry') });
    await openNewNote();
    await page.keyboard.type('Refused');
    await editor().click();
    await page.keyboard.type('Alpha gamma');
    await page.route('**/api/v1/notes', refuse);
    try {
      await page.keyboard.press('Control+s');
      await alert.waitFor();
      // the caret goes back between the words, and the person types on there
      for (let i = 0; i < 'gamma'.length; i += 1) await page.keyboard.press('ArrowLeft');
      await page.keyboard.type('beta ');
      assert((await alert.count()) === 1, 'the alert stays while the words are not stored');
      await library.click();
      await question.waitFor();
      await question.getByRole('button', { name: en('common.stay') }).click();
      await question.waitFor({ state: 'detached' });
      await eventually(inEditor, '"Stay" gives the focus back to the body');
      await page.keyboard.type('and ');
      assert((await editor().innerText()) === 'Alpha beta and gamma', `the caret is where it was: ${JSON.stringify(await editor().innerText())}`);
      assert(pathOf() === '/notes/new', `"Stay" keeps the page: ${pathOf()}`);
    } finally {
      await page.unroute('**/api/v1/notes', refuse);
    }
    // sent again, the note is created with every word
    await alert.getByRole('button', { name: en('common.try_again') }).click();
    await page.waitForURL(onNotePage);
    await eventually(async () => (await getNote(token, noteId())).json.body === '<p>Alpha beta and gamma</p>', 'every word is stored');
    await assertClean();
  });

  // However the create ends, the new-note form's history entry leads to its note; a new-note
  // page opened while a note is created is a page of its own.
  const noteCreate = () =>
    page.waitForResponse((response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/api/v1/notes', { timeout: 20_000 });
  const createdId = async (answer) => {
    const response = await answer;
    assert(response.status() === 201, `the create answered ${response.status()}`);
    return (await response.json()).note_id;
  };
  /** A Japanese composition committed where the caret is. */
  const composeJapanese = async (reading, text) => {
    const cdp = await page.context().newCDPSession(page);
    try {
      await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
      await cdp.send('Input.insertText', { text });
    } finally {
      await cdp.detach().catch(() => undefined);
    }
  };
  const quickSearch = page.locator('header').getByTestId('quick-search-input');

  await check('new note: "New note" in the top bar pressed while the note is created opens an empty new-note page; the first note gets every word typed before the press (nothing, English, Japanese), and Back opens it', async () => {
    const longJapanese = '春のバラの剪定と施肥、つるバラの誘引と病気の予防についての年間計画メモ（二〇二六年版）';
    for (const [base, since, typeSince] of [
      ['Roses in shade', '', async () => undefined],
      ['Roses in shade', ' and sun', () => page.keyboard.type(' and sun', { delay: 15 })],
      [longJapanese, 'と庭', () => composeJapanese('とにわ', 'と庭')],
    ]) {
      await openNewNote();
      if (base === longJapanese) await composeJapanese('はるのばら', base);
      else await page.keyboard.type(base);
      const hold = await holdRoute(page, '**/api/v1/notes', { method: 'POST' });
      const answer = noteCreate();
      try {
        await page.keyboard.press('Control+s');
        await eventually(() => hold.held() > 0, 'the note is being created');
        await typeSince();
        await quickSearch.click();
        await page.getByRole('button', { name: en('topbar.new_note') }).click();
        // the press waits for the create: the form holds its words meanwhile
        assert(pathOf() === '/notes/new', `the page waits for the create: ${pathOf()}`);
        assert((await titleInput.inputValue()) === `${base}${since}`, `the form keeps its words: ${await titleInput.inputValue()}`);
      } finally {
        await hold.stop();
      }
      const id = await createdId(answer);
      // a page of its own: empty, with the caret in its title, and "Create note" makes another note
      await eventually(async () => pathOf() === '/notes/new' && (await titleInput.inputValue()) === '', `an empty new-note page opens (${since}): ${pathOf()} ${await titleInput.inputValue()}`);
      await eventually(() => page.evaluate(() => document.activeElement?.id === 'new-note-title'), 'the caret is in its title');
      assert((await editor().innerText()).trim() === '', 'its body is empty');
      await settles(async () => (await getNote(token, id)).json.title, `${base}${since}`, `the first note holds what was typed before the press (${since})`);
      await page.keyboard.type('Second note');
      const second = noteCreate();
      await page.keyboard.press('Control+s');
      const other = await createdId(second);
      await page.waitForURL(onNotePage);
      assert(other !== id && noteId() === other, `"Create note" there makes a note of its own: ${other} ${id}`);
      assert((await getNote(token, id)).json.title === `${base}${since}`, 'the first note keeps its title');
      // Back: the new page's entry is the second note's, the first form's entry opens the first note
      await page.goBack();
      await page.waitForURL((url) => url.pathname === `/notes/${id}`);
      await page.getByRole('heading', { level: 1, name: `${base}${since}` }).waitFor();
      assert((await page.getByRole('button', { name: en('notes.create_note') }).count()) === 0, 'no new-note form on the first entry');
    }
    await assertClean();
  });

  await check('new note: a move made while the note is created (a sidebar link, a search from the top bar) waits for it, and Back opens the note, never an empty form; a create that fails meanwhile asks, with the words kept', async () => {
    const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') });
    const moves = [
      ['a sidebar link', () => library.click(), (url) => url.pathname === '/library'],
      ['a search from the top bar', async () => {
        await quickSearch.click();
        await page.keyboard.type('roses');
        await page.keyboard.press('Enter');
      }, (url) => url.pathname === '/search'],
    ];
    for (const [how, move, landed] of moves) {
      await open('/library?tab=notes', { token });
      await page.getByRole('link', { name: en('library.new_note') }).click();
      await page.waitForURL((url) => url.pathname === '/notes/new');
      await eventually(() => page.evaluate(() => document.activeElement?.id === 'new-note-title'), 'the page opens with the caret in the title');
      await page.keyboard.type(`Moved on by ${how}`);
      const hold = await holdRoute(page, '**/api/v1/notes', { method: 'POST' });
      const answer = noteCreate();
      try {
        await page.keyboard.press('Control+s');
        await eventually(() => hold.held() > 0, 'the note is being created');
        await move();
        assert(pathOf().startsWith('/notes/new'), `the move waits for the create (${how}): ${pathOf()}`);
      } finally {
        await hold.stop();
      }
      const id = await createdId(answer);
      await page.waitForURL(landed);
      // the page the move went to is drawn (its chunk loaded) before the person goes back
      await page.getByRole('button', { name: en('notes.create_note') }).waitFor({ state: 'detached' });
      await page.goBack();
      await page.waitForURL((url) => url.pathname === `/notes/${id}`);
      assert(new URL(page.url()).searchParams.get('returnTo') === '/library?tab=notes', `the note keeps the form's way back: ${pathOf()}`);
      await page.getByRole('heading', { level: 1, name: `Moved on by ${how}` }).waitFor();
      assert((await page.getByRole('button', { name: en('notes.create_note') }).count()) === 0, `no empty form for the note (${how})`);
      // the entry is the note's now: a reload and Forward and Back again keep it so
      await page.reload();
      await page.getByRole('heading', { level: 1, name: `Moved on by ${how}` }).waitFor();
      await page.goForward();
      await page.waitForURL(landed);
      await page.getByRole('heading', { level: 1, name: `Moved on by ${how}` }).waitFor({ state: 'detached' });
      await page.goBack();
      await page.getByRole('heading', { level: 1, name: `Moved on by ${how}` }).waitFor();
      await page.goBack();
      await page.waitForURL((url) => url.pathname === '/library');
    }

    // refused: the move asks; "Stay" keeps the words in the form
    const question = page.getByTestId('unsaved-changes');
    await openNewNote();
    await page.keyboard.type('Refused while moving');
    const hold = await holdRoute(page, '**/api/v1/notes', {
      method: 'POST',
      answer: (route) => route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } }),
    });
    try {
      await page.keyboard.press('Control+s');
      await eventually(() => hold.held() > 0, 'the note is being created');
      await library.click();
      hold.release();
      await question.waitFor();
      await question.getByRole('button', { name: en('common.stay') }).click();
    } finally {
      await hold.stop();
    }
    await question.waitFor({ state: 'detached' });
    assert(pathOf() === '/notes/new', `"Stay" keeps the form: ${pathOf()}`);
    assert((await titleInput.inputValue()) === 'Refused while moving', `the words stay: ${await titleInput.inputValue()}`);
    await page.getByRole('alert').filter({ hasText: en('common.save_failed_retry') }).waitFor();
    await assertClean();
  });

  // ---------------------------------------------------------------- note page

  await check('note page: autosave after two seconds adds versions, suggests tags on the first save, "lumeth:force-save" saves at once', async () => {
    const created = await note(token, { title: 'Garden', body: '<p>start</p>' });
    const id = created.note_id;
    // a note without tags: the server suggests some on creation, so clear them
    await call(API, 'POST', `/notes/${id}/versions`, { token, body: { body: '<p>start</p>', tags: [] } });
    const before = (await getNote(token, id)).json;
    assert(before.tags.length === 0, `no tags: ${JSON.stringify(before.tags)}`);
    await open(`/notes/${id}`, { token });
    // the page's own version posts, timed where they leave the browser, not where the server stores them
    const isSave = (request) => request.method() === 'POST' && new URL(request.url()).pathname === `/api/v1/notes/${encodeURIComponent(id)}/versions`;
    await editor().click();
    await page.keyboard.press('End');
    // The page takes the last key no earlier than a clock read before that key is pressed; the
    // version leaves the browser no later than the check sees the request. So the time between
    // the two is at least the page's own wait, however busy the machine.
    let autosavedAt = 0;
    const autosave = page.waitForRequest((request) => isSave(request) && (autosavedAt = Date.now()) > 0, { timeout: 15_000 });
    await page.keyboard.type(' Roses need #Sunlight and roses need wate');
    const lastKey = Date.now();
    await page.keyboard.type('r');
    await page.getByTestId('save-status').getByText(en('notes.unsaved_changes')).waitFor();
    await autosave;
    const waited = autosavedAt - lastKey;
    assert(waited >= 1900, `nothing saved within two seconds of the last key, but a save left after ${waited} ms`);
    await waitSaved();
    const saved = (await getNote(token, id)).json;
    assert(saved.version_number === before.version_number + 1, `one more version: ${saved.version_number}`);
    assert(saved.body.includes('Roses need #Sunlight'), `the text is saved: ${saved.body}`);
    assert(saved.tags[0] === 'sunlight' && saved.tags.includes('roses'), `suggested tags ${JSON.stringify(saved.tags)}`);

    // the autosave would leave two seconds after the last key at the earliest (a clock read
    // before that key bounds it); a version that left the browser before then is Ctrl+S's. It
    // left no later than the check saw it, nor than the browser's own time of the request.
    await page.keyboard.type(' no');
    const beforeLastKey = Date.now();
    await page.keyboard.type('w');
    let seenAt = 0;
    const forced = page.waitForRequest((request) => isSave(request) && (seenAt = Date.now()) > 0, { timeout: 15_000 });
    await page.keyboard.press('Control+s');
    const sent = await forced.catch(() => null);
    assert(sent, 'Ctrl+S sends a version');
    await sent.response();
    const left = Math.min(seenAt, sent.timing().startTime || seenAt) - beforeLastKey;
    assert(left < 2000, `Ctrl+S sends the version at once, not ${left} ms after the last key`);
    assert((sent.postDataJSON()?.body ?? '').includes('water now'), `Ctrl+S sends the new text: ${sent.postData()}`);
    await eventually(async () => (await getNote(token, id)).json.body.includes('water now'), 'the version sent by Ctrl+S is stored', 15_000);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumeth:force-save')));
    await waitSaved();
    await assertClean();
  });

  // ---------------------------------------------------------------- a note changed elsewhere

  /** Types `text` through an input method: its reading, then the committed text (Japanese), or as keys. */
  const typeLike = async (locale, cdp, text, reading) => {
    if (locale !== 'ja') return page.keyboard.type(text);
    await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
    await cdp.send('Input.insertText', { text });
  };
  const noteCard = (title) => page.locator('[data-testid="note-card"]').filter({ hasText: title }).locator('a').first();
  /** The editor's text once it is `text`, read as the person sees it. */
  const editorShows = (text, label) => eventually(async () => (await editor().textContent()) === text, label, 15_000);

  await check('note page: opened again from the library after a version stored elsewhere, it shows that version, and the next key stores it with the key (English, and Japanese through an input method)', async () => {
    const cdp = await page.context().newCDPSession(page);
    for (const locale of ['en', 'ja']) {
      const owner = await account();
      await preferLocale(locale);
      const title = locale === 'ja' ? '庭の手入れについての長いメモ：バラとチューリップの水やりの記録' : 'Reopened garden note';
      const created = await note(owner.token, { title, body: '<p>First words</p>', tags: ['kept'] });
      const id = created.note_id;
      await open('/library?tab=notes', { token: owner.token, locale });
      await noteCard(title).click();
      await page.waitForURL((url) => url.pathname === `/notes/${id}`);
      await editorShows('First words', 'the note shows');
      await editor().click();
      await page.keyboard.press('End');
      await typeLike(locale, cdp, locale === 'ja' ? '、追記' : ', mine', locale === 'ja' ? 'ついき' : '');
      await waitSaved();
      await eventually(async () => (await getNote(owner.token, id)).json.version_number === 2, 'the visit stored its words');
      await page.getByRole('navigation', { name: msg(locale, 'common.breadcrumb') }).getByRole('link', { name: msg(locale, 'notes.library') }).click();
      await page.waitForURL((url) => url.pathname === '/library');
      await noteCard(title).waitFor();
      // another window stores a version
      const newer = locale === 'ja' ? '別の窓で書いた新しい言葉' : 'Newer words from another window';
      const stored = await call(API, 'POST', `/notes/${id}/versions`, { token: owner.token, body: { body: `<p>${newer}</p>` } });
      assert(stored.status === 201, `the other window's version: ${stored.status} ${stored.text}`);
      // opened again within the minute the request cache keeps the last visit's copy, with the read held: no copy to type in meanwhile
      const hold = await holdRoute(page, `**/api/v1/notes/${id}`, { method: 'GET' });
      try {
        await noteCard(title).click();
        await page.waitForURL((url) => url.pathname === `/notes/${id}`);
        await eventually(() => hold.held() > 0, 'the page reads the note');
        await page.getByRole('status', { name: msg(locale, 'notes.loading_note') }).waitFor();
        assert((await editor().count()) === 0, `${locale}: no copy of the last visit to type in while the note is read`);
      } finally {
        await hold.stop();
      }
      await editorShows(newer, `${locale}: the page shows the version stored elsewhere`);
      await editor().click();
      await page.keyboard.press('End');
      await typeLike(locale, cdp, locale === 'ja' ? '花' : 'K', 'はな');
      await waitSaved();
      const after = (await getNote(owner.token, id)).json;
      assert(after.version_number === 4, `${locale}: one more version: ${after.version_number}`);
      assert(after.body === `<p>${newer}${locale === 'ja' ? '花' : 'K'}</p>`, `${locale}: the newer body with the key: ${after.body}`);
      assert(after.title === title, `${locale}: the title stays: ${after.title}`);
    }
    await page.unroute('**/api/v1/auth/me');
    await assertClean();
  });

  await check('note page: another window saves the open note: with nothing unsaved the page takes it as the window comes back; over words a failed save kept, the words stay, nothing stores them, the page says so, and "Save my version" stores them with the other text left as a version (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        const owner = await account();
        await preferLocale(locale);
        const title = locale === 'ja' ? '二つの窓で開いたメモ' : 'Two windows';
        const id = (await note(owner.token, { title, body: '<p>Start</p>', tags: ['kept'] })).note_id;
        await open(`/notes/${id}`, { token: owner.token, locale });
        await editorShows('Start', 'the note shows');
        /** Another window opens the note, types `words` at its end and waits for its save; then this one is in front again. */
        const otherWindow = (words) =>
          awayAndBack(page, async (other) => {
            await other.goto(`${origin}/notes/${id}`);
            const otherEditor = other.locator('[data-testid="note-editor"] .ProseMirror');
            await otherEditor.click();
            await other.keyboard.press('End');
            await other.keyboard.type(words);
            await other.locator('[data-testid="save-status"][data-status="saved"]').waitFor({ timeout: 15_000 });
            await eventually(async () => (await getNote(owner.token, id)).json.body.includes(words), 'the other window stored its words');
          });

        // nothing unsaved here: the page takes the other window's version as it comes back
        await otherWindow(' from the other window');
        await editorShows('Start from the other window', `${locale}: the page takes the version stored elsewhere`);
        assert((await page.getByTestId('stored-change').count()) === 0, 'nothing to say');
        await editor().click();
        await page.keyboard.press('End');
        await typeLike(locale, cdp, locale === 'ja' ? '。庭' : '. Here', 'にわ');
        await waitSaved();
        const mine = locale === 'ja' ? 'Start from the other window。庭' : 'Start from the other window. Here';
        assert((await getNote(owner.token, id)).json.body === `<p>${mine}</p>`, `${locale}: stored with the key`);

        // words the service refused to store stay unsaved here while the other window saves
        const refuse = (route) =>
          route.request().method() === 'POST'
            ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } })
            : route.fallback();
        await page.route(`**/api/v1/notes/${id}/versions`, refuse);
        await typeLike(locale, cdp, locale === 'ja' ? '、私の言葉' : ', my words', 'わたしのことば');
        await page.locator('[data-testid="save-status"][data-status="error"]').waitFor({ timeout: 15_000 });
        await page.unroute(`**/api/v1/notes/${id}/versions`, refuse);
        const typed = `${mine}${locale === 'ja' ? '、私の言葉' : ', my words'}`;
        const sent = [];
        const onRequest = (request) => request.method() === 'POST' && request.url().endsWith(`/notes/${id}/versions`) && sent.push(request.postDataJSON()?.body);
        page.on('request', onRequest);
        try {
          await otherWindow(' and theirs');
          const notice = page.getByTestId('stored-change');
          await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
          assert((await editor().textContent()) === typed, `${locale}: the words stay: ${await editor().textContent()}`);
          // a save asked for sends nothing over the other version
          await editor().click();
          await page.keyboard.press('End');
          await page.keyboard.press('Control+s');
          await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
          await notice.getByTestId('stored-other').getByText(`${mine} and theirs`).waitFor();
          assert(sent.length === 0, `${locale}: nothing stored over the other window's version: ${JSON.stringify(sent)}`);
          assert((await getNote(owner.token, id)).json.body === `<p>${mine} and theirs</p>`, `${locale}: the other window's version is the stored one`);
          await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
          await waitSaved();
          await notice.waitFor({ state: 'detached' });
          const stored = (await getNote(owner.token, id)).json;
          assert(stored.body === `<p>${typed}</p>`, `${locale}: "Save my version" stores the words: ${stored.body}`);
          const before = (await call(API, 'GET', `/notes/${id}/versions/${stored.version_number - 1}`, { token: owner.token })).json;
          assert(before.body === `<p>${mine} and theirs</p>`, `${locale}: the other window's text stays as a version: ${before.body}`);
          assert(await editor().evaluate((element) => element.contains(document.activeElement)), `${locale}: the caret is back in the note`);
        } finally {
          page.off('request', onRequest);
        }
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  /** The state the save status shows, once it is `status`. */
  const statusIs = (target, status) => target.locator(`[data-testid="save-status"][data-status="${status}"]`).waitFor({ timeout: 15_000 });
  /** What the notice says of the other version before the part that depends on what differs. */
  const keepsSaid = (locale) => msg(locale, 'notes.stored_keeps').split('{replaced')[0];

  await check('note page: a page open and focused while a version is stored elsewhere, then a key: the save is refused, the words stay, the page says so, and "Save my version" stores them on the newer version, which stays as an earlier one (English, and Japanese through an input method)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        const owner = await account();
        await preferLocale(locale);
        const title = locale === 'ja' ? '開いたままのメモ：バラの水やりと肥料の記録' : 'Focused note';
        const id = (await note(owner.token, { title, body: '<p>Start</p>', tags: ['kept'] })).note_id;
        await open(`/notes/${id}`, { token: owner.token, locale });
        await editorShows('Start', 'the note shows');
        await editor().click();
        await page.keyboard.press('End');
        const first = locale === 'ja' ? '、庭' : ', garden';
        await typeLike(locale, cdp, first, 'にわ');
        await waitSaved();
        await eventually(async () => (await getNote(owner.token, id)).json.version_number === 2, `${locale}: the page stored its words`);
        // stored elsewhere while this page stays in front with the caret in the note
        const newer = locale === 'ja' ? '別の窓で保存した新しい本文' : 'Newer words stored elsewhere';
        const stored = await call(API, 'POST', `/notes/${id}/versions`, { token: owner.token, body: { body: `<p>${newer}</p>`, title: `${title}!`, tags: ['theirs'] } });
        assert(stored.status === 201, `the version stored elsewhere: ${stored.status} ${stored.text}`);
        const key = locale === 'ja' ? '花' : 'K';
        await typeLike(locale, cdp, key, 'はな');
        await statusIs(page, 'changed');
        const notice = page.getByTestId('stored-change');
        await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
        assert((await notice.textContent()).includes(keepsSaid(locale)), `${locale}: the notice says what stays: ${await notice.textContent()}`);
        const words = `Start${first}${key}`;
        assert((await editor().textContent()) === words, `${locale}: the words stay: ${await editor().textContent()}`);
        assert(await editor().evaluate((element) => element.contains(document.activeElement)), `${locale}: the caret stays in the note`);
        const status = await page.getByTestId('save-status').textContent();
        assert(status === msg(locale, 'notes.save_held_changed'), `${locale}: the status says why: ${status}`);
        const now = (await getNote(owner.token, id)).json;
        assert(now.version_number === 3 && now.body === `<p>${newer}</p>`, `${locale}: the newer version stays stored: ${now.version_number} ${now.body}`);
        await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        const other = notice.getByTestId('stored-other');
        for (const text of [`${title}!`, newer, '#theirs']) await other.getByText(text, { exact: true }).waitFor();
        await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await waitSaved();
        await notice.waitFor({ state: 'detached' });
        const mine = (await getNote(owner.token, id)).json;
        assert(mine.version_number === 4 && mine.body === `<p>${words}</p>` && mine.title === title, `${locale}: "Save my version" stores the words: ${JSON.stringify(mine)}`);
        const kept = (await call(API, 'GET', `/notes/${id}/versions/3`, { token: owner.token })).json;
        assert(kept.body === `<p>${newer}</p>`, `${locale}: the other text stays as an earlier version: ${kept.body}`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
      await cdp.detach().catch(() => undefined);
    }
    await assertClean();
  });

  await check('note page: two pages of one note typed in turn within the autosave\'s wait: the first stores its words, the second\'s save is refused and says so with its words kept, and nothing is lost (English, and Japanese through an input method)', async () => {
    for (const locale of ['en', 'ja']) {
      const owner = await account();
      const chosen = await call(API, 'PUT', '/analytics/preferences', { token: owner.token, body: { preferred_language: locale } });
      assert(chosen.status === 200, `the account's language: ${chosen.status} ${chosen.text}`);
      const title = locale === 'ja' ? '二つの窓で交互に書くメモ' : 'Typed in turn';
      const id = (await note(owner.token, { title, body: '<p>Start</p>' })).note_id;
      await open(`/notes/${id}`, { token: owner.token, locale });
      await editorShows('Start', 'window A shows the note');
      // window B opens the note too, before anything is typed
      const other = await page.context().newPage();
      const cdpA = await page.context().newCDPSession(page);
      const cdpB = await page.context().newCDPSession(other);
      try {
        await other.goto(`${origin}/notes/${id}`);
        const editorB = other.locator('[data-testid="note-editor"] .ProseMirror');
        await eventually(async () => (await editorB.textContent()) === 'Start', 'window B shows the note', 15_000);
        const type = async (target, cdp, text, reading) => {
          if (locale !== 'ja') return target.keyboard.type(text);
          await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
          await cdp.send('Input.insertText', { text });
        };
        const [wordA, readingA, wordB, readingB] = locale === 'ja' ? ['、甲', 'こう', '、乙', 'おつ'] : [' Aword', '', ' Bword', ''];
        await editor().click();
        await page.keyboard.press('End');
        await type(page, cdpA, wordA, readingA);
        const typedA = Date.now();
        await other.bringToFront();
        await editorB.click();
        await other.keyboard.press('End');
        await type(other, cdpB, wordB, readingB);
        const between = Date.now() - typedA;
        // A's save lands first; B's, built on the note as B read it, is refused
        await statusIs(page, 'saved');
        await statusIs(other, 'changed');
        const noticeB = other.getByTestId('stored-change');
        await noticeB.getByText(msg(locale, 'common.stored_changed')).waitFor();
        assert((await editorB.textContent()) === `Start${wordB}`, `${locale}: window B keeps its words: ${await editorB.textContent()}`);
        const statusB = await other.getByTestId('save-status').textContent();
        assert(statusB === msg(locale, 'notes.save_held_changed'), `${locale}: window B says why: ${statusB}`);
        const storedA = (await getNote(owner.token, id)).json;
        assert(storedA.body === `<p>Start${wordA}</p>` && storedA.version_number === 2, `${locale}: window A's words are stored, alone (B typed ${between} ms after A): ${storedA.body}`);
        // back in window A: its own version, nothing to say
        await page.bringToFront();
        assert((await editor().textContent()) === `Start${wordA}`, `${locale}: window A shows its words`);
        assert((await page.getByTestId('stored-change').count()) === 0, `${locale}: window A's own save is no change made elsewhere`);
        // window B shows A's words and keeps its own over them, A's staying as an earlier version
        await other.bringToFront();
        await noticeB.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        await noticeB.getByTestId('stored-other').getByText(`Start${wordA}`, { exact: true }).waitFor();
        await noticeB.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await statusIs(other, 'saved');
        const storedB = (await getNote(owner.token, id)).json;
        assert(storedB.body === `<p>Start${wordB}</p>` && storedB.version_number === 3, `${locale}: "Save my version" stores window B's words: ${storedB.body}`);
        const earlier = (await call(API, 'GET', `/notes/${id}/versions/2`, { token: owner.token })).json;
        assert(earlier.body === `<p>Start${wordA}</p>`, `${locale}: window A's words stay as an earlier version: ${earlier.body}`);
      } finally {
        await cdpA.detach().catch(() => undefined);
        await cdpB.detach().catch(() => undefined);
        await other.close();
      }
      // window A comes back with nothing unsaved: it takes B's version
      await awayAndBack(page, async () => undefined);
      await editorShows(`Start${locale === 'ja' ? '、乙' : ' Bword'}`, `${locale}: window A takes window B's version as it comes back`);
    }
    await assertClean();
  });

  await check('note page: the title field left by a window switch while a newer version is stored elsewhere: the title\'s save is refused, the newer body stays stored, the title stays in its field and the page says so (English, and Japanese through an input method)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        const owner = await account();
        await preferLocale(locale);
        const title = locale === 'ja' ? '窓を切り替えるメモ' : 'Window switch';
        const id = (await note(owner.token, { title, body: '<p>Old body</p>' })).note_id;
        await open(`/notes/${id}`, { token: owner.token, locale });
        await editorShows('Old body', 'the note shows');
        await page.getByRole('button', { name: msg(locale, 'notes.edit_title') }).click();
        const field = page.getByRole('textbox', { name: msg(locale, 'notes.title_label') });
        await field.waitFor();
        await page.keyboard.press('End');
        const added = locale === 'ja' ? '庭' : 'Z';
        await typeLike(locale, cdp, added, 'にわ');
        const newer = locale === 'ja' ? '別の場所で保存した新しい本文' : 'Newer body stored elsewhere';
        const stored = await call(API, 'POST', `/notes/${id}/versions`, { token: owner.token, body: { body: `<p>${newer}</p>` } });
        assert(stored.status === 201, `the version stored elsewhere: ${stored.status} ${stored.text}`);
        const sent = [];
        const onRequest = (request) => request.method() === 'POST' && request.url().endsWith(`/notes/${id}/versions`) && sent.push(request.postDataJSON());
        page.on('request', onRequest);
        try {
          await awayAndBack(page, async () => undefined);
          await statusIs(page, 'changed');
        } finally {
          page.off('request', onRequest);
        }
        assert(sent.length === 1 && sent[0].title === `${title}${added}` && sent[0].base_version_number === 1, `${locale}: the title's save, built on the first version: ${JSON.stringify(sent)}`);
        const now = (await getNote(owner.token, id)).json;
        assert(now.body === `<p>${newer}</p>` && now.title === title && now.version_number === 2, `${locale}: the newer body stays stored: ${JSON.stringify(now)}`);
        assert((await field.inputValue()) === `${title}${added}`, `${locale}: the title stays in its field: ${await field.inputValue()}`);
        const notice = page.getByTestId('stored-change');
        await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
        await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        await notice.getByTestId('stored-other').getByText(newer, { exact: true }).waitFor();
        await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await eventually(async () => (await getNote(owner.token, id)).json.title === `${title}${added}`, `${locale}: "Save my version" stores the title`, 15_000);
        const kept = (await call(API, 'GET', `/notes/${id}/versions/2`, { token: owner.token })).json;
        assert(kept.body === `<p>${newer}</p>`, `${locale}: the newer body stays as an earlier version: ${kept.body}`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
      await cdp.detach().catch(() => undefined);
    }
    await assertClean();
  });

  await check('note page: a folder note whose file is renamed or removed and scanned while its page is open: the page says the note is gone, naming its file, keeps the words, sends nothing more, and "Keep as a new note" stores them as a new note (English: renamed, read as the window comes back; Japanese: removed, met by a key typed through an input method)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const [locale, change] of [
        ['en', 'renamed'],
        ['ja', 'removed'],
      ]) {
        const owner = await account();
        await preferLocale(locale);
        const folder = join(vaultHome, `gone-${locale}-${Date.now()}`);
        mkdirSync(folder, { recursive: true });
        const name = locale === 'ja' ? 'りんごの品種と育て方についての長いメモ.md' : 'Apple varieties.md';
        const file = join(folder, name);
        writeFileSync(file, 'Cox and Braeburn.\n');
        // a folder left empty is taken for an unmounted drive: another file stays
        writeFileSync(join(folder, 'Pears.md'), 'Conference.\n');
        const connected = await call(API, 'POST', '/local-vault/connections', { token: owner.token, body: { vault_path: folder } });
        assert(connected.status === 201, `connect: ${connected.status} ${connected.text}`);
        const connection = connected.json.connection_id;
        const listed = async () => (await call(API, 'GET', '/notes?limit=50', { token: owner.token })).json?.items ?? [];
        await eventually(async () => (await listed()).length === 2, 'the first scan imports the files', 30_000);
        const id = (await listed()).find((item) => item.title === name.replace(/\.md$/, '')).note_id;
        await open(`/notes/${id}`, { token: owner.token, locale });
        await page.getByTestId('folder-note-notice').waitFor();
        await editor().click();
        await page.keyboard.press('Control+End');
        const first = locale === 'ja' ? '甘い' : ' Sweet';
        await typeLike(locale, cdp, first, 'あまい');
        await waitSaved();
        await eventually(async () => (await getNote(owner.token, id)).json.body.includes(first), `${locale}: the typed words are stored`, 15_000);

        // on disk, the file is renamed or removed, and the folder is scanned
        if (change === 'renamed') renameSync(file, join(folder, 'Apple kinds.md'));
        else rmSync(file);
        await eventually(async () => (await call(API, 'POST', `/local-vault/connections/${connection}/scan`, { token: owner.token })).status === 202, 'a scan is queued once the first one has ended', 30_000);
        await eventually(async () => (await getNote(owner.token, id)).status === 404, `${locale}: the scan takes the note away`, 30_000);
        const sent = [];
        const onRequest = (request) => request.method() === 'POST' && request.url().endsWith(`/notes/${id}/versions`) && sent.push(request.postDataJSON());
        page.on('request', onRequest);
        let words = '';
        try {
          if (change === 'renamed') {
            // the page reads the note as the window comes back, then a key is typed
            await awayAndBack(page, async () => undefined);
            await page.getByTestId('note-gone').waitFor({ timeout: 15_000 });
            await editor().click();
            await page.keyboard.press('Control+End');
            await typeLike(locale, cdp, ' and sour', '');
            // a save asked for sends nothing either (checked once the notice is read below)
            await page.keyboard.press('Control+s');
          } else {
            // a key typed before any read: its save meets the gone note
            await typeLike(locale, cdp, '品種', 'ひんしゅ');
            await page.getByTestId('note-gone').waitFor({ timeout: 15_000 });
            assert(sent.length === 1, `${locale}: one save met the gone note: ${JSON.stringify(sent)}`);
          }
          words = await editor().textContent();
          assert(words.includes(first) && words.includes(change === 'renamed' ? ' and sour' : '品種'), `${locale}: the words stay: ${words}`);
          const notice = page.getByTestId('note-gone');
          const said = await notice.textContent();
          for (const part of [msg(locale, 'notes.gone_title'), msg(locale, 'notes.gone_words')]) assert(said.includes(part), `${locale}: the notice says "${part}": ${said}`);
          assert((await notice.locator('code').textContent()) === join(realpathSync(folder), name), `${locale}: the notice names the file: ${await notice.locator('code').textContent()}`);
          assert((await page.getByTestId('folder-note-notice').count()) === 0, `${locale}: the file is named only as gone`);
          const status = await page.getByTestId('save-status').textContent();
          assert(status === msg(locale, 'notes.save_held_gone'), `${locale}: the status says what it is, not a connection failure: ${status}`);
          const found = await axeViolations(page, null, '[data-testid="note-gone"]');
          assert(found.length === 0, `axe-core on the notice in ${locale}: ${JSON.stringify(found)}`);
          if (change === 'renamed') assert(sent.length === 0, `${locale}: nothing is sent to the gone note: ${JSON.stringify(sent)}`);
          await notice.getByRole('button', { name: msg(locale, 'notes.gone_keep') }).click();
          await page.waitForURL((url) => url.pathname.startsWith('/notes/') && url.pathname !== `/notes/${id}`, { timeout: 15_000 });
        } finally {
          page.off('request', onRequest);
        }
        const made = decodeURIComponent(new URL(page.url()).pathname.slice('/notes/'.length));
        await editorShows(words, `${locale}: the new note's page shows the words`);
        const kept = (await getNote(owner.token, made)).json;
        assert(kept.title === name.replace(/\.md$/, '') && kept.body.includes(first) && !kept.local_file, `${locale}: the new note holds the words: ${JSON.stringify(kept)}`);
        assert((await page.getByTestId('unsaved-changes').count()) === 0, `${locale}: nothing asks on the way`);
        if (change === 'renamed') {
          const renamed = (await listed()).find((item) => item.title === 'Apple kinds');
          assert(renamed, `${locale}: the renamed file is a note of its own: ${JSON.stringify(await listed())}`);
        }
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
      await cdp.detach().catch(() => undefined);
    }
    await assertClean();
  });

  await check('note page: Markdown mode round trip stores HTML and shows it again as rich text', async () => {
    const created = await note(token, { title: 'Round trip', body: '<h2>Part</h2><ul><li><p>one</p></li></ul><p>end</p>' });
    await open(`/notes/${created.note_id}`, { token });
    await editor().locator('h2', { hasText: 'Part' }).waitFor();
    await page.getByTestId('markdown-switch').click();
    const area = page.getByRole('textbox', { name: en('notes.markdown') });
    await area.waitFor();
    const markdown = await area.inputValue();
    assert(markdown === '## Part\n\n- one\n\nend', `markdown ${JSON.stringify(markdown)}`);
    await area.press('End');
    await area.press('Control+End');
    await area.type('\n\n### Added *here*');
    await page.getByTestId('markdown-pane').locator('h3', { hasText: 'Added here' }).waitFor();
    await waitSaved();
    const body = (await getNote(token, created.note_id)).json.body;
    assert(body.includes('<h3>Added <em>here</em></h3>') && body.includes('<h2>Part</h2>') && !body.includes('###'), `stored as HTML: ${body}`);
    await page.getByTestId('markdown-switch').click();
    await editor().locator('h3', { hasText: 'Added here' }).waitFor();
    await assertClean();
  });

  await check('note page: highlight, comment and bookmark; typing before a highlight keeps it on its words, also after a reload', async () => {
    const id = await openStoredNote({ title: 'Annotated', body: '<p>Alpha beta gamma delta</p><p>Second gamma line</p>' });
    const annotations = async () => (await call(API, 'GET', `/annotations?doc_id=${id}`, { token })).json.items;

    assert(await selectInEditor('gamma'), 'selected');
    const bar = page.getByRole('toolbar', { name: en('widgets.annotation_tools') });
    await bar.waitFor();
    await bar.getByRole('button', { name: en('widgets.annotate_action', { action: en('widgets.highlight'), toolbar: en('widgets.annotation_tools') }) }).click();
    await bar.getByRole('button', { name: en('widgets.color_highlight', { color: en('widgets.color_green') }) }).click();
    await eventually(async () => (await annotations()).some((a) => a.type === 'highlight' && a.color === 'green'), 'highlight stored');
    await eventually(async () => (await highlightedText()) === 'gamma', 'the highlight is drawn on "gamma"');

    assert(await selectInEditor('delta'), 'selected');
    await bar.getByRole('button', { name: en('widgets.annotate_action', { action: en('widgets.add_comment'), toolbar: en('widgets.annotation_tools') }) }).click();
    const dialog = page.getByRole('dialog', { name: en('notes.comment_prompt') });
    await dialog.getByRole('textbox').fill('  Check this  ');
    await dialog.getByRole('button', { name: en('notes.add_comment') }).click();
    await eventually(async () => (await annotations()).some((a) => a.type === 'comment' && a.comment === 'Check this' && a.anchor?.quote === 'delta'), 'comment stored');

    assert(await selectInEditor('Alpha'), 'selected');
    if (process.env.E2E_DEBUG) {
      for (let i = 0; i < 5; i += 1) {
        console.log('TOOLBAR', await page.evaluate(() => { const el = document.querySelector('[data-testid="annotation-toolbar"]'); return el ? JSON.stringify({ r: el.getBoundingClientRect(), style: el.getAttribute('style'), active: document.activeElement?.outerHTML.slice(0, 80), body: document.body.getAttribute('style') }) : 'none'; }));
        await sleep(200);
      }
    }
    await bar.getByRole('button', { name: en('widgets.annotate_action', { action: en('widgets.bookmark'), toolbar: en('widgets.annotation_tools') }) }).click();
    await eventually(async () => (await annotations()).some((a) => a.type === 'bookmark' && a.anchor?.quote === 'Alpha'), 'bookmark stored');
    const stored = (await annotations()).find((a) => a.type === 'highlight');
    assert(stored.anchor.quote === 'gamma' && stored.anchor.end_offset - stored.anchor.start_offset === 5, `anchor ${JSON.stringify(stored.anchor)}`);

    // typing before the highlight moves its words; the decoration follows, and after a
    // reload the stale stored positions are placed again by the quote
    await editor().locator('p').first().click({ position: { x: 2, y: 8 } });
    await page.keyboard.press('Home');
    await page.keyboard.type('Some new words. ');
    assert((await highlightedText()) === 'gamma', `still on its words while typing: ${await highlightedText()}`);
    await eventually(async () => (await getNote(token, id)).json.body.includes('Some new words. Alpha'), 'the text before the highlight is saved');
    await waitSaved();
    await page.reload();
    await editor().getByText('Some new words.').waitFor();
    await eventually(async () => (await highlightedText()) === 'gamma', 'after a reload the highlight is on "gamma" again');
    const text = await page.evaluate(() => document.querySelector('.annotation-highlight')?.parentElement?.textContent);
    assert(text.startsWith('Some new words. Alpha beta gamma'), `the first paragraph's gamma: ${text}`);
    await assertClean();
  });

  // ---------------------------------------------------------------- keys after an action on a passage

  /** Selects the first `text` of the editor with the mouse, dragging across it as a person does. */
  const dragAcross = async (text) => {
    // the text stands where it is drawn once the fonts are in
    await page.evaluate(() => document.fonts.ready);
    const box = await page.evaluate((wanted) => {
      const root = document.querySelector('[data-testid="note-editor"] .ProseMirror');
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(wanted);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + wanted.length);
        const { left, right, top, bottom } = range.getBoundingClientRect();
        return { left, right, top, bottom };
      }
      return null;
    }, text);
    assert(box, `"${text}" is in the editor`);
    const y = (box.top + box.bottom) / 2;
    await page.mouse.move(box.left + 1, y);
    await page.mouse.down();
    await page.mouse.move(box.right - 1, y, { steps: 5 });
    await page.mouse.up();
    await eventually(async () => (await page.evaluate(() => window.getSelection()?.toString())) === text, `"${text}" is selected`);
  };
  const annotationTools = page.getByRole('toolbar', { name: en('widgets.annotation_tools') });
  const annotateButton = (action) =>
    annotationTools.getByRole('button', { name: en('widgets.annotate_action', { action: en(`widgets.${action}`), toolbar: en('widgets.annotation_tools') }) });
  const formatButton = (key, shortcut) => page.getByRole('toolbar', { name: en('widgets.text_formatting') }).getByRole('button', { name: en(`widgets.${key}`, { shortcut }) });
  const commentDialog = page.getByRole('dialog', { name: en('notes.comment_prompt') });
  const annotationsOf = async (id) => (await call(API, 'GET', `/annotations?doc_id=${id}`, { token })).json.items;
  const plainText = (html) => html.replace(/<[^>]+>/g, '');

  await check('note page: after an action on a selected passage (a comment sent by Enter, a highlight, a bookmark, each format of the toolbar; by mouse and by keyboard) the keys typed next, English and a Japanese composition, go after the passage and it stays as it was, shown and stored', async () => {
    const cdp = await page.context().newCDPSession(page);
    // a first line keeps the passages' floating tools off the formatting bar
    const FIRST = '<p>Greek letters, in order:</p>';
    const BODY = `${FIRST}<p>Alpha beta gamma delta epsilon.</p><p>Zeta eta theta iota kappa.</p>`;
    // the person's keys right after the action: English typed, or a Japanese composition committed
    const rounds = [
      { passage: 'gamma', comment: async () => page.keyboard.type('Check 1'), keys: async () => page.keyboard.type('zz'), typed: 'zz' },
      {
        passage: 'theta',
        comment: async () => {
          await cdp.send('Input.imeSetComposition', { text: 'かくにん', selectionStart: 4, selectionEnd: 4 });
          await cdp.send('Input.insertText', { text: '確認' });
        },
        keys: async () => {
          for (const text of ['て', 'てす', 'てすと']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
          await cdp.send('Input.insertText', { text: 'テスト' });
        },
        typed: 'テスト',
      },
    ];
    const annotated = (a, b) => `<p>Alpha beta gamma${a} delta epsilon.</p><p>Zeta eta theta${b} iota kappa.</p>`;
    const marked = (tag) => (a, b) => `<p>Alpha beta <${tag}>gamma${a}</${tag}> delta epsilon.</p><p>Zeta eta <${tag}>theta${b}</${tag}> iota kappa.</p>`;
    const sendComment = async (round) => {
      await commentDialog.getByRole('textbox').waitFor();
      await round.comment();
      await page.keyboard.press('Enter');
    };
    const rows = [
      ['a comment sent by Enter', (round) => annotateButton('add_comment').click().then(() => sendComment(round)), annotated, 'comment'],
      ['a highlight', async () => {
        await annotateButton('highlight').click();
        await annotationTools.getByRole('button', { name: en('widgets.color_highlight', { color: en('widgets.color_green') }) }).click();
      }, annotated, 'highlight'],
      ['a bookmark', () => annotateButton('bookmark').click(), annotated, 'bookmark'],
      ['a comment from the keyboard (Tab, Right, Enter)', async (round) => {
        await page.keyboard.press('Tab');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('Enter');
        await sendComment(round);
      }, annotated, 'comment'],
      ['a highlight from the keyboard (Tab, Enter, Right, Enter)', async () => {
        await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('Enter');
      }, annotated, 'highlight'],
      ['bold', () => formatButton('format_bold', 'Ctrl+B').click(), marked('strong')],
      ['bold from the keyboard (Shift+Tab, Enter)', async () => {
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Enter');
      }, marked('strong')],
      ['italic', () => formatButton('format_italic', 'Ctrl+I').click(), marked('em')],
      ['strikethrough', () => formatButton('format_strike').click(), marked('s')],
      ['inline code', () => formatButton('format_code').click(), marked('code')],
      ['heading 1', () => formatButton('format_h1').click(), (a, b) => `<h1>Alpha beta gamma${a} delta epsilon.</h1><h1>Zeta eta theta${b} iota kappa.</h1>`],
      ['a bullet list', () => formatButton('format_bullets').click(), (a, b) => `<ul><li><p>Alpha beta gamma${a} delta epsilon.</p></li><li><p>Zeta eta theta${b} iota kappa.</p></li></ul>`],
      ['a quote', () => formatButton('format_quote').click(), (a, b) => `<blockquote><p>Alpha beta gamma${a} delta epsilon.</p></blockquote><blockquote><p>Zeta eta theta${b} iota kappa.</p></blockquote>`],
      ['a horizontal rule', () => formatButton('format_rule').click(), (a, b) => `<p>Alpha beta gamma</p><hr><p>${a} delta epsilon.</p><p>Zeta eta theta</p><hr><p>${b} iota kappa.</p>`],
    ];
    // every row is tried, and the check names each that fails
    const failed = [];
    try {
      for (const [action, press, expected, kind] of rows) {
        try {
          const id = await openStoredNote({ title: `Keys after ${action}`, body: BODY });
          for (const round of rounds) {
            await dragAcross(round.passage);
            await annotationTools.waitFor();
            await press(round);
            // what a person types on at once, as the action ends
            await round.keys();
          }
          const html = FIRST + expected(rounds[0].typed, rounds[1].typed);
          await settles(() => editor().evaluate((el) => el.textContent), plainText(html), `${action}: the page shows`);
          await page.keyboard.press('Control+s');
          await settles(async () => (await getNote(token, id)).json.body, html, `${action}: the note stores`);
          if (kind) {
            const stored = (await annotationsOf(id)).filter((item) => item.type === kind);
            const quotes = stored.map((item) => item.anchor?.quote).sort();
            assert(JSON.stringify(quotes) === JSON.stringify(['gamma', 'theta']), `${action}: stored on its passages: ${JSON.stringify(stored)}`);
            if (kind === 'comment') assert(stored.map((item) => item.comment).sort().join('|') === 'Check 1|確認', `${action}: the comments' words: ${JSON.stringify(stored)}`);
          }
        } catch (error) {
          failed.push(String(error?.message ?? error));
        }
      }
    } finally {
      await cdp.detach().catch(() => undefined);
    }
    assert(failed.length === 0, `${failed.length} of ${rows.length} actions:\n${failed.join('\n')}`);
    await assertClean();
  });

  // ---------------------------------------------------------------- pasting web addresses

  await check('note page: a web address pasted by Ctrl+V over a selected passage links it; a pasted text ending with an address is pasted and linked; the keys typed next go after the link; stored so, with no page error (English and Japanese)', async () => {
    const PAGE = 'https://example.org/page';
    const link = (text) => `<a rel="noopener noreferrer nofollow" href="${PAGE}">${text}</a>`;
    // the person copies the address elsewhere: the clipboard holds it as plain text
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const copy = (text) => page.evaluate((words) => navigator.clipboard.writeText(words), text);
    const cdp = await page.context().newCDPSession(page);
    const composeTest = async () => {
      for (const text of ['て', 'てす', 'てすと']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      await cdp.send('Input.insertText', { text: 'テスト' });
    };
    const rows = [
      { name: 'an address over "gamma"', body: 'Alpha beta gamma delta', passage: 'gamma', pasted: PAGE, keys: () => page.keyboard.type(' zz'), stored: `<p>Alpha beta ${link('gamma')} zz delta</p>` },
      { name: 'an address over 天気', body: '東京の天気は晴れです', passage: '天気', pasted: PAGE, keys: composeTest, stored: `<p>東京の${link('天気')}テストは晴れです</p>` },
      { name: 'a text ending with an address over "gamma"', body: 'Alpha beta gamma delta', passage: 'gamma', pasted: `see ${PAGE}`, keys: () => page.keyboard.type(' zz'), stored: `<p>Alpha beta see ${link(PAGE)} zz delta</p>` },
      { name: 'a text ending with an address at the end', body: 'Alpha beta', passage: null, pasted: ` read ${PAGE}`, keys: () => page.keyboard.type(' zz'), stored: `<p>Alpha beta read ${link(PAGE)} zz</p>` },
      { name: 'Japanese text around an address at the end', body: 'メモ', passage: null, pasted: `：参照 ${PAGE}。`, keys: composeTest, stored: `<p>メモ：参照 ${link(PAGE)}。テスト</p>` },
      { name: 'an address as the only content', body: '', passage: null, pasted: PAGE, keys: () => page.keyboard.type(' zz'), stored: `<p>${link(PAGE)} zz</p>` },
    ];
    const failed = [];
    try {
      for (const row of rows) {
        try {
          const id = await openStoredNote({ title: `Pasted: ${row.name}`, body: row.body ? `<p>${row.body}</p>` : '' });
          await copy(row.pasted);
          if (row.passage) await dragAcross(row.passage);
          else {
            await editor().click();
            await page.keyboard.press('Control+End');
          }
          await page.keyboard.press('Control+v');
          await row.keys();
          await page.keyboard.press('Control+s');
          await settles(async () => (await getNote(token, id)).json.body, row.stored, `${row.name}: the note stores`);
          const shown = await editor().evaluate((element) => [element.textContent, [...element.querySelectorAll('a')].map((a) => `${a.getAttribute('href')} ${a.textContent}`).join('|')]);
          const wanted = await page.evaluate((html) => {
            const element = document.createElement('div');
            element.innerHTML = html;
            return [element.textContent, [...element.querySelectorAll('a')].map((a) => `${a.getAttribute('href')} ${a.textContent}`).join('|')];
          }, row.stored);
          assert(JSON.stringify(shown) === JSON.stringify(wanted), `${row.name}: the page shows ${JSON.stringify(shown)}, not what is stored`);
          await assertClean();
        } catch (error) {
          failed.push(`${row.name}: ${String(error?.message ?? error).split('\n')[0]}`);
        }
      }
    } finally {
      await cdp.detach().catch(() => undefined);
      await page.context().clearPermissions();
    }
    assert(failed.length === 0, `${failed.length} of ${rows.length} pastes:\n${failed.join('\n')}`);
  });

  // ---------------------------------------------------------------- the annotation tools on the first line

  await check('note page: the annotation tools of a passage on the note\'s first line never lie over the formatting toolbar: a click at Bold, Italic, Strikethrough, Code or Heading 1 reaches that button (English and Japanese)', async () => {
    const buttons = [
      ['format_bold', 'Ctrl+B'],
      ['format_italic', 'Ctrl+I'],
      ['format_strike'],
      ['format_code'],
      ['format_h1'],
    ];
    /** The centre of each formatting button, and whether a press there reaches it. */
    const reached = () =>
      Promise.all(
        buttons.map(async ([key, shortcut]) => {
          const button = formatButton(key, shortcut);
          const box = await button.boundingBox();
          const x = box.x + box.width / 2;
          const y = box.y + box.height / 2;
          const hit = await button.evaluate((element, [px, py]) => {
            const top = document.elementFromPoint(px, py);
            return Boolean(top && (top === element || element.contains(top)));
          }, [x, y]);
          return { key, x, y, hit };
        }),
      );
    const failed = [];
    for (const [first, passages] of [
      ['Alpha beta gamma delta', ['Alpha', 'gamma', 'delta', 'beta gamma']],
      ['東京の天気は晴れです', ['東京', '天気', '晴れです']],
    ]) {
      const id = await openStoredNote({ title: `First line ${first}`, body: `<p>${first}</p><p>Second line</p>` });
      for (const passage of passages) {
        await dragAcross(passage);
        await annotationTools.waitFor();
        const tools = await annotationTools.boundingBox();
        const bar = await page.getByRole('toolbar', { name: en('widgets.text_formatting') }).boundingBox();
        if (tools.y < bar.y + bar.height && tools.y + tools.height > bar.y) failed.push(`"${passage}": the tools (${Math.round(tools.y)}-${Math.round(tools.y + tools.height)}) lie over the formatting toolbar (${Math.round(bar.y)}-${Math.round(bar.y + bar.height)})`);
        for (const button of await reached()) if (!button.hit) failed.push(`"${passage}": a press at ${button.key} reaches something else`);
      }
      // a real click at Bold's place makes the passage bold (the last passage's selection let go
      // first: a drag that starts inside a selection moves its text)
      await page.keyboard.press('ArrowRight');
      await dragAcross(passages[1]);
      await annotationTools.waitFor();
      const [bold] = await reached();
      await page.mouse.click(bold.x, bold.y);
      await page.keyboard.press('Control+s');
      const html = `<p>${first.replace(passages[1], `<strong>${passages[1]}</strong>`)}</p><p>Second line</p>`;
      try {
        await settles(async () => (await getNote(token, id)).json.body, html, `"${passages[1]}": Bold at its place`);
      } catch (error) {
        failed.push(String(error?.message ?? error));
      }
    }
    assert(failed.length === 0, failed.join('\n'));
    await assertClean();
  });

  await check('note page: the comment dialog closed without a comment: with nothing typed the passage is selected again, its tools back; after words typed (Escape, Cancel) the next keys go after the passage', async () => {
    const id = await openStoredNote({ title: 'Comment not sent', body: '<p>Alpha beta gamma delta epsilon.</p>' });
    const selected = () => page.evaluate(() => window.getSelection()?.toString());

    // nothing typed: as before the press, the passage selected and the tools on it
    await dragAcross('gamma');
    await annotateButton('add_comment').click();
    await commentDialog.getByRole('textbox').waitFor();
    await page.keyboard.press('Escape');
    await commentDialog.waitFor({ state: 'detached' });
    await eventually(inEditor, 'the focus is back in the text');
    await eventually(async () => (await selected()) === 'gamma', 'the passage is selected again');
    await annotateButton('bookmark').click();
    await eventually(async () => (await annotationsOf(id)).some((item) => item.type === 'bookmark' && item.anchor?.quote === 'gamma'), 'a tool of the passage acts on it');

    // words typed and dropped: the next keys go after the passage, never over it
    for (const [close, passage] of [
      [() => page.keyboard.press('Escape'), 'delta'],
      [() => commentDialog.getByRole('button', { name: en('common.cancel') }).click(), 'epsilon'],
    ]) {
      await dragAcross(passage);
      await annotateButton('add_comment').click();
      await commentDialog.getByRole('textbox').waitFor();
      await page.keyboard.type('Second thoughts');
      await close();
      await page.keyboard.type('zz');
      await commentDialog.waitFor({ state: 'detached' });
    }
    await settles(() => editor().innerText(), 'Alpha beta gamma deltazz epsilonzz.', 'the keys go after each passage');
    await page.keyboard.press('Control+s');
    await settles(async () => (await getNote(token, id)).json.body, '<p>Alpha beta gamma deltazz epsilonzz.</p>', 'stored as shown');
    assert(!(await annotationsOf(id)).some((item) => item.type === 'comment'), 'no comment is stored');
    await assertClean();
  });

  await check('note page: a comment whose save fails (an error answer, a failed connection) is kept with its passage and text; "Try again" stores it', async () => {
    const id = await openStoredNote({ title: 'Commented', body: '<p>Alpha beta gamma delta</p>' });
    const annotations = async () => (await call(API, 'GET', `/annotations?doc_id=${id}`, { token })).json.items;
    const bar = page.getByRole('toolbar', { name: en('widgets.annotation_tools') });
    const dialog = page.getByRole('dialog', { name: en('notes.comment_prompt') });
    const failures = [
      ['an error answer', (route) => route.fulfill({ status: 500, json: { detail: 'failed by the check' } })],
      ['a failed connection', (route) => route.abort('failed')],
    ];
    for (const [how, fail] of failures) {
      await page.route('**/api/v1/annotations', (route) => (route.request().method() === 'POST' ? fail(route) : route.continue()).catch(() => undefined));
      try {
        assert(await selectInEditor('delta'), 'selected');
        await bar.getByRole('button', { name: en('widgets.annotate_action', { action: en('widgets.add_comment'), toolbar: en('widgets.annotation_tools') }) }).click();
        await dialog.getByRole('textbox').fill(`Check this (${how})`);
        await dialog.getByRole('textbox').press('Enter');
        await dialog.waitFor({ state: 'detached' });
        const kept = page.getByTestId('kept-comment');
        await kept.getByRole('alert').getByText(en('notes.comment_not_saved')).waitFor();
        assert((await kept.innerText()).includes(en('notes.comment_on', { quote: 'delta' })), `the passage: ${await kept.innerText()}`);
        assert((await kept.innerText()).includes(`Check this (${how})`), `the text: ${await kept.innerText()}`);
      } finally {
        await page.unroute('**/api/v1/annotations');
      }
      await page.getByTestId('kept-comment').getByRole('button', { name: en('common.try_again') }).click();
      await page.getByTestId('kept-comment').waitFor({ state: 'detached' });
      await eventually(async () => (await annotations()).some((a) => a.type === 'comment' && a.comment === `Check this (${how})` && a.anchor?.quote === 'delta'), `the comment of ${how} is stored`);
    }
    assert((await annotations()).length === 2, `two comments: ${JSON.stringify(await annotations())}`);
    await assertClean();
  });

  await check('note page: a title being typed, or a tag typed and not added, is stored by a press on a sidebar link, which moves without a question; a title the service refuses stays in its field, the press asks, and after "Stay" the same press stores it', async () => {
    const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') });
    const question = page.getByTestId('unsaved-changes');
    // read while the guard's modal question hides the page from the accessibility tree
    const titleField = page.locator(`input[aria-label="${en('notes.title_label')}"]`);

    // the title's save held while the press happens: the page waits for it, then moves
    const titled = await note(token, { title: 'Light notes', body: '<p>Roses and sun</p>' });
    await open(`/notes/${titled.note_id}`, { token });
    await editor().waitFor();
    const versions = await holdRoute(page, '**/api/v1/notes/*/versions');
    let askedSince = () => true;
    try {
      await page.getByRole('button', { name: en('notes.edit_title') }).click();
      await page.keyboard.type('Light and roses');
      askedSince = await watchQuestions(page);
      await library.click();
      await eventually(() => versions.held() > 0, 'the title is being saved');
      assert((await question.count()) === 0, 'no question while the title is saved');
      versions.release();
      await page.waitForURL((url) => url.pathname === '/library');
    } finally {
      await versions.stop();
    }
    await eventually(async () => (await getNote(token, titled.note_id)).json.title === 'Light and roses', 'the title is stored');
    assert(!(await askedSince()), 'nothing asked about the stored title');

    // a tag typed and not added
    const tagged = await note(token, { title: 'Tag notes', body: '<p>Roses</p>', tags: ['garden'] });
    await open(`/notes/${tagged.note_id}`, { token });
    await editor().waitFor();
    await page.getByRole('button', { name: /^Show Tags/ }).click();
    await page.getByRole('textbox', { name: en('widgets.tags_input') }).fill('sunlight');
    askedSince = await watchQuestions(page);
    await library.click();
    await page.waitForURL((url) => url.pathname === '/library');
    await eventually(async () => (await getNote(token, tagged.note_id)).json.tags?.includes('sunlight'), 'the typed tag is stored');
    assert(!(await askedSince()), 'nothing asked about the stored tag');

    // a title the service refuses
    const refused = await note(token, { title: 'Refused notes', body: '<p>Shade</p>' });
    await open(`/notes/${refused.note_id}`, { token });
    await editor().waitFor();
    await page.getByRole('button', { name: en('notes.edit_title') }).click();
    await page.keyboard.type('Shade and roses');
    await failedSaveBeforeSidebarLink(page, {
      url: '**/api/v1/notes/*/versions',
      method: 'POST',
      field: titleField,
      words: 'Shade and roses',
      link: library,
      stay: en('common.stay'),
      landed: (url) => url.pathname === '/library',
      label: 'note title',
    });
    await eventually(async () => (await getNote(token, refused.note_id)).json.title === 'Shade and roses', 'the refused title is stored once saves work');
    await assertClean();
  });

  await check('note page: .md download, project move, delete handed over to the library', async () => {
    const project = await call(API, 'POST', '/projects', { token, body: { name: 'Garden work' } });
    assert(project.status === 201, `project ${project.status}`);
    const created = await note(token, { title: 'Écoles & maisons.', body: '<h2>Plan</h2><p>Text <strong>bold</strong></p>', tags: ['alpha'] });
    const id = created.note_id;
    await open(`/notes/${id}?returnTo=${encodeURIComponent('/library?tab=sources&q=x')}`, { token });
    await editor().waitFor();

    await page.getByRole('button', { name: en('notes.more_options') }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('menuitem', { name: en('notes.download_markdown') }).click(),
    ]);
    assert(download.suggestedFilename() === `coles-maisons-${id}.md`, `file name ${download.suggestedFilename()}`);
    const file = readFileSync(await download.path(), 'utf8');
    assert(file === '# Écoles & maisons.\n\nTags: alpha\n\n## Plan\n\nText **bold**\n', `file ${JSON.stringify(file)}`);

    await page.getByRole('combobox', { name: en('widgets.move_to_project') }).click();
    await page.getByRole('option', { name: 'Garden work' }).click();
    await page.getByText(en('widgets.moved_to_project', { name: 'Garden work' })).waitFor();
    await eventually(async () => (await getNote(token, id)).json.project_id === project.json.project_id, 'moved');

    await page.getByRole('button', { name: en('notes.more_options') }).click();
    await page.getByRole('menuitem', { name: en('notes.delete_note') }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: en('notes.delete_note') }).click();
    await page.waitForURL((url) => url.pathname === '/library' && url.searchParams.get('tab') === 'notes' && url.searchParams.get('q') === 'x');
    await page.getByTestId('undo-bar').getByText(en('library.deleted_note', { name: 'Écoles & maisons.' })).waitFor();
    assert((await getNote(token, id)).status === 200, 'nothing sent before the undo time');
    await eventually(async () => (await getNote(token, id)).status === 404, 'the library deletes it after five seconds', 9000);
    await assertClean();
  });

  await check('note page: a body stored as markdown shows its headings, and the page converts it without saving', async () => {
    const created = await note(token, { title: 'Stored as markdown' });
    // written by server code or an older version: markdown, not the editor's HTML
    await call(API, 'POST', `/notes/${created.note_id}/versions`, { token, body: { body: '# Heading one\n\nSome **bold** text\n\n- item' } });
    const version = (await getNote(token, created.note_id)).json.version_number;
    await open(`/notes/${created.note_id}`, { token });
    await editor().locator('h1', { hasText: 'Heading one' }).waitFor();
    await editor().locator('strong', { hasText: 'bold' }).waitFor();
    await editor().locator('li', { hasText: 'item' }).waitFor();
    assert(!(await editor().innerText()).includes('#'), 'no "#" marks shown');
    await sleep(2500);
    assert((await getNote(token, created.note_id)).json.version_number === version, 'loading saves nothing');
    await assertClean();
  });

  await check('note page: the side panel lists and searches concepts; a chosen concept becomes the centre of the graph panel', async () => {
    const owner = await account();
    for (const [name, type] of [['Roses', 'concept'], ['Marie Curie', 'person'], ['Kew Gardens', 'place']]) {
      const made = await call(API, 'POST', '/entities', { token: owner.token, body: { canonical_name: name, entity_type: type } });
      assert(made.status === 201 || made.status === 200, `entity ${made.status}: ${made.text}`);
    }
    const created = await note(owner.token, { title: 'Panel', body: '<p>Some words about gardens and roses and their care.</p>' });
    await open(`/notes/${created.note_id}`, { token: owner.token });
    await editor().waitFor();
    await page.getByRole('button', { name: `${en('notes.expand')} ${en('notes.tab_references')}` }).click();
    const panel = page.getByTestId('note-side-panel');
    await panel.getByRole('tab', { name: en('notes.tab_overview'), selected: true }).waitFor();
    // concepts without mentions make no graph until one of them is chosen as its centre
    await panel.getByTestId('graph-empty').getByText(en('notes.graph_preview')).waitFor();
    assert((await page.evaluate(() => localStorage.getItem('lumeth-note-panel-open'))) === 'true', 'the panel state is stored');
    await panel.getByRole('tab', { name: en('notes.tab_concepts') }).click();
    const marie = panel.getByTestId('concept').filter({ hasText: 'Marie Curie' });
    await marie.getByText(`${en('notes.entity_person')} · 0 mentions`).waitFor();
    await panel.getByRole('searchbox', { name: en('notes.search_concepts') }).fill('kew');
    await eventually(async () => (await panel.getByTestId('concept').allTextContents()).join('|').startsWith('Kew Gardens') && (await panel.getByTestId('concept').count()) === 1, 'one concept matches "kew"');
    await panel.getByTestId('concept').getByRole('button', { name: en('notes.view_in_graph') }).click();
    await panel.getByRole('tab', { name: en('notes.tab_graph'), selected: true }).waitFor();
    await panel.getByTestId('graph-nodes').getByRole('button', { name: 'Kew Gardens', pressed: true }).waitFor();
    await page.reload();
    await page.getByTestId('note-side-panel').waitFor();
    await assertClean();
  });

  await check('note page: a link’s highlight is marked on arrival; related notes come in the side panel and "Insert links" adds them once', async () => {
    const owner = await account({ openai: Boolean(ctx.backend?.control) });
    const words = 'Roses need pruning in March and feeding in May; climbing roses need support.';
    const target = await note(owner.token, { title: 'Pruning roses in spring', body: `<p>${words}</p>` });
    const other = await note(owner.token, { title: 'Rose care calendar', body: `<p>${words} Water them well.</p>` });
    const query = `Pruning roses in spring\n${words}`;
    await eventually(
      async () => {
        const found = await call(API, 'POST', '/retrieval/search', { token: owner.token, body: { query, limit: 10, mode: 'default', filters: {} } });
        return found.status === 200 && found.json.cards.some((card) => card.doc_id === other.note_id);
      },
      'the other note is indexed',
      30_000,
      500,
    );
    await open(`/notes/${target.note_id}?highlight=${encodeURIComponent('FEEDING in may')}`, { token: owner.token });
    await eventually(async () => (await page.evaluate(() => document.querySelector('[data-arrival]')?.textContent)) === 'feeding in May', 'the passage is marked');
    await page.getByRole('button', { name: `${en('notes.expand')} ${en('notes.tab_references')}` }).click();
    const panel = page.getByTestId('note-side-panel');
    await panel.getByRole('tab', { name: en('notes.tab_references') }).click();
    await panel.getByTestId('reference').getByRole('link', { name: 'Rose care calendar' }).waitFor({ timeout: 15_000 });
    // pressed with a passage selected: the keys typed on after the press leave the passage as it is
    await dragAcross('pruning');
    await panel.getByRole('button', { name: en('notes.insert_links') }).click();
    await page.getByText(en('notes.links_inserted', { count: 1 }).replace(/\{count, plural, one \{(.*?)\} other.*$/, '$1').replace('#', '1')).waitFor();
    await editor().getByRole('link', { name: 'Rose care calendar' }).waitFor();
    // the focus rests on the pressed button (an input method composes in no text there)
    assert(
      await panel.getByRole('button', { name: en('notes.insert_links') }).evaluate((button) => button === document.activeElement),
      'the focus rests on "Insert links"',
    );
    await page.keyboard.type('zz');
    await eventually(
      async () => (await getNote(owner.token, target.note_id)).json.body.includes(`href="/notes/${other.note_id}?returnTo=`),
      'the links are saved',
    );
    await waitSaved();
    const kept = (await getNote(owner.token, target.note_id)).json.body;
    assert(kept.startsWith(`<p>${words}</p>`) && !kept.includes('zz'), `the passage stays as it was: ${kept}`);
    await panel.getByRole('button', { name: en('notes.insert_links') }).click();
    await page.getByText(en('notes.links_already_inserted')).waitFor();
    await assertClean();
  }, { needsFake: true });

  // ---------------------------------------------------------------- performance figures

  await check('figures: a note of 200 KB (time until editable, keystroke-to-paint while autosave runs)', async () => {
    const paragraph = '<p>' + 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(8) + '</p>';
    const body = paragraph.repeat(Math.ceil(200_000 / paragraph.length)).slice(0, 200_000 - 4) + '</p>';
    const created = await note(token, { title: 'Large note', body: body.replace(/<\/p><\/p>$/, '</p>') });
    await open('/library', { token });
    const started = Date.now();
    await page.goto(`${origin}/notes/${created.note_id}`);
    await page.waitForFunction(() => {
      const root = document.querySelector('[data-testid="note-editor"] .ProseMirror[contenteditable="true"]');
      return root && root.childElementCount > 100;
    }, null, { timeout: 30_000 });
    const editable = Date.now() - started;
    const sinceNavigation = await page.evaluate(() => Math.round(performance.now()));
    await page.evaluate(() => {
      window.__keyLatencies = [];
      document.addEventListener(
        'keydown',
        (event) => {
          const at = event.timeStamp;
          requestAnimationFrame(() => setTimeout(() => window.__keyLatencies.push(performance.now() - at), 0));
        },
        true,
      );
    });
    await editor().click();
    await page.keyboard.press('Control+End');
    for (let round = 0; round < 6; round += 1) {
      await page.keyboard.type('typing while saving ', { delay: 35 });
      await page.keyboard.press('Control+s');
    }
    await waitSaved();
    const latencies = await page.evaluate(() => window.__keyLatencies);
    const p95 = percentile(latencies, 95);
    figures.push(`200 KB note: editable ${editable} ms after navigation (page clock ${sinceNavigation} ms); keystroke to paint p50 ${percentile(latencies, 50).toFixed(1)} ms, p95 ${p95.toFixed(1)} ms over ${latencies.length} keys with saves running`);
  });

  await check('figures: the library notes tab with 50 cards while scrolling (long tasks)', async () => {
    const other = await account();
    for (let i = 0; i < 50; i += 1) await note(other.token, { title: `Scrolling card ${i}`, tags: ['a', 'b'] });
    await open('/library?tab=notes', { token: other.token });
    await page.locator('[data-testid="note-card"]').nth(49).waitFor();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((entry) => entry.duration))).observe({ type: 'longtask' });
    });
    await page.mouse.move(640, 400);
    for (let i = 0; i < 30; i += 1) {
      await page.mouse.wheel(0, i < 15 ? 240 : -240);
      await sleep(30);
    }
    await sleep(300);
    const tasks = await page.evaluate(() => window.__longTasks);
    figures.push(`library, 50 cards, scrolling: ${tasks.length} tasks over 50 ms${tasks.length ? ` (longest ${Math.max(...tasks).toFixed(0)} ms)` : ''}`);
  });

  // ---------------------------------------------------------------- screenshots

  for (const locale of LOCALES) {
    await check(`content screenshots in ${locale}: library (three tabs), note page (rich text, Markdown, side panel), new note, source page`, async () => {
      const shot = screenshotter(page, RESULTS, locale);
      const reader = await account();
      await note(reader.token, { title: msg(locale, 'library.new_note'), body: '<h2>Plan</h2><p>Roses and tulips.</p>', tags: ['garden'] });
      const shown = await note(reader.token, {
        title: msg(locale, 'notes.related_links'),
        body: '<h2>Plan</h2><p>Roses, tulips and <strong>daffodils</strong> need sun and water.</p><ul><li><p>one</p></li><li><p>two</p></li></ul>',
        tags: ['garden', 'spring'],
      });
      await call(API, 'POST', '/insights', { token: reader.token, body: { title: msg(locale, 'library.tab_insights'), body: 'Insight body' } });
      const source = await upload(reader.token, 'roses.md', '# Roses\n\nRoses need **sun** and water.\n\n- prune in March\n- feed in May', 'text/markdown');
      await upload(reader.token, 'empty.txt', ' ', 'text/plain');
      await preferLocale(locale);
      await open('/library', { token: reader.token, locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'library.title') }).waitFor();
      await page.locator('[data-testid="source-card"]').nth(1).waitFor();
      await page.getByTestId('think-about').nth(1).waitFor();
      await shot('library-sources');
      await page.getByRole('tab', { name: msg(locale, 'library.tab_notes') }).click();
      await page.locator('[data-testid="note-card"]').nth(1).waitFor();
      await page.getByTestId('think-about').nth(1).waitFor();
      await shot('library-notes');
      await page.getByRole('tab', { name: msg(locale, 'library.tab_insights') }).click();
      await page.locator('[data-testid="insight-card"]').first().waitFor();
      await shot('library-insights');

      await page.goto(`${origin}/notes/${shown.note_id}`);
      await editor().locator('h2').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('note-rich-text');
      await page.getByTestId('markdown-switch').click();
      await page.getByTestId('markdown-pane').locator('h2', { hasText: 'Plan' }).waitFor();
      await shot('note-markdown');
      await page.getByTestId('markdown-switch').click();
      await page.getByRole('button', { name: `${msg(locale, 'notes.expand')} ${msg(locale, 'notes.tab_references')}` }).click();
      await page.getByTestId('note-side-panel').locator('[data-testid="graph-empty"], [data-testid="graph-nodes"]').first().waitFor();
      await shot('note-side-panel');
      await page.getByRole('button', { name: `${msg(locale, 'notes.collapse')} ${msg(locale, 'notes.tab_references')}` }).click();

      await page.goto(`${origin}/notes/new?tags=garden`);
      await page.getByTestId('note-details').waitFor();
      await editor().waitFor();
      await shot('note-new');

      await page.goto(`${origin}/sources/${source}`);
      await page.getByTestId('markdown-content').locator('h1').waitFor();
      await page.getByTestId('think-about').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('source');
      await page.unroute('**/api/v1/auth/me');
      await assertClean();
    });
  }

  return figures;
}
