// Browser tests of the template pages and the knowledge health page against the
// real backend, with their performance figures. Run by e2e.mjs, which hands over
// its helpers.
import { join } from 'node:path';

/** Polls `probe` until it answers something truthy; fails after `ms`. */
async function eventually(probe, message, ms = 10_000, every = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`${message} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

export async function templatesHealthChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, preferLocale, pathOf, origin } = ctx;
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
    const names = await cards.evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
    assert(names[0] === en('templates.use_template_label', { name: 'Daily Brief' }), `system templates first: ${names.join(' | ')}`);
    assert(names.includes(en('templates.use_template_label', { name: 'Review <b>week</b>' })), 'own template listed');
    assert((await page.locator('[data-appearance="sun"]').count()) === 1, 'the daily brief has the sun');
    await page.getByRole('link', { name: en('templates.use_template_label', { name: 'Review <b>week</b>' }) }).click();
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

    // delete the second section and put it back in place
    await page.getByRole('button', { name: en('templates.delete_section', { name: before[1] }) }).click();
    await page.getByText(en('templates.section_deleted', { name: before[1] })).waitFor();
    assert((await titles()).length === before.length - 1, 'one section fewer');
    await page.getByTestId('section-undo').getByRole('button', { name: en('templates.undo') }).click();
    assert(JSON.stringify(await titles()) === JSON.stringify(before), `restored in place: ${await titles()}`);
    // after three seconds the undo is gone
    await page.getByRole('button', { name: en('templates.delete_section', { name: before[0] }) }).click();
    await page.getByTestId('section-undo').waitFor();
    await page.getByTestId('section-undo').waitFor({ state: 'detached', timeout: 5000 });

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

  // ---------------------------------------------------------------- screenshots

  for (const locale of LOCALES) {
    await check(`templates and health screenshots in ${locale}: gallery, template page, edit mode, preview`, async () => {
      const shot = (name) => page.screenshot({ path: join(RESULTS, `${name}-${locale}.png`), fullPage: true });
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
      await page.getByTestId('section-undo').waitFor();
      await shot('template-edit');
      await page.getByTestId('reset-template').click();
      await page.goto(`${origin}/templates/decision-record/preview`);
      await page.getByTestId('template-preview').waitFor();
      await shot('template-preview');
      await page.unroute('**/api/v1/auth/me');
      await assertClean();
    });
  }

  return figures;
}
