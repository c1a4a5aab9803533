// Browser tests of the template pages and the knowledge health page against the
// real backend, with their performance figures. Run by e2e.mjs, which hands over
// its helpers.
import { awayAndBack, eventually, focusOnHeading, holdRoute, keyboardSaveAfterFailure, screenshotter, uploader } from './e2e-support.mjs';

export async function templatesHealthChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, preferLocale, pathOf, origin, sleep, control } = ctx;
  const figures = [];

  const user = await account();
  const token = user.token;
  const makeTemplate = async (who, body) => {
    const created = await call(API, 'POST', '/templates', { token: who, body: { locale: 'en', ...body } });
    assert(created.status === 201 || created.status === 200, `template creation answered ${created.status}: ${created.text}`);
    return created.json.template_id;
  };

  // ---------------------------------------------------------------- templates

  await check('templates: the gallery lists the system templates; "Use this template" makes a note whose <b> heading stays literal', async () => {
    const id = await makeTemplate(token, {
      name: 'Review <b>week</b>',
      description: null,
      sections: [
        { id: 'a', title: 'Wins <b>bold</b>', prompt: 'What <img src=x onerror=alert(1)> went well?' },
        { id: 'b', title: 'Next', prompt: '' },
      ],
    });
    await open('/templates', { token });
    await page.getByRole('heading', { level: 1, name: en('templates.title') }).waitFor();
    const cards = page.getByTestId('template-card');
    await cards.first().waitFor();
    // a card is named by all it shows: its title, description and action
    const names = await cards.evaluateAll((els) => els.map((el) => el.textContent ?? ''));
    assert(names[0].startsWith('Daily Brief') && names[0].endsWith(en('templates.use_template')), `system templates first: ${names.join(' | ')}`);
    assert(names.some((name) => name.startsWith('Review <b>week</b>')), 'own template listed');
    assert((await page.locator('[data-appearance="sun"]').count()) === 1, 'the daily brief has the sun');
    await page.getByRole('link', { name: /^Review <b>week<\/b>/ }).click();
    await page.waitForURL(`${origin}/templates/${id}?returnTo=%2Ftemplates`);
    await page.getByRole('heading', { level: 1, name: 'Review <b>week</b>' }).waitFor();
    await page.getByText('2 sections').waitFor();
    await page.getByRole('button', { name: en('templates.use_this') }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/notes/'));
    const returnTo = new URL(page.url()).searchParams.get('returnTo');
    assert(returnTo === `/templates/${id}?returnTo=%2Ftemplates`, `note page returns to the template: ${returnTo}`);
    const heading = page.locator('[data-testid="note-editor"] .ProseMirror h2').first();
    await heading.waitFor();
    assert((await heading.textContent()) === 'Wins <b>bold</b>', `heading text: ${await heading.textContent()}`);
    assert((await page.locator('[data-testid="note-editor"] .ProseMirror b, [data-testid="note-editor"] .ProseMirror img').count()) === 0, 'no markup made');
    const noteId = new URL(page.url()).pathname.split('/')[2];
    const stored = await call(API, 'GET', `/notes/${noteId}`, { token });
    assert(stored.json.title === 'Review <b>week</b>', `note title: ${stored.json.title}`);
    assert(stored.json.body.includes('<h2>Wins &lt;b&gt;bold&lt;/b&gt;</h2>'), `note body: ${stored.json.body}`);
    await assertClean();
  });

  await check('templates: "Use this template", then Enter and Space again right after the answer while the note page loads, makes one note, which opens on top of the template page in the history', async () => {
    const fresh = await account();
    const id = await makeTemplate(fresh.token, { name: 'Once only', description: null, sections: [{ id: 'a', title: 'One', prompt: '' }] });
    await open('/templates', { token: fresh.token });
    await page.getByRole('link', { name: /^Once only/ }).click();
    await page.waitForURL(`${origin}/templates/${id}?returnTo=%2Ftemplates`);
    await page.getByRole('button', { name: en('templates.use_this') }).waitFor();
    const use = page.getByTestId('use-template');
    // the create is held, and then the note page's code loads slowly, as on a loaded machine
    let releaseCreate;
    const createGate = new Promise((resolve) => (releaseCreate = resolve));
    let releaseCode;
    const codeGate = new Promise((resolve) => (releaseCode = resolve));
    let creates = 0;
    let busy = false;
    // code asked for once the create was sent: the note page's, which loads after the answer
    let holdCode = false;
    await page.route('**/assets/**', async (route) => {
      if (holdCode) await codeGate;
      await route.continue().catch(() => undefined);
    });
    await page.route('**/api/v1/notes', async (route) => {
      if (route.request().method() !== 'POST') return route.fallback().catch(() => undefined);
      creates += 1;
      holdCode = true;
      await createGate;
      await route.continue().catch(() => undefined);
    });
    try {
      await use.focus();
      await page.keyboard.press('Enter');
      await eventually(() => creates === 1, 'the create is held');
      releaseCreate();
      // the answer has come and the address has moved; the template page still shows
      await page.waitForURL((url) => url.pathname.startsWith('/notes/'));
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      busy = await use.evaluate((el) => el === document.activeElement && el.getAttribute('aria-disabled') === 'true');
    } finally {
      releaseCreate();
      releaseCode();
      await page.unroute('**/api/v1/notes');
      await page.unroute('**/assets/**');
    }
    await page.locator('[data-testid="note-editor"] .ProseMirror').waitFor();
    const notes = (await call(API, 'GET', '/notes?limit=50', { token: fresh.token })).json.items;
    assert(notes.length === 1 && creates === 1, `one note: ${notes.length} stored, ${creates} sent`);
    assert(busy, 'the pressed button keeps the focus, busy, until the note page has come');
    await page.goBack();
    await page.waitForURL(`${origin}/templates/${id}?returnTo=%2Ftemplates`);
    await page.getByRole('heading', { level: 1, name: 'Once only' }).waitFor();
    await assertClean();
  });

  for (const locale of ['en', 'ja']) {
    await check(`templates in ${locale}: "Use this template" by Enter leaves the focus on the heading of the page it opens (a note, a draft decision); after a failure, on the button`, async () => {
      const fresh = await account();
      const id = await makeTemplate(fresh.token, { name: 'Focus lands', description: null, sections: [{ id: 'a', title: 'One', prompt: '' }] });
      const fail = (route) => route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'failed by the check' } } });
      await preferLocale(locale);
      try {
        for (const { template, made, opens, heading } of [
          { template: id, made: '**/api/v1/notes', opens: /^\/notes\/[^/]+$/, heading: 'Focus lands' },
          { template: 'decision-record', made: '**/api/v1/insights', opens: /^\/insights\/[^/]+$/, heading: msg(locale, 'templates.new_decision') },
        ]) {
          await open(`/templates/${template}?returnTo=%2Ftemplates`, { token: fresh.token, locale });
          const use = page.getByTestId('use-template');
          await use.waitFor();
          // the first press fails and keeps the focus; Enter again makes the item and opens it
          await keyboardSaveAfterFailure(page, {
            url: made,
            method: 'POST',
            fail,
            save: use,
            failure: page.getByTestId('template-banner').getByText(msg(locale, 'templates.use_failed')),
            label: '"Use this template"',
          });
          await page.waitForURL((url) => opens.test(url.pathname));
          await focusOnHeading(page, heading);
          // one more key on the heading makes nothing
          await page.keyboard.press('Enter');
          await page.keyboard.press('Space');
        }
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
      const notes = (await call(API, 'GET', '/notes?limit=50&note_type=standard', { token: fresh.token })).json.items;
      const insights = (await call(API, 'GET', '/insights?limit=50', { token: fresh.token })).json.insights;
      assert(notes.length === 1 && insights.length === 1, `one note and one decision: ${notes.length} and ${insights.length}`);
      await assertClean();
    });
  }

  await check('templates: the decision record opens a draft insight, not a note', async () => {
    await open('/templates/decision-record', { token });
    await page.getByText(en('templates.system_template')).waitFor();
    await page.getByRole('button', { name: en('templates.use_this') }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/insights/'));
    const docId = new URL(page.url()).pathname.split('/')[2];
    const insight = await call(API, 'GET', `/insights/${docId}`, { token });
    assert(insight.status === 200 && insight.json.status === 'draft', `insight: ${insight.text}`);
    assert(insight.json.title === en('templates.new_decision'), `insight title: ${insight.json.title}`);
    await assertClean();
  });

  await check('templates: copying a system template opens an editable copy; section undo; "Reset" clears the unsaved guard; save', async () => {
    await open('/templates/principle-note?returnTo=%2Flibrary', { token });
    await page.getByRole('button', { name: en('templates.make_copy') }).click();
    await page.getByRole('heading', { level: 1, name: 'Principle Note (Copy)' }).waitFor();
    const copyPath = pathOf();
    assert(/^\/templates\/[0-9a-f-]{36}\?returnTo=%2Flibrary$/.test(copyPath), `copy path: ${copyPath}`);
    await page.getByRole('button', { name: en('templates.edit') }).click();
    const titles = () => page.getByLabel(en('templates.section_title')).evaluateAll((els) => els.map((el) => el.value));
    const before = await titles();
    assert(before.length >= 2, `sections: ${before}`);

    // delete the second section and put it back in place: the undo bar lasts three seconds,
    // so Undo is clicked as soon as the bar names the section, and the titles are read after
    const undoBar = (name) => page.getByTestId('section-undo').filter({ hasText: en('templates.section_deleted', { name }) });
    await page.getByRole('button', { name: en('templates.delete_section', { name: before[1] }) }).click();
    await undoBar(before[1]).getByRole('button', { name: en('templates.undo') }).click();
    assert(JSON.stringify(await titles()) === JSON.stringify(before), `restored in place: ${await titles()}`);
    // a deleted section leaves the list; after three seconds the undo is gone
    await page.getByRole('button', { name: en('templates.delete_section', { name: before[0] }) }).click();
    await undoBar(before[0]).waitFor();
    assert((await titles()).length === before.length - 1, 'one section fewer');
    await page.getByTestId('section-undo').getByRole('button', { name: en('templates.undo') }).waitFor({ state: 'detached', timeout: 5000 });

    // edits make the page dirty: leaving asks; "Reset" restores the stored values and clears the guard
    await page.getByLabel(en('templates.field_name')).fill('Renamed');
    await page.getByRole('link', { name: en('templates.title') }).click();
    await page.getByRole('heading', { name: en('common.unsaved_changes_title') }).waitFor();
    await page.getByRole('button', { name: en('common.stay') }).click();
    await page.getByTestId('reset-template').click();
    assert((await page.getByLabel(en('templates.field_name')).inputValue()) === 'Principle Note (Copy)', 'name restored');
    assert(JSON.stringify(await titles()) === JSON.stringify(before), 'sections restored');
    await page.getByRole('link', { name: en('templates.title') }).click();
    await page.waitForURL(`${origin}/library`);
    assert((await page.getByRole('heading', { name: en('common.unsaved_changes_title') }).count()) === 0, 'no question after reset');

    // a blank name is refused in place; a real edit is saved
    await page.goto(`${origin}${copyPath}`);
    await page.getByRole('button', { name: en('templates.edit') }).click();
    await page.getByLabel(en('templates.field_name')).fill('  ');
    await page.getByTestId('save-template').click();
    await page.getByTestId('template-banner').getByText(en('templates.name_required')).waitFor();
    assert(await page.getByLabel(en('templates.field_name')).evaluate((el) => el === document.activeElement), 'name focused');
    await page.getByLabel(en('templates.field_name')).fill(' My principles ');
    await page.getByTestId('add-section').click();
    await page.getByRole('button', { name: en('templates.move_up', { name: en('templates.new_section') }) }).click();
    await page.getByTestId('save-template').click();
    await page.getByRole('heading', { level: 1, name: 'My principles' }).waitFor();
    const id = copyPath.split('/')[2].split('?')[0];
    const stored = await call(API, 'GET', `/templates/${id}`, { token });
    const names = stored.json.sections.map((s) => s.title);
    assert(stored.json.name === 'My principles', `stored name: ${stored.json.name}`);
    assert(names.length === before.length + 1 && names[names.length - 2] === en('templates.new_section'), `stored sections: ${names}`);
    await assertClean();
  });

  await check('templates: the edit form takes keys while a slowed save runs: with none typed it closes on what was stored; words typed then (keys, an input method) stay in the open form after the answer, and the next save stores them', async () => {
    const cdp = await page.context().newCDPSession(page);
    for (const typed of [null, { name: ' and summer', reading: 'こみち', prompt: '小道は？' }]) {
      const id = await makeTemplate(token, { name: 'Garden plan', description: null, sections: [{ id: 'a', title: 'Beds', prompt: 'Which beds?' }] });
      const save = await holdRoute(page, `**/api/v1/templates/${id}`, { method: 'PUT' });
      try {
        await open(`/templates/${id}`, { token });
        await page.getByRole('button', { name: en('templates.edit') }).click();
        const name = page.getByLabel(en('templates.field_name'));
        const prompt = page.getByLabel(en('templates.section_instructions'));
        await name.fill('Garden plan for spring');
        await name.press('Enter');
        await eventually(() => save.held() > 0, 'the save is held');
        assert(await page.getByTestId('add-section').isDisabled(), 'no section is added during the save');
        if (typed) {
          // keys pressed while the save runs land in the fields
          await name.pressSequentially(typed.name);
          await prompt.click();
          await prompt.press('End');
          await cdp.send('Input.imeSetComposition', { text: typed.reading, selectionStart: typed.reading.length, selectionEnd: typed.reading.length });
          await cdp.send('Input.insertText', { text: typed.prompt });
          assert((await name.inputValue()) === `Garden plan for spring${typed.name}`, `name during the save: ${await name.inputValue()}`);
          assert((await prompt.inputValue()) === `Which beds?${typed.prompt}`, `section during the save: ${await prompt.inputValue()}`);
        }
        save.release();
        await eventually(async () => (await call(API, 'GET', `/templates/${id}`, { token })).json.name === 'Garden plan for spring', 'the first save is stored');
        if (!typed) {
          await page.getByRole('heading', { level: 1, name: 'Garden plan for spring' }).waitFor();
          // the page holds nothing unsaved: leaving asks nothing
          await page.getByRole('link', { name: en('templates.title') }).click();
          await page.waitForURL(`${origin}/templates`);
          continue;
        }
        // the answer leaves the words typed meanwhile in the open form, which saves them next
        await page.getByTestId('save-template').and(page.locator(':enabled')).waitFor();
        assert((await name.inputValue()) === `Garden plan for spring${typed.name}`, `name after the answer: ${await name.inputValue()}`);
        assert((await prompt.inputValue()) === `Which beds?${typed.prompt}`, `section after the answer: ${await prompt.inputValue()}`);
        await save.stop();
        await page.getByTestId('save-template').click();
        await page.getByRole('heading', { level: 1, name: `Garden plan for spring${typed.name}` }).waitFor();
        const stored = (await call(API, 'GET', `/templates/${id}`, { token })).json;
        assert(stored.name === `Garden plan for spring${typed.name}` && stored.sections[0].prompt === `Which beds?${typed.prompt}`, `stored: ${JSON.stringify(stored)}`);
        await page.getByRole('link', { name: en('templates.title') }).click();
        await page.waitForURL(`${origin}/templates`);
      } finally {
        await save.stop();
      }
    }
    await assertClean();
  });

  await check('templates: a template stored elsewhere: opened again, the page and its form show it; with the form open it takes it as the window comes back, and over words typed it keeps them, says so, and "Save my version" stores them (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    const storeElsewhere = async (id, name) => {
      const current = (await call(API, 'GET', `/templates/${id}`, { token })).json;
      const put = await call(API, 'PUT', `/templates/${id}`, { token, body: { name, description: current.description, sections: current.sections, default_prompt: current.default_prompt } });
      assert(put.status === 200, `the other window's save: ${put.status} ${put.text}`);
    };
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const first = locale === 'ja' ? '週ごとの庭の振り返り' : 'Weekly garden review';
        const id = await makeTemplate(token, { name: first, description: null, sections: [{ id: 'a', title: 'Beds', prompt: 'Which beds?' }] });
        await open('/templates', { token, locale });
        await page.locator(`a[href^="/templates/${id}"]`).first().click();
        await page.getByRole('heading', { level: 1, name: first }).waitFor();
        await page.getByRole('link', { name: msg(locale, 'templates.title') }).first().click();
        await page.waitForURL((url) => url.pathname === '/templates');
        // the gallery is shown (the template's page has gone)
        await page.getByRole('heading', { level: 1, name: msg(locale, 'templates.title') }).waitFor();
        await page.getByRole('heading', { level: 1, name: first }).waitFor({ state: 'detached' });
        // another window renames it; opened again within the minute the page keeps its copy
        const second = `${first} 2`;
        await storeElsewhere(id, second);
        // the gallery's card (its list as the gallery last read it)
        await page.locator(`a[href^="/templates/${id}"]`).first().click();
        await page.getByRole('heading', { level: 1, name: second }).waitFor();
        await page.getByRole('button', { name: msg(locale, 'templates.edit') }).click();
        const name = page.getByLabel(msg(locale, 'templates.field_name'));
        assert((await name.inputValue()) === second, `${locale}: the form starts from the stored template: ${await name.inputValue()}`);

        // the form open with nothing typed: it takes the next one as the window comes back
        const third = `${first} 3`;
        await awayAndBack(page, () => storeElsewhere(id, third));
        await eventually(async () => (await name.inputValue()) === third, `${locale}: the open form takes the stored template`);
        assert((await page.getByTestId('stored-change').count()) === 0, `${locale}: nothing to say`);

        // words typed in it: they stay, the form says so, and the person's say stores them
        const prompt = page.getByLabel(msg(locale, 'templates.section_instructions'));
        await prompt.click();
        await prompt.press('End');
        await cdp.send('Input.imeSetComposition', { text: 'みち', selectionStart: 2, selectionEnd: 2 });
        await cdp.send('Input.insertText', { text: '道は？' });
        await awayAndBack(page, () => storeElsewhere(id, `${first} 4`));
        const notice = page.getByTestId('stored-change');
        await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
        assert((await name.inputValue()) === third && (await prompt.inputValue()) === 'Which beds?道は？', `${locale}: the words stay`);
        await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        await notice.getByTestId('stored-other').getByText(`${first} 4`).waitFor();
        await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await page.getByRole('heading', { level: 1, name: third }).waitFor();
        const stored = (await call(API, 'GET', `/templates/${id}`, { token })).json;
        assert(stored.name === third && stored.sections[0].prompt === 'Which beds?道は？', `${locale}: stored: ${JSON.stringify(stored)}`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('templates: a save started from the keyboard keeps the focus on "Save changes" while it runs and after it fails; Enter then saves again', async () => {
    const id = await makeTemplate(token, { name: 'Orchard plan', description: null, sections: [{ id: 'a', title: 'Trees', prompt: 'Which trees?' }] });
    await open(`/templates/${id}`, { token });
    await page.getByRole('button', { name: en('templates.edit') }).click();
    await page.getByLabel(en('templates.field_name')).fill('Orchard plan for autumn');
    await keyboardSaveAfterFailure(page, {
      url: `**/api/v1/templates/${id}`,
      fail: (route) => route.abort('failed'),
      save: page.getByTestId('save-template'),
      failure: page.getByTestId('template-banner').getByText(en('templates.save_failed')),
      label: '"Save changes"',
    });
    await page.getByRole('heading', { level: 1, name: 'Orchard plan for autumn' }).waitFor();
    const stored = (await call(API, 'GET', `/templates/${id}`, { token })).json;
    assert(stored.name === 'Orchard plan for autumn', `stored: ${JSON.stringify(stored)}`);
    await assertClean();
  });

  await check('templates: the preview lists sections and prompts; an unknown template says so', async () => {
    await open('/templates/daily-brief/preview?returnTo=%2Flibrary', { token });
    await page.getByRole('heading', { level: 1, name: en('templates.preview_heading', { name: 'Daily Brief' }) }).waitFor();
    const crumbs = page.getByRole('navigation', { name: en('common.breadcrumb') }).getByRole('link');
    assert((await crumbs.nth(0).getAttribute('href')) === '/library', 'back target');
    assert((await crumbs.nth(1).getAttribute('href')) === '/templates/daily-brief?returnTo=%2Flibrary', 'template link');
    await page.getByText(en('templates.prompt')).first().waitFor();
    await open('/templates/no-such-template/preview', { token });
    await page.getByRole('heading', { name: en('templates.not_found') }).waitFor();
    await page.getByRole('link', { name: en('templates.back_to_templates') }).waitFor();
    await assertClean();
  });

  // ---------------------------------------------------------------- knowledge health

  const upload = uploader(API);
  const draftInsight = async (who, title) => {
    const made = await call(API, 'POST', '/insights', { token: who, body: { title, body: 'Still a draft.', status: 'draft' } });
    assert(made.status === 201 || made.status === 200, `insight ${made.status}: ${made.text}`);
    return made.json.doc_id;
  };
  const card = (label) => page.getByTestId('health-summary').getByRole('button', { name: new RegExp(`^${label}`) });
  const issueRows = () => page.getByTestId('health-issue');
  const chooseFilter = async (label, option) => {
    await page.getByRole('combobox', { name: label }).click();
    await page.getByRole('option', { name: option, exact: true }).click();
  };

  await check('health: summary cards, filters, paging and dismissal against the real issue list', async () => {
    const owner = await account();
    for (let i = 0; i < 25; i += 1) await draftInsight(owner.token, `Draft ${String(i).padStart(2, '0')}`);
    await upload(owner.token, 'empty.txt', ' ', 'text/plain');
    await open('/health?returnTo=%2Flibrary%3Ftab%3Dinsights', { token: owner.token });
    await page.getByRole('heading', { level: 1, name: en('health.title') }).waitFor();
    const crumb = page.getByRole('navigation', { name: en('common.breadcrumb') }).getByRole('link', { name: en('health.breadcrumb_library') });
    assert((await crumb.getAttribute('href')) === '/library?tab=insights', 'breadcrumb back to the library');
    await eventually(async () => (await card(en('health.card_drift')).textContent()).includes('25'), 'drift count');
    // the graph quality card shows the vault's score; a vault without assistant replies
    // scores 0 on question-first replies
    await page.getByTestId('graph-quality').getByText(/^\d+\/100$/).waitFor();
    await page.getByTestId('coaching-alignment').getByText('0%', { exact: true }).waitFor();
    assert((await page.getByRole('link', { name: en('health.manage_graph') }).getAttribute('href')) === '/graph#refactor', 'manage graph');

    await card(en('health.card_drift')).click();
    await page.waitForURL((url) => url.search === '?returnTo=%2Flibrary%3Ftab%3Dinsights&issue_type=memory_drift&status=open');
    await eventually(async () => (await card(en('health.card_drift')).getAttribute('aria-pressed')) === 'true', 'drift pressed');
    await eventually(async () => (await issueRows().count()) === 20, 'first page of 20');
    await page.getByTestId('list-footer').getByText(en('library.page_of', { page: 1, totalPages: 2 })).waitFor();
    await page.getByRole('button', { name: en('library.go_to_page', { page: 2 }) }).click();
    await page.waitForURL((url) => url.searchParams.get('page') === '2');
    await eventually(async () => (await issueRows().count()) === 5, 'second page of 5');

    // dismissing an open issue: it leaves the open list and the summary
    const first = issueRows().first();
    const title = await first.locator('h3').textContent();
    await first.getByRole('button', { name: en('health.dismiss') }).click();
    await eventually(async () => (await issueRows().count()) === 4, 'dismissed issue leaves the open list');
    await eventually(async () => (await card(en('health.card_drift')).textContent()).includes('24'), 'summary refreshed');
    // the server leaves dismissed issues out of every list: filtering by "Dismissed" finds none
    await chooseFilter(en('health.filter_status'), en('health.status_dismissed'));
    await page.waitForURL((url) => url.searchParams.get('status') === 'dismissed' && !url.searchParams.has('page'));
    await page.getByText(en('health.empty_title')).waitFor();
    assert((await issueRows().filter({ hasText: title }).count()) === 0, 'the dismissed issue stays away');
    await page.getByRole('button', { name: en('health.clear_filters') }).click();
    await page.waitForURL(`${origin}/health?returnTo=%2Flibrary%3Ftab%3Dinsights`);
    await page.getByRole('combobox', { name: en('health.filter_type') }).getByText(en('health.all')).waitFor();
    await assertClean();
  });

  await check('health: queue mode with a failed and a processing source, retry and delete', async () => {
    const owner = await account({ openai: true });
    // the concept extraction waits on the fake provider, so the first file stays in processing
    // (several held replies, since retries take them too)
    try {
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 8, reply: { status: 503, json: { error: { message: 'busy' } }, delay_ms: 15000 } });
      const processing = await upload(owner.token, 'notes.txt', '# Roses\n\nThey need sun.', 'text/plain');
      const failed = await upload(owner.token, 'empty.txt', ' ', 'text/plain');
      await upload(owner.token, 'archive.bin', 'binary', 'application/octet-stream');
      await open('/health?issue_type=source_processing', { token: owner.token });
      await page.getByRole('heading', { level: 2, name: en('health.queue_title') }).waitFor();
      const rows = page.getByTestId('queue-source');
      await eventually(async () => (await rows.count()) === 2, 'two sources need care');
      assert((await card(en('health.card_sources')).getAttribute('aria-pressed')) === 'true', 'source card pressed');
      assert((await card(en('health.card_sources')).textContent()).includes('2'), 'source count');
      const failedRow = rows.filter({ hasText: 'empty.txt' });
      const processingRow = rows.filter({ hasText: 'notes.txt' });
      assert((await failedRow.getAttribute('data-state')) === 'attention', 'failed source needs attention');
      await failedRow.getByText(en('health.needs_attention')).waitFor();
      await failedRow.getByText(en('health.extraction_failed')).waitFor();
      assert((await processingRow.getAttribute('data-state')) === 'processing', 'the other is processing');
      assert((await processingRow.getByRole('button', { name: en('health.retry_label', { name: 'notes.txt' }) }).count()) === 0, 'no retry while processing');
      const link = failedRow.getByRole('link', { name: 'empty.txt' });
      assert((await link.getAttribute('href')) === `/sources/${failed}?returnTo=${encodeURIComponent('/health?issue_type=source_processing')}`, 'source link returns here');

      let reprocessed = 0;
      await page.route('**/api/v1/sources/*/reprocess', async (route) => {
        reprocessed += 1;
        await route.continue();
      });
      await failedRow.getByRole('button', { name: en('health.retry_label', { name: 'empty.txt' }) }).click();
      await eventually(() => reprocessed === 1, 'reprocess requested');
      await page.unroute('**/api/v1/sources/*/reprocess');

      await processingRow.getByRole('button', { name: en('health.delete_label', { name: 'notes.txt' }) }).click();
      const confirm = page.getByRole('alertdialog', { name: en('health.delete_title', { name: 'notes.txt' }) });
      await confirm.getByText(en('health.delete_text')).waitFor();
      await confirm.getByRole('button', { name: en('health.delete_source') }).click();
      await processingRow.waitFor({ state: 'detached' });
      assert((await call(API, 'GET', `/sources/${processing}`, { token: owner.token })).status === 404, 'deleted');

      await card(en('health.card_sources')).click();
      await page.waitForURL(`${origin}/health`);
      await page.getByTestId('health-issues').waitFor();
    } finally {
      // no held reply outlives the check, also when it fails
      await control('POST', '/reset', {});
    }
    await assertClean();
  }, { needsFake: true });

  await check('figures: the health queue with 500 sources (long tasks while rendering)', async () => {
    const owner = await account();
    const synthetic = Array.from({ length: 620 }, (_, i) => ({
      doc_id: `s${i}`,
      source_type: i % 3 === 0 ? 'web' : 'file',
      url: i % 3 === 0 ? `https://example.org/articles/${'long-path-segment-'.repeat(4)}${i}` : null,
      file_name: i % 3 === 0 ? null : `file-${i}.pdf`,
      mime_type: i % 3 === 0 ? null : 'application/pdf',
      file_size_bytes: 1000,
      title: `Source ${i}`,
      description: null,
      content_preview: 'x'.repeat(2000),
      extraction_status: i % 2 ? 'failed' : 'processing',
      extraction_error: i % 2 ? 'could not read' : null,
      language_code: 'en',
      pipeline: { state: i % 2 ? 'attention' : 'processing', stage: null, completed_steps: 0, total_steps: 2, eta_ms: null, steps: [] },
      project_id: null,
      created_at: '2026-01-01T00:00:00Z',
    }));
    await page.route(/\/api\/v1\/sources\?/, async (route) => {
      const url = new URL(route.request().url());
      const limit = Number(url.searchParams.get('limit') ?? 20);
      const offset = Number(url.searchParams.get('offset') ?? 0);
      await route.fulfill({ json: { items: synthetic.slice(offset, offset + Math.min(limit, 100)), total: synthetic.length } });
    });
    await open('/health', { token: owner.token });
    await page.getByTestId('health-summary').waitFor();
    await eventually(async () => (await card(en('health.card_sources')).textContent()).includes('500'), 'the first 500 sources counted', 20_000);
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((entry) => entry.duration))).observe({ type: 'longtask' });
    });
    const started = Date.now();
    await card(en('health.card_sources')).click();
    await page.getByTestId('queue-source').nth(499).waitFor({ state: 'attached', timeout: 20_000 });
    const ms = Date.now() - started;
    await sleep(200);
    const tasks = await page.evaluate(() => window.__longTasks);
    await page.getByTestId('queue-limit').getByText(en('health.showing_first', { limit: 500, total: 620 })).waitFor();
    await page.unroute(/\/api\/v1\/sources\?/);
    figures.push(`health queue, 500 sources: all rows in ${ms} ms, ${tasks.length} tasks over 50 ms${tasks.length ? ` (longest ${Math.max(...tasks).toFixed(0)} ms)` : ''}`);
  });

  // ---------------------------------------------------------------- screenshots

  for (const locale of LOCALES) {
    await check(`templates and health screenshots in ${locale}: gallery, template page, edit mode, preview, health issues and queue`, async () => {
      const shot = screenshotter(page, RESULTS, locale);
      const reader = await account();
      const own = await makeTemplate(reader.token, {
        name: msg(locale, 'templates.title'),
        description: msg(locale, 'templates.subtitle'),
        sections: [
          { id: 'a', title: msg(locale, 'templates.sections'), prompt: msg(locale, 'templates.section_instructions_placeholder') },
          { id: 'b', title: msg(locale, 'templates.new_section'), prompt: '' },
        ],
      });
      await preferLocale(locale);
      await open('/templates', { token: reader.token, locale });
      await page.getByTestId('template-card').nth(3).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('templates-gallery');
      await page.goto(`${origin}/templates/decision-record`);
      await page.getByRole('heading', { level: 1, name: 'Decision Record' }).waitFor();
      await shot('template-page');
      await page.goto(`${origin}/templates/${own}`);
      await page.getByRole('heading', { level: 1 }).waitFor();
      await page.getByTestId('edit-template').click();
      await page.getByTestId('template-edit').waitFor();
      await page.getByTestId('edit-section').nth(1).getByRole('button').nth(2).click();
      await page.getByTestId('section-undo').getByRole('button').waitFor();
      await shot('template-edit');
      await page.getByTestId('reset-template').click();
      await page.goto(`${origin}/templates/decision-record/preview`);
      await page.getByTestId('template-preview').waitFor();
      await shot('template-preview');

      for (let i = 0; i < 3; i += 1) await draftInsight(reader.token, `${msg(locale, 'templates.new_decision')} ${i + 1}`);
      await upload(reader.token, 'empty.txt', ' ', 'text/plain');
      await page.goto(`${origin}/health`);
      await page.getByTestId('health-issue').nth(2).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="skeleton"]').length === 0);
      await shot('health-issues');
      await page.goto(`${origin}/health?issue_type=source_processing`);
      await page.getByTestId('queue-source').first().waitFor();
      await shot('health-queue');
      await page.unroute('**/api/v1/auth/me');
      await assertClean();
    });
  }

  return figures;
}
