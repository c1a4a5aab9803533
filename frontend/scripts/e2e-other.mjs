// Browser tests of the project pages, the capture start page, the search page and
// the insight page against the real backend, with the figures of their performance
// checks. Run by e2e.mjs, which hands over its helpers.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { awayAndBack, axeViolations, eventually, focusOnHeading, holdRoute, keyboardSaveAfterFailure, screenshotter, uploader, watchQuestions } from './e2e-support.mjs';

export async function otherChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, control, vaultHome } = ctx;
  const figures = [];
  const shots = [];

  const post = async (token, path, body, expected = 201) => {
    const answer = await call(API, 'POST', path, { token, body });
    assert(answer.status === expected, `POST ${path} answered ${answer.status}: ${answer.text}`);
    return answer.json;
  };
  const project = (token, body) => post(token, '/projects', body);
  const note = (token, body) => post(token, '/notes', { body: '', ...body });
  const projectCard = (name) => page.locator('[data-testid="project-card"]').filter({ has: page.getByRole('link', { name, exact: true }) });
  const scopeOf = () => page.evaluate(() => JSON.parse(localStorage.getItem('lumeth-scope') ?? 'null'));

  // ---------------------------------------------------------------- projects

  const SAVE_ROUNDS = Number(process.env.E2E_PROJECT_SAVE_ROUNDS ?? 3);
  const SAVE_HELD_MS = 500;

  await check('projects: create, edit, archive, unarchive and delete through the list page', async () => {
    const user = await account();
    await open('/projects', { token: user.token });
    await page.getByRole('heading', { level: 2, name: en('projects.no_projects_yet') }).waitFor();
    const skipped = await axeViolations(page, ['heading-order']);
    assert(skipped.length === 0, `the empty list's heading comes right under the page's title: ${JSON.stringify(skipped)}`);
    await page.getByRole('button', { name: en('projects.new_project') }).first().click();
    const name = page.getByLabel(en('projects.name_label'));
    assert(await name.evaluate((el) => el === document.activeElement), 'the name field has the focus');
    // a blank name is refused
    await page.getByTestId('project-submit').click();
    await page.getByText(en('projects.name_required')).waitFor();
    await name.fill('  Garden  ');
    await page.getByLabel(en('projects.description_label')).fill('Plants and soil');
    await page.getByRole('button', { name: `${en('projects.color')} / ${en('projects.icon')}` }).click();
    await page.getByRole('button', { name: `${en('projects.color')} #22c55e` }).click();
    await page.getByRole('textbox', { name: new RegExp(`^${en('projects.icon')}`) }).fill('🌱');
    await page.getByTestId('project-submit').click();
    await projectCard('Garden').waitFor();
    await page.getByTestId('project-form').waitFor({ state: 'detached' });
    const stored = (await call(API, 'GET', '/projects', { token: user.token })).json.items;
    assert(stored.length === 1 && stored[0].name === 'Garden' && stored[0].color === '#22c55e' && stored[0].icon === '🌱', `stored: ${JSON.stringify(stored)}`);

    // edit: the appearance panel opens with the stored colour; an emptied description is cleared
    await page.getByRole('button', { name: `${en('projects.edit')}: Garden` }).click();
    await page.getByRole('button', { name: `${en('projects.color')} #22c55e`, pressed: true }).waitFor();
    await page.getByLabel(en('projects.name_label')).fill('Orchard');
    await page.getByLabel(en('projects.description_label')).fill('');
    await page.getByRole('button', { name: en('projects.save') }).click();
    await projectCard('Orchard').waitFor();
    const edited = (await call(API, 'GET', `/projects/${stored[0].project_id}`, { token: user.token })).json;
    assert(edited.name === 'Orchard' && !edited.description, `edited: ${JSON.stringify(edited)}`);

    // archive asks first; the only project archived opens the archived section. The focus the
    // card's button held rests on what stands in the card's place once the list has loaded again.
    const focusedHeading = (name) => page.getByRole('heading', { name, exact: true }).evaluate((el) => el === document.activeElement);
    await page.getByRole('button', { name: `${en('projects.archive')}: Orchard` }).click();
    await page.getByRole('alertdialog', { name: en('projects.archive_title', { name: 'Orchard' }) }).waitFor();
    await page.getByRole('alertdialog').getByRole('button', { name: en('projects.archive'), exact: true }).click();
    await page.getByRole('button', { name: en('projects.archived_toggle', { count: 1 }), expanded: true }).waitFor();
    await page.getByTestId('archived-projects').getByRole('link', { name: 'Orchard', exact: true }).waitFor();
    await page.getByRole('heading', { level: 2, name: en('projects.no_projects_yet') }).waitFor();
    await eventually(() => focusedHeading(en('projects.no_projects_yet')), 'after archiving the focus rests on the empty list\'s heading');

    await page.getByRole('button', { name: `${en('projects.unarchive')}: Orchard` }).click();
    await page.getByTestId('active-projects').getByRole('link', { name: 'Orchard', exact: true }).waitFor();
    await eventually(() => focusedHeading(en('projects.title')), 'after unarchiving the only archived project the focus rests on the page\'s heading');

    await page.getByRole('button', { name: `${en('projects.delete')}: Orchard` }).click();
    await page.getByRole('alertdialog', { name: en('projects.delete_title', { name: 'Orchard' }) }).getByRole('button', { name: en('projects.delete') }).click();
    await page.getByRole('heading', { level: 2, name: en('projects.no_projects_yet') }).waitFor();
    await eventually(() => focusedHeading(en('projects.no_projects_yet')), 'after deleting the focus rests on the empty list\'s heading');
    const left = (await call(API, 'GET', '/projects?include_archived=true', { token: user.token })).json.items;
    assert(left.length === 0, `deleted: ${JSON.stringify(left)}`);
    await assertClean();
  });

  await check('projects: a form takes keys while it is sent (new and edit; keys and an input method): with none typed it closes on what was stored; words typed then stay in the open form, and its next press saves them into the same project', async () => {
    const user = await account();
    const cdp = await page.context().newCDPSession(page);
    for (const form of ['new', 'edit']) {
      for (const typed of [false, true]) {
        const start = form === 'edit' ? await project(user.token, { name: `Edit ${typed ? 'typed' : 'plain'}` }) : null;
        const url = form === 'edit' ? `**/api/v1/projects/${start.project_id}` : '**/api/v1/projects';
        const hold = await holdRoute(page, url, { method: form === 'edit' ? 'PUT' : 'POST' });
        try {
          await open('/projects', { token: user.token });
          if (form === 'edit') await page.getByRole('button', { name: `${en('projects.edit')}: ${start.name}` }).click();
          else await page.getByRole('button', { name: en('projects.new_project') }).first().click();
          const name = page.getByLabel(en('projects.name_label'));
          const description = page.getByLabel(en('projects.description_label'));
          const first = `${form} ${typed ? 'typed' : 'plain'} garden`;
          await name.fill(first);
          await name.press('Enter');
          await eventually(() => hold.held() > 0, 'the form is sent');
          if (typed) {
            await name.pressSequentially(' and more');
            await description.click();
            await cdp.send('Input.imeSetComposition', { text: 'ばら', selectionStart: 2, selectionEnd: 2 });
            await cdp.send('Input.insertText', { text: '薔薇' });
            assert((await name.inputValue()) === `${first} and more` && (await description.inputValue()) === '薔薇', `${form}: the fields take keys while the form is sent`);
          }
          hold.release();
          await projectCard(first).or(page.getByTestId('project-form').getByRole('button', { name: en('projects.save') }).and(page.locator(':enabled'))).first().waitFor();
          const items = async () => (await call(API, 'GET', '/projects', { token: user.token })).json.items;
          await eventually(async () => (await items()).some((item) => item.name === first), `${form}: the first press is stored`);
          if (!typed) {
            await projectCard(first).waitFor();
            await page.getByTestId('project-form').waitFor({ state: 'detached' });
            continue;
          }
          await page.getByTestId('project-form').getByRole('button', { name: en('projects.save') }).and(page.locator(':enabled')).waitFor();
          assert((await name.inputValue()) === `${first} and more` && (await description.inputValue()) === '薔薇', `${form}: the words typed meanwhile stay after the answer`);
          await hold.stop();
          await page.getByTestId('project-form').getByRole('button', { name: en('projects.save') }).click();
          await projectCard(`${first} and more`).waitFor();
          await page.getByTestId('project-form').waitFor({ state: 'detached' });
          const stored = (await items()).filter((item) => item.name.startsWith(first));
          assert(stored.length === 1 && stored[0].name === `${first} and more` && stored[0].description === '薔薇', `${form}: one project holds every word: ${JSON.stringify(stored)}`);
        } finally {
          await hold.stop();
        }
      }
    }
    await assertClean();
  });

  await check('projects: a project stored elsewhere: opened again, its card and edit form show it; an open edit form takes it as the window comes back, and over words typed it keeps them, says so, and "Save my version" stores them (English and Japanese)', async () => {
    const user = await account();
    const cdp = await page.context().newCDPSession(page);
    const rename = async (id, name) => {
      const put = await call(API, 'PUT', `/projects/${id}`, { token: user.token, body: { name } });
      assert(put.status === 200, `the other window's save: ${put.status} ${put.text}`);
    };
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const first = locale === 'ja' ? '庭づくりの長期計画' : 'Garden plan';
        const made = await project(user.token, { name: first });
        await open('/projects', { token: user.token, locale });
        await projectCard(first).getByRole('link', { name: first, exact: true }).click();
        await page.getByRole('heading', { level: 1, name: first }).waitFor();
        await rename(made.project_id, `${first} 2`);
        await page.getByRole('navigation', { name: msg(locale, 'common.breadcrumb') }).getByRole('link', { name: msg(locale, 'projects.title') }).click();
        // the list is shown (the project's page has gone)
        await page.getByRole('heading', { level: 1, name: first }).waitFor({ state: 'detached' });
        await page.getByRole('button', { name: `${msg(locale, 'projects.edit')}: ${first} 2` }).click();
        const name = page.getByLabel(msg(locale, 'projects.name_label'));
        assert((await name.inputValue()) === `${first} 2`, `${locale}: the form starts from the stored project`);
        await awayAndBack(page, () => rename(made.project_id, `${first} 3`));
        await eventually(async () => (await name.inputValue()) === `${first} 3`, `${locale}: the open form takes the stored project`);
        const description = page.getByLabel(msg(locale, 'projects.description_label'));
        await description.click();
        await cdp.send('Input.imeSetComposition', { text: 'ばら', selectionStart: 2, selectionEnd: 2 });
        await cdp.send('Input.insertText', { text: '薔薇' });
        await awayAndBack(page, () => rename(made.project_id, `${first} 4`));
        const notice = page.getByTestId('stored-change');
        await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
        assert((await name.inputValue()) === `${first} 3` && (await description.inputValue()) === '薔薇', `${locale}: the words stay`);
        await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        await notice.getByTestId('stored-other').getByText(`${first} 4`).waitFor();
        await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await projectCard(`${first} 3`).waitFor();
        const stored = (await call(API, 'GET', `/projects/${made.project_id}`, { token: user.token })).json;
        assert(stored.name === `${first} 3` && stored.description === '薔薇', `${locale}: stored: ${JSON.stringify(stored)}`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('projects: a save started from the keyboard keeps the focus on Save while it runs and after it fails; Enter then saves again', async () => {
    const user = await account();
    const made = await project(user.token, { name: 'Garden' });
    await open('/projects', { token: user.token });
    await page.getByRole('button', { name: `${en('projects.edit')}: Garden` }).click();
    await page.getByLabel(en('projects.description_label')).fill('Soil and seeds');
    await keyboardSaveAfterFailure(page, {
      url: `**/api/v1/projects/${made.project_id}`,
      fail: (route) => route.fulfill({ status: 500, json: { detail: 'held and failed by the check' } }),
      save: page.getByTestId('project-submit'),
      failure: page.getByText(en('projects.save_failed')),
      label: 'Save',
    });
    await page.getByTestId('project-form').waitFor({ state: 'detached' });
    const stored = (await call(API, 'GET', `/projects/${made.project_id}`, { token: user.token })).json;
    assert(stored.description === 'Soil and seeds', `stored: ${JSON.stringify(stored)}`);
    await assertClean();
  });

  await check('projects: a sidebar link pressed while a new or edited project is saved moves once it is stored, with no question at any moment; with the save failing it asks', async () => {
    const user = await account();
    const garden = await project(user.token, { name: 'Garden' });
    const library = page.getByTestId('sidebar').getByRole('link', { name: en('nav.library') });
    const question = page.getByTestId('unsaved-changes');
    const form = page.getByTestId('project-form');
    /** Opens the form, types a name, presses Enter with the save held and clicks Library; answers the route's release. */
    const saveAndLeave = async ({ opener, url, method, typed, outcome }) => {
      await open('/projects', { token: user.token });
      await page.getByRole('button', { name: opener }).first().click();
      const name = form.getByLabel(en('projects.name_label'));
      await eventually(() => name.evaluate((el) => el === document.activeElement), 'the name field takes the focus');
      await page.keyboard.press('End');
      await page.keyboard.type(typed);
      const answer = (route) =>
        outcome === 'fails' ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'held and failed by the check' } } }) : route.continue();
      const save = await holdRoute(page, url, { method, answer });
      try {
        const askedSince = await watchQuestions(page);
        await page.keyboard.press('Enter');
        await eventually(() => save.held() === 1, 'the save is held');
        await library.click();
        // the person waits a moment while the save is on its way
        await sleep(SAVE_HELD_MS);
        assert(!(await askedSince()), `${opener}: no question while the save runs`);
        save.release();
        if (outcome === 'fails') {
          await question.waitFor();
          await question.getByRole('button', { name: en('common.stay') }).click();
          await question.waitFor({ state: 'detached' });
          assert(pathOf() === '/projects', `${opener}: "Stay" keeps the page, not ${pathOf()}`);
        } else {
          await Promise.race([page.waitForURL((address) => address.pathname === '/library'), question.waitFor()]);
          assert(!(await askedSince()), `${opener}: no question once the project is stored`);
          await page.waitForURL((address) => address.pathname === '/library');
        }
        assert(save.held() === 1, `${opener}: one save sent, not ${save.held()}`);
      } finally {
        await save.stop();
      }
    };

    // the question came now and then, as the form closed in the same moment as the save ended:
    // a few rounds of each
    const names = ['Garden'];
    for (let round = 1; round <= SAVE_ROUNDS; round += 1) {
      await saveAndLeave({ opener: en('projects.new_project'), url: '**/api/v1/projects', method: 'POST', typed: `Orchard ${round}` });
      await saveAndLeave({ opener: `${en('projects.edit')}: ${names.at(-1)}`, url: `**/api/v1/projects/${garden.project_id}`, method: 'PUT', typed: ` ${round}` });
      names.push(`${names.at(-1)} ${round}`);
    }
    const stored = (await call(API, 'GET', '/projects', { token: user.token })).json.items.map((item) => item.name).sort();
    const expected = [names.at(-1), ...Array.from({ length: SAVE_ROUNDS }, (_, index) => `Orchard ${index + 1}`)].sort();
    assert(JSON.stringify(stored) === JSON.stringify(expected), `stored once each: ${JSON.stringify(stored)}`);

    await saveAndLeave({ opener: `${en('projects.edit')}: ${names.at(-1)}`, url: `**/api/v1/projects/${garden.project_id}`, method: 'PUT', typed: ' Path', outcome: 'fails' });
    assert((await form.getByLabel(en('projects.name_label')).inputValue()) === `${names.at(-1)} Path`, 'the failed form keeps its words');
    await assertClean();
  });

  await check('projects: "Stay" on the question after a failed save (new and edit form; by a sidebar link and by Back) gives the focus back to the field last typed in, and one more key lands there, in English and Japanese', async () => {
    const user = await account();
    await project(user.token, { name: 'Garden' });
    const form = page.getByTestId('project-form');
    const question = page.getByTestId('unsaved-changes');
    const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
    const refuse = (method) => (route) =>
      route.request().method() === method
        ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'refused by the check' } } })
        : route.fallback();
    try {
      for (const locale of ['en', 'ja']) {
        const t = (path, values) => msg(locale, path, values);
        await preferLocale(locale);
        const forms = [
          { opener: t('projects.new_project'), url: '**/api/v1/projects', method: 'POST', failure: t('projects.create_failed') },
          { opener: `${t('projects.edit')}: Garden`, url: '**/api/v1/projects/*', method: 'PUT', failure: t('projects.save_failed') },
        ];
        // `last` is the field typed in last; both get words
        const rounds = forms.flatMap((f) => [
          { ...f, how: 'a sidebar link', last: 'description' },
          { ...f, how: 'Back', last: 'name' },
        ]);
        for (const { opener, url, method, failure, how, last } of rounds) {
          const label = `${locale}, ${opener}, by ${how}`;
          // from the library, so that Back leads there
          await open('/library', { token: user.token, locale });
          await page.locator('#desktop-sidebar-nav').getByRole('link', { name: t('projects.title') }).click();
          await page.getByRole('heading', { level: 1, name: t('projects.title') }).waitFor();
          await page.getByRole('button', { name: opener }).first().click();
          const name = form.getByLabel(t('projects.name_label'));
          const description = form.getByLabel(t('projects.description_label'));
          await eventually(() => focused(name), `${label}: the name field takes the focus`);
          const words = locale === 'ja' ? ['果樹園', '土と種'] : [' Orchard', 'Soil and seeds'];
          await page.keyboard.press('End');
          if (last === 'description') {
            await page.keyboard.type(words[0]);
            await page.keyboard.press('Tab');
            await page.keyboard.type(words[1]);
          } else {
            await page.keyboard.press('Tab');
            await page.keyboard.type(words[1]);
            await page.keyboard.press('Shift+Tab');
            await page.keyboard.press('End');
            await page.keyboard.type(words[0]);
          }
          const field = last === 'name' ? name : description;
          const handler = refuse(method);
          await page.route(url, handler);
          try {
            // saved from the keyboard: Enter on Save, which keeps the focus after the failure
            const save = form.getByTestId('project-submit');
            await save.focus();
            await page.keyboard.press('Enter');
            await page.getByText(failure).waitFor();
            await eventually(async () => !(await save.isDisabled()), `${label}: Save is enabled again`);
            const typed = await field.inputValue();
            if (how === 'Back') await page.goBack();
            else await page.getByTestId('sidebar').getByRole('link', { name: t('nav.library') }).click();
            await question.waitFor();
            const stay = question.getByRole('button', { name: t('common.stay') });
            await eventually(() => focused(stay), `${label}: "Stay" takes the focus as the question opens`);
            await page.keyboard.press('Enter');
            await question.waitFor({ state: 'detached' });
            assert(pathOf() === '/projects', `${label}: "Stay" keeps the page, not ${pathOf()}`);
            await eventually(
              () => focused(field),
              `${label}: "Stay" gives the focus back to the ${last} field, not ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`,
            );
            await page.keyboard.type('!');
            const now = await field.inputValue();
            assert(now === `${typed}!`, `${label}: one more key lands in the ${last} field: ${JSON.stringify(now)}`);
          } finally {
            await page.unroute(url, handler);
          }
        }
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    const stored = (await call(API, 'GET', '/projects', { token: user.token })).json.items.map((item) => item.name);
    assert(JSON.stringify(stored) === JSON.stringify(['Garden']), `nothing was stored: ${JSON.stringify(stored)}`);
    await assertClean();
  });

  await check('projects: ?new=1 opens the form and leaves /projects; a vault with only archived projects opens that section', async () => {
    const user = await account();
    const made = await project(user.token, { name: 'Shelved' });
    await post(user.token, `/projects/${made.project_id}/archive`, undefined, 200);
    await open('/projects?new=1', { token: user.token });
    await page.getByTestId('project-form').waitFor();
    await page.waitForURL((url) => url.pathname === '/projects' && url.search === '');
    await page.getByRole('button', { name: en('projects.archived_toggle', { count: 1 }), expanded: true }).waitFor();
    await page.getByTestId('archived-projects').getByRole('link', { name: 'Shelved', exact: true }).waitFor();
    await assertClean();
  });

  await check('projects: "Leave" on "New project" keeps the page and its edit form, and the guard stays armed: the next move away asks again', async () => {
    const user = await account();
    await project(user.token, { name: 'Garden', description: 'Plants' });
    await open('/projects', { token: user.token });
    await page.getByRole('button', { name: `${en('projects.edit')}: Garden` }).click();
    const description = page.getByTestId('active-projects').getByLabel(en('projects.description_label'));
    await description.fill('Plants and soil');
    const question = page.getByTestId('unsaved-changes');
    // a link of the person's to the page's own path asks, and "Leave" keeps the page
    await page.getByTestId('scope-switcher').first().click();
    await page.getByRole('link', { name: en('projects.new_project') }).click();
    await question.waitFor();
    await question.getByRole('button', { name: en('common.leave') }).click();
    // the page drops ?new=1 from its address by itself, without a second question
    await page.waitForURL((url) => url.pathname === '/projects' && url.search === '');
    await question.waitFor({ state: 'detached' });
    assert((await description.inputValue()) === 'Plants and soil', 'the edit form keeps its words');
    // the words are still unsaved: leaving the page asks again, and "Stay" keeps them
    await page.getByTestId('sidebar').getByRole('link', { name: en('nav.library') }).click();
    await question.waitFor();
    await question.getByRole('button', { name: en('common.stay') }).click();
    assert(pathOf() === '/projects', `still on the projects page, not ${pathOf()}`);
    assert((await description.inputValue()) === 'Plants and soil', 'the words stay after "Stay"');
    await assertClean();
  });

  await check('projects: a form closed from the keyboard (Cancel, Escape, a save, a creation) gives the focus back to the button that opened it; Escape asks first about typed words', async () => {
    const user = await account();
    await project(user.token, { name: 'Garden' });
    await open('/projects', { token: user.token });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? document.activeElement?.tagName);
    const form = page.getByTestId('project-form');
    const name = form.getByLabel(en('projects.name_label'));

    const edit = page.getByRole('button', { name: `${en('projects.edit')}: Garden` });
    await edit.focus();
    await page.keyboard.press('Enter');
    await eventually(() => name.evaluate((el) => el === document.activeElement), 'the name field takes the focus');
    await form.getByRole('button', { name: en('common.cancel') }).focus();
    await page.keyboard.press('Enter');
    await form.waitFor({ state: 'detached' });
    await eventually(async () => (await focused()) === `${en('projects.edit')}: Garden`, `Cancel leaves the focus on ${await focused()}`);

    // Escape closes an untouched form at once
    await page.keyboard.press('Enter');
    await eventually(() => name.evaluate((el) => el === document.activeElement), 'the name field takes the focus for Escape');
    await page.keyboard.press('Escape');
    await form.waitFor({ state: 'detached' });
    await eventually(async () => (await focused()) === `${en('projects.edit')}: Garden`, `Escape leaves the focus on ${await focused()}`);

    // with typed words it asks first: "Stay" keeps the form and the words, "Leave" closes it
    const question = page.getByTestId('unsaved-changes');
    const description = form.getByLabel(en('projects.description_label'));
    await page.keyboard.press('Enter');
    await eventually(() => name.evaluate((el) => el === document.activeElement), 'the name field takes the focus for typing');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Roses');
    await page.keyboard.press('Escape');
    await question.waitFor();
    await question.getByRole('button', { name: en('common.stay') }).click();
    await question.waitFor({ state: 'detached' });
    assert((await description.inputValue()) === 'Roses', 'the form keeps its words after "Stay"');
    await description.focus();
    await page.keyboard.press('Escape');
    await question.waitFor();
    await question.getByRole('button', { name: en('common.leave') }).click();
    await form.waitFor({ state: 'detached' });
    await eventually(async () => (await focused()) === `${en('projects.edit')}: Garden`, `"Leave" leaves the focus on ${await focused()}`);

    await page.keyboard.press('Enter');
    await eventually(() => name.evaluate((el) => el === document.activeElement), 'the name field takes the focus again');
    await page.keyboard.press('End');
    await page.keyboard.type(' Grove');
    await page.keyboard.press('Enter');
    await form.waitFor({ state: 'detached' });
    await eventually(async () => (await focused()) === `${en('projects.edit')}: Garden Grove`, `a save leaves the focus on ${await focused()}`);

    const opener = page.getByRole('button', { name: en('projects.new_project') }).first();
    await opener.focus();
    await page.keyboard.press('Enter');
    await eventually(() => name.evaluate((el) => el === document.activeElement), 'the new form takes the focus');
    await page.keyboard.type('Orchard');
    await page.keyboard.press('Enter');
    await form.waitFor({ state: 'detached' });
    await projectCard('Orchard').waitFor();
    await eventually(() => opener.evaluate((el) => el === document.activeElement), `a creation leaves the focus on ${await focused()}`);
    await assertClean();
  });

  await check('project page: counts, mark contrast, and "View" on Notes scopes the library to the project', async () => {
    const user = await account();
    const a = await project(user.token, { name: 'Alpha', color: '#3b82f6', icon: 'A' });
    const b = await project(user.token, { name: 'Beta', color: '#6366f1', icon: 'B' });
    await note(user.token, { title: 'Alpha note one', project_id: a.project_id });
    await note(user.token, { title: 'Alpha note two', project_id: a.project_id });
    await note(user.token, { title: 'Beta note', project_id: b.project_id });
    await note(user.token, { title: 'Loose note' });
    await open('/projects', { token: user.token });
    await page.getByRole('link', { name: 'Alpha', exact: true }).click();
    await page.waitForURL((url) => url.pathname === `/projects/${a.project_id}` && url.searchParams.get('returnTo') === '/projects');
    await page.getByRole('heading', { level: 1, name: 'Alpha' }).waitFor();
    await page.getByTestId('project-count-note_count').getByText('2', { exact: true }).waitFor();
    const markColor = await page.getByTestId('project-mark').evaluate((el) => getComputedStyle(el).color);
    assert(markColor === 'rgb(26, 26, 26)', `dark text on #3b82f6: ${markColor}`);
    await open(`/projects/${b.project_id}`, { token: user.token });
    await page.getByRole('heading', { level: 1, name: 'Beta' }).waitFor();
    const white = await page.getByTestId('project-mark').evaluate((el) => getComputedStyle(el).color);
    assert(white === 'rgb(255, 255, 255)', `white text on #6366f1: ${white}`);

    await open(`/projects/${a.project_id}`, { token: user.token });
    await page.getByRole('button', { name: `${en('projects.view')}: ${en('projects.count_notes')}` }).click();
    await page.waitForURL((url) => url.pathname === '/library' && url.searchParams.get('tab') === 'notes');
    const scope = await scopeOf();
    assert(scope?.scopeMode === 'project' && scope.projectId === a.project_id, `scope: ${JSON.stringify(scope)}`);
    // the project scope holds the project's notes and those of no project, never another project's
    const expected = JSON.stringify(['Alpha note one', 'Alpha note two', 'Loose note']);
    const titles = async () => JSON.stringify((await page.locator('[data-testid="note-card"] [data-testid="card-title"]').allTextContents()).sort());
    let seen = '';
    await eventually(async () => (seen = await titles()) === expected, 'library in the project scope').catch((error) => {
      throw new Error(`${error.message}: ${seen}`);
    });
    await assertClean();
  });

  // ---------------------------------------------------------------- capture start

  await check('capture start: the steps read without their prefixes and "Open capture" opens the capture sheet', async () => {
    const user = await account();
    await open('/inbox', { token: user.token });
    await page.getByRole('heading', { level: 2, name: en('inbox.quick_start') }).waitFor();
    const steps = await page.locator('ol li').allTextContents();
    assert(JSON.stringify(steps) === JSON.stringify(['Paste a URL or text, or upload a file', 'Save it', 'Review processing in Health']), `steps: ${steps}`);
    const health = await page.getByRole('link', { name: en('inbox.knowledge_health') }).getAttribute('href');
    assert(health === '/health?issue_type=source_processing&returnTo=%2Finbox', `health link: ${health}`);
    await page.getByRole('button', { name: en('inbox.open_capture') }).click();
    await page.getByTestId('capture-sheet').waitFor();
    await page.locator('#capture-text').fill('A thought from the capture start page');
    await page.getByRole('button', { name: en('inbox.save_note') }).click();
    await eventually(async () => {
      const notes = (await call(API, 'GET', '/notes', { token: user.token })).json;
      return (notes.items ?? notes.notes ?? []).some((n) => (n.title ?? '').startsWith('A thought from the capture'));
    }, 'the captured note is stored');
    await assertClean();
  });

  // A file is not the text: dropped while typing, it is stored while the field takes keys, and
  // the words stay with the caret once it is stored or refused, in the sheet and in first-value
  // mode (whose page opens only with an empty field). Closing then asks, and "Save note" stores
  // every word. Each round drops a file while typing, with the upload answered at once, held, or
  // held and refused; the Japanese rounds type the words during a held upload through an input
  // method whose composition is still open when the upload ends.
  /** Opens Capture as `mode` says: the sidebar's sheet on the library, or first-value mode from the sessions page. */
  const openCapture = async (mode, token, locale) => {
    if (mode === 'first-value') {
      await open('/sessions', { token, locale });
      await page.getByTestId('first-value').getByRole('button', { name: msg(locale, 'sessions.launcher_capture_action') }).click();
    } else {
      await open('/library', { token, locale });
      await page.getByTestId('capture-button').click();
    }
    await page.getByTestId('capture-sheet').waitFor();
  };
  const CAPTURE_WORDS = {
    en: { before: 'Compost thought 1 ', during: 'needs air', composing: null, after: ' and water' },
    ja: { before: '堆肥のメモ ', during: '空気と', composing: ['みず', '水'], after: 'が要る' },
  };
  for (const locale of ['en', 'ja']) {
    for (const mode of ['sheet', 'first-value']) {
      await check(`capture (${mode}, ${locale}): a file dropped while typing keeps every word typed during its upload (at once, held, refused) and after it, with the caret; closing asks; the note stores them`, async () => {
        const user = await account();
        const words = CAPTURE_WORDS[locale];
        const text = page.locator('#capture-text');
        const sheet = page.getByTestId('capture-sheet');
        const ime = await page.context().newCDPSession(page);
        const state = () =>
          text.evaluate((field) => ({ value: field.value, focused: field === document.activeElement, caret: field.selectionStart, end: field.selectionEnd, readOnly: field.readOnly }));
        const sources = async () => (await call(API, 'GET', '/sources?limit=50', { token: user.token })).json.items ?? [];
        const notes = async () => {
          const list = (await call(API, 'GET', '/notes?limit=50', { token: user.token })).json;
          return list.items ?? list.notes ?? [];
        };
        await preferLocale(locale);
        try {
          for (const answer of ['at once', 'held', 'refused']) {
            const file = `roses-${mode}-${locale}-${answer.replace(' ', '-')}.txt`;
            await openCapture(mode, user.token, locale);
            const from = pathOf();
            await text.click();
            await page.keyboard.type(words.before);
            const hold = answer === 'at once'
              ? null
              : await holdRoute(page, '**/api/v1/files/upload', {
                  answer: answer === 'refused'
                    ? (route) => route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } })
                    : (route) => route.continue(),
                });
            try {
              await text.evaluate((field, name) => {
                const data = new DataTransfer();
                data.items.add(new File(['Roses need sun.'], name, { type: 'text/plain' }));
                field.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
              }, file);
              if (hold) await eventually(() => hold.held() > 0, `${answer}: the upload is held`);
              await page.keyboard.type(words.during);
              if (hold) {
                const during = await state();
                assert(during.focused && !during.readOnly && during.value === words.before + words.during, `${answer}: the field takes keys while the file is sent: ${JSON.stringify(during)}`);
                if (words.composing) await ime.send('Input.imeSetComposition', { text: words.composing[0], selectionStart: words.composing[0].length, selectionEnd: words.composing[0].length });
                hold.release();
              }
              await page.getByText(msg(locale, answer === 'refused' ? 'common.save_failed_retry' : 'inbox.saved_file')).first().waitFor();
              if (hold && words.composing) await ime.send('Input.insertText', { text: words.composing[1] });
            } finally {
              await hold?.stop();
            }
            await page.keyboard.type(words.after);
            const typed = words.before + words.during + (hold && words.composing ? words.composing[1] : '') + words.after;
            assert(pathOf() === from && (await sheet.count()) === 1, `${answer}: the sheet stays open where it was: ${pathOf()}`);
            const kept = await state();
            assert(
              kept.focused && !kept.readOnly && kept.value === typed && kept.caret === typed.length && kept.end === typed.length,
              `${answer}: every word stays in the field with the caret: ${JSON.stringify(kept)}, expected ${JSON.stringify(typed)}`,
            );
            if (answer !== 'refused') {
              await eventually(async () => (await sources()).some((s) => s.file_name === file), `${answer}: the file is stored`);
              await sheet.getByRole('link', { name: new RegExp(file.replace(/\./g, '\\.')) }).waitFor();
            } else {
              assert(!(await sources()).some((s) => s.file_name === file), `${answer}: the refused file is not stored`);
            }

            // the words are not stored: closing asks, and "Stay" gives the caret back
            await page.keyboard.press('Escape');
            const question = page.getByTestId('capture-discard');
            await question.waitFor();
            await question.getByRole('button', { name: msg(locale, 'common.stay') }).click();
            await question.waitFor({ state: 'detached' });
            await eventually(async () => (await state()).focused, `${answer}: "Stay" gives the focus back to the field`);
            assert((await state()).value === typed, `${answer}: "Stay" keeps the words`);

            await sheet.getByRole('button', { name: msg(locale, 'inbox.save_note') }).click();
            await eventually(async () => (await notes()).some((n) => (n.title ?? '') === typed.trim()), `${answer}: the note holding every word is stored`);
            if (mode === 'first-value') await page.waitForURL(/\/notes\/[^/?]+/);
            await sheet.waitFor({ state: 'detached' });
          }
        } finally {
          await ime.detach().catch(() => undefined);
          await page.unroute('**/api/v1/auth/me');
        }
        await assertClean();
      });
    }
  }

  // A text capture is sent while the field takes keys: the words typed during its save stay in
  // the field with the caret once it is stored, only the words it sent leave it, the sheet stays
  // open where it was (in first-value mode no page opens), and saving the rest stores them as a
  // note of their own. A refused save keeps every word. The Japanese rounds type through an input
  // method whose composition is still open when the held save ends. Every note is read back.
  const TEXT_CAPTURE_WORDS = {
    en: { before: 'Compost thought 1 ', during: 'and then watering, every morning.', composing: null, after: ' Twice in July' },
    ja: { before: '堆肥のメモ ', during: '毎朝の', composing: ['みずやり', '水やり'], after: 'を忘れずに' },
  };
  for (const locale of ['en', 'ja']) {
    for (const mode of ['sheet', 'first-value']) {
      await check(`capture (${mode}, ${locale}): keys typed while a text capture is sent (held, refused) stay in the field with the caret; only the words sent are stored and leave it`, async () => {
        const user = await account();
        const words = TEXT_CAPTURE_WORDS[locale];
        const text = page.locator('#capture-text');
        const sheet = page.getByTestId('capture-sheet');
        const ime = await page.context().newCDPSession(page);
        const state = () =>
          text.evaluate((field) => ({ value: field.value, focused: field === document.activeElement, caret: field.selectionStart, end: field.selectionEnd, readOnly: field.readOnly }));
        const notes = async () => {
          const list = (await call(API, 'GET', '/notes?limit=50', { token: user.token })).json;
          return (list.items ?? list.notes ?? []).map((n) => n.title ?? '');
        };
        // a click below the words, at the right (clear of the resize grip): the caret goes after them
        const clickBackIn = async () => {
          const box = await text.boundingBox();
          await page.mouse.click(box.x + box.width - 48, box.y + box.height - 32);
        };
        const stored = [];
        const sameNotes = async () => JSON.stringify((await notes()).sort()) === JSON.stringify([...stored].sort());
        await preferLocale(locale);
        try {
          for (const answer of ['held', 'refused']) {
            await openCapture(mode, user.token, locale);
            const from = pathOf();
            await text.click();
            const before = `${words.before}${answer === 'refused' ? '(2) ' : ''}`;
            await page.keyboard.type(before);
            const hold = await holdRoute(page, '**/api/v1/notes', {
              method: 'POST',
              answer: answer === 'refused'
                ? (route) => route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } })
                : (route) => route.continue(),
            });
            const composing = answer === 'held' ? words.composing : null;
            try {
              await sheet.getByRole('button', { name: msg(locale, 'inbox.save_note') }).click();
              await eventually(() => hold.held() > 0, `${answer}: the save is held`);
              await clickBackIn();
              await page.keyboard.type(words.during);
              const during = await state();
              assert(during.focused && !during.readOnly && during.value === before + words.during, `${answer}: the field takes keys while the text is sent: ${JSON.stringify(during)}`);
              if (composing) await ime.send('Input.imeSetComposition', { text: composing[0], selectionStart: composing[0].length, selectionEnd: composing[0].length });
              hold.release();
              await page.getByText(msg(locale, answer === 'refused' ? 'common.save_failed_retry' : 'inbox.saved_note')).first().waitFor();
              if (composing) await ime.send('Input.insertText', { text: composing[1] });
            } finally {
              await hold.stop();
            }
            await page.keyboard.type(words.after);
            const rest = words.during + (composing ? composing[1] : '') + words.after;
            const left = answer === 'refused' ? before + rest : rest;
            assert(pathOf() === from && (await sheet.count()) === 1, `${answer}: the sheet stays open where it was: ${pathOf()}`);
            const kept = await state();
            assert(
              kept.focused && !kept.readOnly && kept.value === left && kept.caret === left.length && kept.end === left.length,
              `${answer}: the words typed since stay in the field with the caret: ${JSON.stringify(kept)}, expected ${JSON.stringify(left)}`,
            );
            // only the words sent are stored, once
            if (answer === 'held') stored.push(before.trim());
            assert(await sameNotes(), `${answer}: the notes stored: ${JSON.stringify(await notes())}, expected ${JSON.stringify(stored)}`);

            // the words left are a capture of their own: stored, the sheet closes (first-value: the note opens)
            await sheet.getByRole('button', { name: msg(locale, 'inbox.save_note') }).click();
            stored.push(left.trim());
            await eventually(sameNotes, `${answer}: the note of the words left is stored`);
            if (mode === 'first-value') await page.waitForURL(/\/notes\/[^/?]+/);
            await sheet.waitFor({ state: 'detached' });
            if (mode === 'sheet') {
              // the focus rests on the page's heading, where one more Space opens nothing
              await eventually(() => page.evaluate(() => document.activeElement?.matches('main h1') ?? false), `${answer}: the focus rests on the page's heading`);
              await page.keyboard.press(' ');
              assert((await sheet.count()) === 0, `${answer}: a Space after the capture opens no sheet`);
            }
          }
        } finally {
          await ime.detach().catch(() => undefined);
          await page.unroute('**/api/v1/auth/me');
        }
        await assertClean();
      });
    }
  }

  // A word mended in the words being sent: once they are stored every word stays in the field,
  // which says that the words sent are saved as a note, and the next "Save note" stores the
  // mended words as that note's next version. One note holds them, read back over the API. Each
  // check makes two captures in a row: a word put in after the first word, and words taken out
  // with Backspace at the end; the Japanese rounds mend through an input method whose
  // composition is still open as the answer comes.
  const MENDS = {
    en: { sent: 'Compost thought 1 morning water', at: 'Compost '.length, put: 'rich ', cut: 'morning water'.length, composing: null, tail: ', every week.' },
    ja: { sent: '堆肥のメモ 朝の水やり', at: '堆肥の'.length, put: '大事な', cut: '朝の水やり'.length, composing: { put: 'だいじな', cut: ['まいにち', '毎日'] }, tail: '、毎週。' },
  };
  for (const locale of ['en', 'ja']) {
    for (const mode of ['sheet', 'first-value']) {
      await check(`capture (${mode}, ${locale}): a word mended in the words being sent stays, the field says they are saved as a note, and the next "Save note" stores the mend into that one note`, async () => {
        const user = await account();
        const words = MENDS[locale];
        const text = page.locator('#capture-text');
        const sheet = page.getByTestId('capture-sheet');
        const ime = await page.context().newCDPSession(page);
        const state = () =>
          text.evaluate((field) => ({ value: field.value, focused: field === document.activeElement, caret: field.selectionStart, end: field.selectionEnd }));
        const noteIds = async () => {
          const list = (await call(API, 'GET', '/notes?limit=50', { token: user.token })).json;
          return (list.items ?? list.notes ?? []).map((n) => n.note_id);
        };
        const clickBackIn = async () => {
          const box = await text.boundingBox();
          await page.mouse.click(box.x + box.width - 48, box.y + box.height - 32);
        };
        await preferLocale(locale);
        try {
          for (const round of ['put in', 'taken out']) {
            await openCapture(mode, user.token, locale);
            const from = pathOf();
            const before = new Set(await noteIds());
            await text.click();
            await page.keyboard.type(words.sent);
            const hold = await holdRoute(page, '**/api/v1/notes', { method: 'POST' });
            let mended;
            let caret;
            try {
              await sheet.getByRole('button', { name: msg(locale, 'inbox.save_note') }).click();
              await eventually(() => hold.held() > 0, `${round}: the save is held`);
              await clickBackIn();
              let committed = null;
              if (round === 'put in') {
                await page.keyboard.press('Home');
                for (let i = 0; i < words.at; i += 1) await page.keyboard.press('ArrowRight');
                if (words.composing) {
                  const reading = words.composing.put;
                  await ime.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
                  committed = words.put;
                } else {
                  await page.keyboard.type(words.put);
                }
                mended = words.sent.slice(0, words.at) + words.put + words.sent.slice(words.at);
                caret = words.at + words.put.length;
              } else {
                for (let i = 0; i < words.cut; i += 1) await page.keyboard.press('Backspace');
                mended = words.sent.slice(0, -words.cut);
                if (words.composing) {
                  const [reading, word] = words.composing.cut;
                  await ime.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
                  committed = word;
                  mended += word;
                }
                caret = mended.length;
              }
              hold.release();
              // the answer has come: the sheet is no longer busy
              await eventually(async () => (await sheet.locator('[aria-busy="true"]').count()) === 0, `${round}: the capture is stored`);
              if (committed) await ime.send('Input.insertText', { text: committed });
            } finally {
              await hold.stop();
            }
            const made = (await noteIds()).filter((id) => !before.has(id));
            assert(made.length === 1, `${round}: one note is made: ${made.length}`);
            const first = (await call(API, 'GET', `/notes/${made[0]}`, { token: user.token })).json;
            assert(first.body === words.sent && first.version_number === 1, `${round}: the note holds the words sent: ${JSON.stringify(first)}`);
            // every word stays, and the field says that the words sent are saved as that note
            const told = msg(locale, 'inbox.stored_as_note', { title: words.sent });
            await eventually(async () => ((await sheet.getByTestId('capture-stored').textContent().catch(() => null)) ?? '') === told, `${round}: the field says the words are saved as a note`);
            const kept = await state();
            assert(kept.focused && kept.value === mended && kept.caret === caret && kept.end === caret, `${round}: the mended words stay with the caret: ${JSON.stringify(kept)}, expected ${JSON.stringify(mended)} at ${caret}`);
            assert(pathOf() === from && (await sheet.count()) === 1, `${round}: the sheet stays open where it was: ${pathOf()}`);

            await page.keyboard.press('Control+End');
            await page.keyboard.type(words.tail);
            await sheet.getByRole('button', { name: msg(locale, 'inbox.save_note') }).click();
            await page.getByText(msg(locale, 'inbox.saved_note_changes')).first().waitFor();
            if (mode === 'first-value') await page.waitForURL(new RegExp(`/notes/${made[0]}(\\?|$)`));
            await sheet.waitFor({ state: 'detached' });
            // one note holds the mended words; the words first sent are its earlier version
            const now = (await noteIds()).filter((id) => !before.has(id));
            assert(now.length === 1 && now[0] === made[0], `${round}: the mend went into the same note, no second one: ${JSON.stringify(now)}`);
            const stored = (await call(API, 'GET', `/notes/${made[0]}`, { token: user.token })).json;
            const expected = (mended + words.tail).trim();
            assert(stored.body === expected && stored.title === expected && stored.version_number === 2, `${round}: the note holds the mend: ${JSON.stringify(stored)}, expected ${JSON.stringify(expected)}`);
          }
        } finally {
          await ime.detach().catch(() => undefined);
          await page.unroute('**/api/v1/auth/me');
        }
        await assertClean();
      });
    }
  }

  // An address that starts with http:// or https:// but cannot be read as one says which part of
  // it is written wrong (not to use an address that starts so), and a refused address is no
  // longer said to be saved in the background. Nothing is stored.
  const WRONG_ADDRESSES = [
    ['http://example.org:99999/', 'url_bad_port'],
    ['http://[::1/', 'url_bad_ipv6'],
    ['https://exa%zzmple.org/', 'url_bad_escape'],
    ['http://127.0.0.1:9/admin', 'url_refused_private'],
  ];
  for (const locale of ['en', 'ja']) {
    await check(`capture (${locale}): an address written wrong says which part (a port over 65535, a broken IPv6 address, a "%" in the name), and a refused address is not said to be saved`, async () => {
      const user = await account();
      const text = page.locator('#capture-text');
      const sheet = page.getByTestId('capture-sheet');
      const saving = sheet.getByText(msg(locale, 'inbox.hint_url'), { exact: true });
      await preferLocale(locale);
      try {
        await open('/library', { token: user.token, locale });
        await page.getByTestId('capture-button').click();
        await sheet.waitFor();
        for (const [address, key] of WRONG_ADDRESSES) {
          // back into the field from the button pressed, the address there replaced
          await text.click();
          await page.keyboard.press('Control+A');
          await page.keyboard.type(address);
          await saving.waitFor();
          await sheet.getByRole('button', { name: msg(locale, 'inbox.save_url') }).click();
          const reason = sheet.getByRole('alert');
          await reason.waitFor();
          const said = await reason.textContent();
          assert(said === msg(locale, `inbox.${key}`), `${address}: the reason said: ${JSON.stringify(said)}, expected ${JSON.stringify(msg(locale, `inbox.${key}`))}`);
          assert((await saving.count()) === 0, `${address}: a refused address is not said to be saved`);
          assert((await text.inputValue()) === address, `${address}: the address stays in the field`);
        }
        const sources = (await call(API, 'GET', '/sources?limit=10', { token: user.token })).json.items ?? [];
        assert(sources.length === 0, `nothing stored: ${JSON.stringify(sources)}`);
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
      await assertClean();
    });
  }

  await check('capture: a file chosen with "Attach file" gives the focus back to the text, where the next keys go on at the caret', async () => {
    const user = await account();
    const text = page.locator('#capture-text');
    const sheet = page.getByTestId('capture-sheet');
    await open('/library', { token: user.token });
    await page.getByTestId('capture-button').click();
    await sheet.waitFor();
    await text.click();
    await page.keyboard.type('Roses ');
    const chooser = page.waitForEvent('filechooser');
    await sheet.getByRole('button', { name: en('inbox.attach_file') }).click();
    await (await chooser).setFiles({ name: 'attached-roses.txt', mimeType: 'text/plain', buffer: Buffer.from('Roses need sun.') });
    await page.getByText(en('inbox.saved_file')).first().waitFor();
    // a Space on the button would open the chooser again
    await page.keyboard.type('need sun');
    const kept = await text.evaluate((field) => ({ value: field.value, focused: field === document.activeElement, caret: field.selectionStart }));
    assert(kept.focused && kept.value === 'Roses need sun' && kept.caret === kept.value.length, `the keys go on in the text: ${JSON.stringify(kept)}`);
    await eventually(async () => ((await call(API, 'GET', '/sources?limit=10', { token: user.token })).json.items ?? []).some((s) => s.file_name === 'attached-roses.txt'), 'the file is stored');
    await assertClean();
  });

  // A web address the service refuses says why at the field, in the person's language; the
  // address stays, and "Save as URL" offers no retry of it.
  for (const locale of ['en', 'ja']) {
    await check(`capture (${locale}): a private address refused by the service says why at the field and keeps the address`, async () => {
      const user = await account();
      const text = page.locator('#capture-text');
      const sheet = page.getByTestId('capture-sheet');
      await preferLocale(locale);
      try {
        await open('/library', { token: user.token, locale });
        await page.getByTestId('capture-button').click();
        await sheet.waitFor();
        await text.click();
        const address = 'http://127.0.0.1:9/admin';
        await page.keyboard.type(address);
        const save = sheet.getByRole('button', { name: msg(locale, 'inbox.save_url') });
        await save.click();
        await sheet.getByRole('alert').filter({ hasText: msg(locale, 'inbox.url_refused_private') }).waitFor();
        assert((await text.inputValue()) === address, 'the address stays in the field');
        assert((await page.getByText(msg(locale, 'common.save_failed_retry')).count()) === 0, 'no "Try again"');
        assert((await save.isDisabled()) || (await save.getAttribute('aria-disabled')) === 'true', 'no retry of the same address');
        const sources = (await call(API, 'GET', '/sources?limit=10', { token: user.token })).json.items ?? [];
        assert(sources.length === 0, `nothing stored: ${JSON.stringify(sources)}`);
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
      await assertClean();
    });
  }

  // ---------------------------------------------------------------- search

  const searchField = () => page.getByRole('searchbox', { name: en('search.field_name') });
  const groupKinds = () => page.locator('[data-testid="search-group"]').evaluateAll((els) => els.map((el) => el.dataset.kind));
  const knobAnswer = (answer, citationIds, confidence = 'high') =>
    control('POST', '/knobs', { structured_answer: { answer, citation_doc_ids: citationIds, confidence } });
  const upload = uploader(API);

  /** Waits until the search finds at least `count` cards for the query (notes are indexed by a job). */
  const waitIndexed = (token, query, count) =>
    eventually(async () => {
      const found = await call(API, 'POST', '/retrieval/search', { token, body: { query, limit: 60 } });
      return (found.json?.cards?.length ?? 0) >= count;
    }, `the search finds ${count} cards for ${query}`, 60_000, 500);
  const searchUser = await account({ openai: Boolean(ctx.backend?.control) });
  const compostNotes = [];
  for (let i = 0; i < 6; i += 1) {
    compostNotes.push(await note(searchUser.token, { title: `Compost pile ${i}`, body: `<p>Compost heaps turn kitchen scraps into soil, part ${i}.</p>` }));
  }
  await post(searchUser.token, '/insights', { title: 'Compost insight', body: 'Compost needs air and water.', status: 'active' });
  await post(searchUser.token, '/insights', { title: 'Compost second insight', body: 'Turn compost weekly.', status: 'active' });
  await upload(searchUser.token, 'compost-guide.txt', 'A compost guide: greens, browns, air and water.', 'text/plain');

  await check('search: results grouped with "Expand", relevance explained, the answer with citations, "Save as note" storing HTML', async () => {
    await waitIndexed(searchUser.token, 'compost', 9);
    const cited = compostNotes[0].note_id;
    await knobAnswer('Compost turns scraps into soil [1].', [cited]);
    await open('/search', { token: searchUser.token });
    await page.getByRole('heading', { level: 2, name: en('search.empty_title') }).waitFor();
    // the field takes the focus on arrival (the page may move it there after its first paint)
    await page.waitForFunction(
      (name) => document.activeElement?.matches('input[type="search"]') && document.activeElement.getAttribute('aria-label') === name,
      en('search.field_name'),
      { timeout: 5000 },
    );
    await searchField().fill('  compost ');
    await searchField().press('Enter');
    await page.waitForURL((url) => url.searchParams.get('q') === 'compost');
    await page.locator('[data-testid="search-group"]').first().waitFor();
    // three kinds: two groups, and the third behind "Expand +1"
    assert(JSON.stringify(await groupKinds()) === JSON.stringify(['note', 'source']), `groups: ${await groupKinds()}`);
    await page.getByTestId('groups-expand').getByText(`${en('search.expand')} +1`).waitFor();
    await page.getByTestId('groups-expand').click();
    await eventually(async () => JSON.stringify(await groupKinds()) === JSON.stringify(['note', 'source', 'insight']), 'the third group shows');
    const notesGroup = page.locator('[data-testid="search-group"][data-kind="note"]');
    assert((await notesGroup.locator('[data-testid="search-card"]').count()) === 3, 'three cards before expanding');
    await notesGroup.getByTestId('group-expand').click();
    await eventually(async () => (await notesGroup.locator('[data-testid="search-card"]').count()) === 5, 'five cards when expanded');
    assert((await notesGroup.getByTestId('group-expand').innerText()).includes(`${en('search.collapse')} +1`), 'one card stays hidden');
    // the answer, its confidence and a citation that links back with returnTo
    const panel = page.getByTestId('answer-panel');
    await panel.getByText('Compost turns scraps into soil').waitFor();
    await panel.getByText(en('search.confidence_high')).waitFor();
    const citation = panel.getByTestId('answer-citation').first();
    await citation.getByText('Compost pile 0').waitFor();
    const citationHref = await citation.locator('a').getAttribute('href');
    assert(citationHref === `/notes/${cited}?returnTo=${encodeURIComponent('/search?q=compost')}`, `citation link: ${citationHref}`);
    // relevance details
    await page.getByRole('button', { name: en('search.explain_relevance') }).click();
    await page.getByTestId('signal-summary').waitFor();
    await page.locator('[data-testid="card-explain"]').first().getByText(en('search.why_title')).waitFor();
    const relevance = await page.locator('[data-testid="card-explain"]').first().innerText();
    assert(/\(\d+%\)/.test(relevance), `relevance shows a percentage: ${relevance}`);
    assert((await notesGroup.locator('[data-testid="search-card"]').count()) === 5, 'explain mode shows five cards');
    assert((await page.getByTestId('group-expand').count()) === 0, 'explain mode has no group expansion');
    await page.screenshot({ path: `${RESULTS}/search-explain.png`, fullPage: true });
    // save as note: HTML with headings, opened with returnTo
    await panel.getByRole('button', { name: en('search.save_note') }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/notes/') && url.searchParams.get('returnTo') === '/search?q=compost');
    const noteId = new URL(page.url()).pathname.split('/')[2];
    const saved = (await call(API, 'GET', `/notes/${noteId}`, { token: searchUser.token })).json;
    assert(saved.title === 'Saved answer: compost', `title: ${saved.title}`);
    assert(saved.body.includes('<h1>Saved answer</h1>') && saved.body.includes('<h2>Sources</h2>') && saved.body.includes(`href="/notes/${cited}"`), `body: ${saved.body}`);
    assert(saved.tags.includes('ai-answer') && saved.tags.includes('search'), `tags: ${saved.tags}`);
    await page.locator('[data-testid="note-editor"] .ProseMirror h1').filter({ hasText: 'Saved answer' }).waitFor();
    await page.locator('[data-testid="note-editor"] .ProseMirror h2').filter({ hasText: 'Sources' }).waitFor();
    await assertClean();
  }, { needsFake: true });

  await check('search: a search longer than the service runs is not sent from the search page or the quick search; each field says by how much, in English and Japanese', async () => {
    const person = await account();
    const searches = [];
    const onRequest = (request) => {
      if (request.url().includes('/api/v1/retrieval/')) searches.push(request.url());
    };
    page.on('request', onRequest);
    try {
      // the limit: 2,000 characters and 2,000 bytes (a Japanese character takes three)
      for (const [locale, query, said] of [
        ['en', 'compost '.repeat(251), 'Too long to search: shorten it by 7 characters.'],
        ['ja', '堆肥'.repeat(334), '検索語が長すぎます。2文字短くしてください。'],
      ]) {
        const m = (path, values) => msg(locale, path, values);
        const whole = `${said}${locale === 'ja' ? '' : ' '}${m('common.search_limit')}`;
        await preferLocale(locale);
        await open('/search', { token: person.token, locale });
        const field = page.getByRole('searchbox', { name: m('search.field_name') });
        await field.fill(query);
        await page.locator('form[role="search"]').getByRole('alert').getByText(whole, { exact: true }).waitFor();
        assert((await field.getAttribute('aria-invalid')) === 'true', `${locale}: the search field is marked`);
        await field.press('Enter');
        assert(pathOf() === '/search', `${locale}: Enter keeps the page: ${pathOf()}`);
        assert(await field.evaluate((el) => el === document.activeElement), `${locale}: the focus stays in the field`);
        const quick = page.getByRole('combobox', { name: m('topbar.search_label') });
        await quick.fill(query);
        await page.getByRole('alert').getByText(whole, { exact: true }).nth(1).waitFor();
        await quick.press('Enter');
        assert(pathOf() === '/search', `${locale}: Enter in the quick search goes nowhere: ${pathOf()}`);
      }
      assert(searches.length === 0, `nothing sent: ${searches.join(', ')}`);
    } finally {
      page.off('request', onRequest);
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('search: a query typed while another runs shows only the newer results', async () => {
    await note(searchUser.token, { title: 'Zucchini harvest', body: '<p>Zucchini grows fast.</p>' });
    await waitIndexed(searchUser.token, 'zucchini', 1);
    await knobAnswer('An answer.', []);
    // the older search is held until the newer one has shown its results, then answers
    let release;
    const newerShown = new Promise((resolve) => (release = resolve));
    let held = 0;
    let answered = 0;
    const older = (request) => request.postDataJSON?.()?.query === 'zucchini';
    const onAnswered = (request) => {
      if (older(request)) answered += 1;
    };
    page.on('requestfinished', onAnswered);
    page.on('requestfailed', onAnswered);
    await page.route('**/api/v1/retrieval/*', async (route) => {
      if (!older(route.request())) return route.continue().catch(() => undefined);
      held += 1;
      await newerShown;
      await route.continue().catch(() => undefined);
    });
    try {
      await open('/search?q=zucchini', { token: searchUser.token });
      await eventually(() => held >= 1, 'the first search is held');
      await searchField().fill('compost');
      await searchField().press('Enter');
      await page.locator('[data-testid="search-group"][data-kind="note"]').waitFor();
      release();
      // answered, or given up by the page
      await eventually(() => answered === held, 'the older search has ended');
      // the page has taken the older answer in once it has drawn again
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const titles = await page.locator('[data-testid="search-card"]').allInnerTexts();
      assert(titles.length > 0 && titles.every((title) => !title.includes('Zucchini')), `only the newer results: ${titles}`);
      assert(new URL(page.url()).searchParams.get('q') === 'compost', 'the address holds the newer query');
    } finally {
      release();
      page.off('requestfinished', onAnswered);
      page.off('requestfailed', onAnswered);
      await page.unroute('**/api/v1/retrieval/*');
    }
    await assertClean();
  }, { needsFake: true });

  await check('search: a failed search with an answer shows the answer and "No direct matches"; the answer failure alone keeps the results', async () => {
    await knobAnswer('Only the answer came back.', []);
    await page.route('**/api/v1/retrieval/search', (route) => route.fulfill({ status: 500, json: { error: { message: 'boom' } } }));
    try {
      await open('/search?q=compost', { token: searchUser.token });
      await page.getByRole('heading', { level: 3, name: en('search.no_direct_matches') }).waitFor();
      await page.getByTestId('answer-panel').getByText('Only the answer came back.').waitFor();
      assert((await page.getByRole('alert').filter({ hasText: en('common.error_request_failed') }).count()) === 0, 'no error panel');
    } finally {
      await page.unroute('**/api/v1/retrieval/search');
    }
    await page.route('**/api/v1/retrieval/answer', (route) => route.fulfill({ status: 500, json: { error: { message: 'boom' } } }));
    try {
      await open('/search?q=compost', { token: searchUser.token });
      await page.getByText(en('search.answer_failed')).waitFor();
      await page.locator('[data-testid="search-group"]').first().waitFor();
    } finally {
      await page.unroute('**/api/v1/retrieval/answer');
    }
    await assertClean();
  }, { needsFake: true });

  await check('search: figures with 50 results (submit to the first group and to the answer)', async () => {
    // Every note queues a concept extraction when it is written; without a provider those
    // jobs end at once, so that 55 of them never compete with later checks' held replies.
    // The provider, which the answer needs, comes once the account's queue is empty.
    const many = await account();
    for (let i = 0; i < 55; i += 1) await note(many.token, { title: `Mulch layer ${i}`, body: `<p>Mulch keeps the soil moist, layer ${i}.</p>` });
    await waitIndexed(many.token, 'mulch', 50);
    await eventually(async () => {
      const [pending, running] = await Promise.all(
        ['pending', 'running'].map(async (status) => (await call(API, 'GET', `/jobs?status=${status}&limit=100`, { token: many.token })).json?.jobs),
      );
      return pending?.length === 0 && running?.length === 0;
    }, 'no background job left for the account', 60_000, 500);
    await post(many.token, '/providers/openai/configure', { api_key: 'sk-e2e-good' }, 200);
    await knobAnswer('Mulch keeps moisture in.', []);
    const runs = [];
    for (let i = 0; i < 3; i += 1) {
      await open('/search', { token: many.token });
      await searchField().fill(i % 2 ? 'mulch soil' : 'mulch');
      const started = await page.evaluate(() => performance.now());
      await searchField().press('Enter');
      await page.locator('[data-testid="search-group"]').first().waitFor();
      const group = await page.evaluate(() => performance.now());
      await page.getByTestId('answer-text').waitFor();
      const answer = await page.evaluate(() => performance.now());
      runs.push([group - started, answer - started]);
    }
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    figures.push(
      `search, 50 results: submit to first group ${median(runs.map((r) => r[0])).toFixed(0)} ms, to the answer ${median(runs.map((r) => r[1])).toFixed(0)} ms (median of ${runs.length})`,
    );
  }, { needsFake: true });


  await check('search: readiness banners for a processing and a failed source, sampled wording, the coverage figure and "Refresh search now"', async () => {
    const owner = await account();
    const storage = async () => (await call(API, 'GET', '/analytics/storage', { token: owner.token })).json;
    // a note written before a provider is set up keeps its sections without embeddings until a refresh
    await note(owner.token, { title: 'Roses in July', body: '<p>Roses need water.</p>' });
    await eventually(async () => (await storage()).total_chunks === 1, 'the first note is indexed without embeddings');
    const configured = await call(API, 'POST', '/providers/openai/configure', { token: owner.token, body: { api_key: 'sk-e2e-good' } });
    assert(configured.status === 200, `configuring OpenAI answered ${configured.status}`);
    await note(owner.token, { title: 'Roses in June', body: '<p>Roses need sun.</p>' });
    await eventually(async () => {
      const stats = await storage();
      return stats.total_chunks === 2 && stats.vector_chunks === 1;
    }, 'one of two sections without an embedding');
    // the concept extraction of the text file waits on the fake provider, so that it stays in processing;
    // the note's own extraction and the retries take held replies too, so several are queued
    try {
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 8, reply: { status: 503, json: { error: { message: 'busy' } }, delay_ms: 15000 } });
      const processing = await upload(owner.token, 'roses.txt', '# Roses\n\nThey need **sun**.', 'text/plain');
      await upload(owner.token, 'empty.txt', ' ', 'text/plain');
      await eventually(async () => {
        const list = (await call(API, 'GET', '/sources?limit=100', { token: owner.token })).json.items;
        return list.find((item) => item.doc_id === processing)?.pipeline?.state === 'processing';
      }, 'the text file is processing');
      // the answer comes from the page's own route, so that it takes none of the held provider replies
      await page.route('**/api/v1/retrieval/answer', (route) =>
        route.fulfill({ json: { answer: 'Roses need sun.', citations: [], query_id: 'q', used_fallback: false } }),
      );
      await open('/search?q=roses', { token: owner.token });
      const banner = page.getByTestId('processing-banner');
      await banner.getByText(en('search.processing_text')).waitFor();
      await banner.getByText('1 source is indexing.').waitFor();
      const link = await banner.getByRole('link', { name: 'roses.txt' }).getAttribute('href');
      assert(link === `/sources/${processing}?returnTo=${encodeURIComponent('/search?q=roses')}`, `source link: ${link}`);
      await page.getByTestId('attention-banner').getByText('1 source needs attention.').waitFor();
      const stats = (await call(API, 'GET', '/analytics/storage', { token: owner.token })).json;
      assert(stats.total_chunks > stats.vector_chunks && stats.vector_chunks > 0, `some sections without embeddings: ${JSON.stringify(stats)}`);
      const coverageBanner = page.getByTestId('coverage-banner');
      const pct = Math.round((stats.vector_chunks / stats.total_chunks) * 100);
      await coverageBanner
        .getByText(en('search.coverage_text', { embedded: stats.vector_chunks, total: stats.total_chunks, pct }))
        .waitFor();
      await coverageBanner.getByRole('button', { name: en('search.refresh_now') }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: en('search.refresh_confirm') }).click();
      await eventually(async () => {
        const jobs = (await call(API, 'GET', '/jobs?limit=100', { token: owner.token })).json;
        return jobs.jobs.some((job) => job.job_type?.type === 'ReindexVault');
      }, 'the refresh queued a re-index of the vault');
      await page.screenshot({ path: `${RESULTS}/search-banners.png`, fullPage: true });
      // more sources in the scope than the sample: the sampled wording
      await page.route('**/api/v1/sources?*', async (route) => {
        const response = await route.fetch({ url: route.request().url().replace(origin, ctx.frontLocal ?? origin) }).catch(() => null);
        if (!response) return route.continue();
        const body = await response.json();
        await route.fulfill({ response, json: { ...body, total: body.items.length + 50 } });
      });
      try {
        await open('/search?q=roses', { token: owner.token });
        await page.getByTestId('processing-banner').getByText(en('search.processing_sampled_title')).waitFor();
        await page.getByTestId('attention-banner').getByText(en('search.attention_sampled_title')).waitFor();
      } finally {
        await page.unroute('**/api/v1/sources?*');
        await page.unroute('**/api/v1/retrieval/answer');
      }
    } finally {
      // no held reply outlives the check, also when it fails
      await control('POST', '/reset', {});
    }
    await assertClean();
  }, { needsFake: true });

  await check('search: without embeddings the vector banner asks to enable them', async () => {
    const plain = await account();
    await note(plain.token, { title: 'Tulips in April', body: '<p>Tulips like cold winters.</p>' });
    await waitIndexed(plain.token, 'tulips', 1);
    await open('/search?q=tulips', { token: plain.token });
    await page.locator('[data-testid="search-group"]').first().waitFor();
    const vector = page.getByTestId('vector-banner');
    await vector.getByText(en('search.vector_title')).waitFor();
    await vector.getByText(en('search.vector_embeddings')).waitFor();
    await assertClean();
  });

  await check('search: the excerpt of a note written in the editor reads as its text', async () => {
    const writer = await account();
    await note(writer.token, {
      title: 'Garden routine',
      body: '<h2>Weekly</h2><p>Turn the <strong>compost</strong> heap every week.</p><ul><li><p>Keep it damp as a wrung sponge</p></li><li><p>Add greens &amp; browns</p></li></ul>',
    });
    await waitIndexed(writer.token, 'sponge', 1);
    await open('/search?q=sponge', { token: writer.token });
    const card = page.locator('[data-testid="search-group"][data-kind="note"] [data-testid="search-card"]').first();
    await card.getByText('Garden routine').waitFor();
    const excerpt = await card.innerText();
    assert(excerpt.includes('Keep it damp as a wrung sponge') && excerpt.includes('Add greens & browns'), `excerpt: ${excerpt}`);
    assert(!/[<>]|&amp;|spongeAdd|\bli\b/.test(excerpt), `no markup in the excerpt: ${excerpt}`);
    await assertClean();
  });

  // ---------------------------------------------------------------- insight page

  const insightUser = await account();
  const getInsight = async (id) => (await call(API, 'GET', `/insights/${id}`, { token: insightUser.token })).json;

  await check('insight page: a status-only change enables save, a blank title keeps the stored one, the preview renders no raw HTML', async () => {
    const made = await post(insightUser.token, '/insights', {
      title: 'Rain barrels',
      body: 'Collect **rain** water.\n\n<img src="x" onerror="window.__xss=1">\n\n[doc](javascript:alert(1))',
      status: 'draft',
      tags: ['water'],
      source_doc_ids: [],
    });
    await open(`/insights/${made.doc_id}?returnTo=${encodeURIComponent('/library?tab=insights')}`, { token: insightUser.token });
    const title = page.getByRole('textbox', { name: en('insight_detail.title_label') });
    await title.waitFor();
    const save = page.getByTestId('insight-save');
    assert(await save.isDisabled(), 'save starts disabled');
    await page.getByText(en('insight_detail.none')).first().waitFor();
    await page.getByText('#water').waitFor();
    // the preview follows the text, without raw HTML or unsafe links
    await page.getByTestId('insight-preview').locator('strong', { hasText: 'rain' }).waitFor();
    assert((await page.getByTestId('insight-preview').locator('img').count()) === 0, 'no image from raw HTML');
    assert((await page.getByTestId('insight-preview').locator('a[href^="javascript"]').count()) === 0, 'no javascript link');
    await page.getByRole('textbox', { name: en('insight_detail.body_label') }).fill('# Heading\n\nNew text');
    await page.getByTestId('insight-preview').locator('h1', { hasText: 'Heading' }).waitFor();
    await page.getByRole('textbox', { name: en('insight_detail.body_label') }).fill(made.body);
    assert(await save.isDisabled(), 'the same body again: nothing changed');
    // status only
    await page.getByRole('combobox', { name: en('insight_detail.status_label') }).click();
    await page.getByRole('option', { name: en('insight_detail.status_active') }).click();
    await eventually(async () => !(await save.isDisabled()), 'a status change enables save');
    await page.getByRole('combobox', { name: en('insight_detail.status_label') }).click();
    await page.getByRole('option', { name: en('insight_detail.status_draft') }).click();
    await eventually(async () => save.isDisabled(), 'changing it back disables save');
    await page.getByRole('combobox', { name: en('insight_detail.status_label') }).click();
    await page.getByRole('option', { name: en('insight_detail.status_active') }).click();
    await title.fill('   ');
    await save.click();
    await eventually(async () => (await getInsight(made.doc_id)).status === 'active', 'the status is stored');
    assert((await getInsight(made.doc_id)).title === 'Rain barrels', 'a blank title keeps the stored one');
    await eventually(async () => save.isDisabled(), 'saved: nothing left to save');
    assert(!(await page.evaluate(() => window.__xss)), 'no script ran');
    await assertClean();
  });

  await check('insight page: an insight stored elsewhere: opened again (Back from the library) it shows it; with nothing typed it takes it as the window comes back; over words typed it keeps them, says so, and "Save my version" stores them (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    const elsewhere = async (id, body) => {
      const answer = await call(API, 'PATCH', `/insights/${id}`, { token: insightUser.token, body: { body } });
      assert(answer.status === 200, `the other window's save: ${answer.status} ${answer.text}`);
    };
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const made = await post(insightUser.token, '/insights', { title: locale === 'ja' ? '堆肥の切り返し' : 'Compost', body: 'Turn it weekly.', status: 'draft', source_doc_ids: [] });
        await open(`/insights/${made.doc_id}?returnTo=${encodeURIComponent('/library?tab=insights')}`, { token: insightUser.token, locale });
        const body = page.getByRole('textbox', { name: msg(locale, 'insight_detail.body_label') });
        await body.waitFor();
        await page.getByRole('navigation', { name: msg(locale, 'common.breadcrumb') }).getByRole('link', { name: msg(locale, 'insight_detail.library') }).click();
        await page.waitForURL((url) => url.pathname === '/library');
        // the library is shown (the insight's page has gone)
        await page.getByRole('heading', { level: 1, name: msg(locale, 'library.title') }).waitFor();
        await body.waitFor({ state: 'detached' });
        await elsewhere(made.doc_id, 'Turn it every three days.');
        await page.goBack();
        await eventually(async () => (await body.inputValue()) === 'Turn it every three days.', `${locale}: opened again, the page shows the stored insight`);
        await awayAndBack(page, () => elsewhere(made.doc_id, 'Turn it daily.'));
        await eventually(async () => (await body.inputValue()) === 'Turn it daily.', `${locale}: the page takes the stored insight`);
        await body.click();
        await page.keyboard.press('End');
        await cdp.send('Input.imeSetComposition', { text: 'みず', selectionStart: 2, selectionEnd: 2 });
        await cdp.send('Input.insertText', { text: ' 水も。' });
        await awayAndBack(page, () => elsewhere(made.doc_id, 'Leave it alone.'));
        const notice = page.getByTestId('stored-change');
        await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
        assert((await body.inputValue()) === 'Turn it daily. 水も。', `${locale}: the words stay: ${await body.inputValue()}`);
        await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
        await notice.getByTestId('stored-other').getByText('Leave it alone.').waitFor();
        assert((await getInsight(made.doc_id)).body === 'Leave it alone.', `${locale}: nothing stored over the other window's save`);
        await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
        await eventually(async () => (await getInsight(made.doc_id)).body === 'Turn it daily. 水も。', `${locale}: "Save my version" stores the words`);
        await notice.waitFor({ state: 'detached' });
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('insight page: delete from a session address hands over to the library insights tab with undo', async () => {
    const made = await post(insightUser.token, '/insights', { title: 'Worm bins', body: 'Worms eat scraps.', status: 'active' });
    await open(`/insights/${made.doc_id}?returnTo=${encodeURIComponent('/sessions/abc')}`, { token: insightUser.token });
    await page.getByRole('textbox', { name: en('insight_detail.title_label') }).waitFor();
    // an unsaved edit does not stop the hand-over
    await page.getByRole('textbox', { name: en('insight_detail.title_label') }).fill('Worm bins, edited');
    await page.getByRole('button', { name: en('insight_detail.delete') }).click();
    await page.getByRole('alertdialog', { name: en('insight_detail.delete_title', { name: 'Worm bins, edited' }) }).getByRole('button', { name: en('insight_detail.delete') }).click();
    await page.waitForURL((url) => url.pathname === '/library' && url.searchParams.get('tab') === 'insights');
    await page.getByTestId('undo-bar').getByRole('button', { name: en('library.undo') }).click();
    await sleep(5500);
    assert((await call(API, 'GET', `/insights/${made.doc_id}`, { token: insightUser.token })).status === 200, 'undone: the insight stays');
    await assertClean();
  });

  await check('search: "Save insight" keeps the answer as an insight and opens it', async () => {
    await waitIndexed(searchUser.token, 'compost', 8);
    // the model may cite only what the answer draws on: the best of ten compost documents
    const best = (await call(API, 'POST', '/retrieval/search', { token: searchUser.token, body: { query: 'compost', limit: 8 } })).json.cards[0].doc_id;
    await knobAnswer('Compost wants air.', [best], 'medium');
    await open('/search?q=compost', { token: searchUser.token });
    await page.getByTestId('answer-panel').getByText('Compost wants air.').waitFor();
    await page.getByTestId('answer-panel').getByRole('button', { name: en('search.save_insight') }).click();
    await page.waitForURL((url) => url.pathname.startsWith('/insights/') && url.searchParams.get('returnTo') === '/search?q=compost');
    const id = new URL(page.url()).pathname.split('/')[2];
    const stored = (await call(API, 'GET', `/insights/${id}`, { token: searchUser.token })).json;
    assert(stored.title === 'compost' && stored.body === 'Compost wants air.' && stored.status === 'active', `stored: ${JSON.stringify(stored)}`);
    assert(JSON.stringify(stored.source_doc_ids) === JSON.stringify([best]), `sources: ${stored.source_doc_ids}`);
    await page.getByRole('link', { name: en('insight_detail.document_n', { index: 1 }) }).waitFor();
    await assertClean();
  }, { needsFake: true });

  for (const locale of ['en', 'ja']) {
    await check(`search in ${locale}: "Save as note" and "Save insight" by Enter leave the focus on the heading of the page they open; after a failure, on the button`, async () => {
      const saver = await account({ openai: true });
      const kept = await note(saver.token, { title: 'Mulch layers', body: '<p>Mulch keeps the soil moist.</p>' });
      await waitIndexed(saver.token, 'mulch', 1);
      await knobAnswer('Mulch keeps moisture in.', [kept.note_id]);
      // a refusal: the page says so itself (a 5xx is told by the request layer's toast)
      const fail = (route) => route.fulfill({ status: 400, json: { error: { code: 'BAD_REQUEST', message: 'refused by the check' } } });
      const exactly = (...names) => new RegExp(`^(${names.map((name) => name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})$`);
      const m = (path, values) => msg(locale, path, values);
      await preferLocale(locale);
      try {
        for (const { press, busy, made, opens, heading, failure } of [
          { press: m('search.save_note'), busy: m('search.saving_note'), made: '**/api/v1/notes', opens: /^\/notes\/[^/]+$/, heading: `${m('search.saved_heading')}: mulch`, failure: m('search.saved_note_failed') },
          { press: m('search.save_insight'), busy: m('search.saving_insight'), made: '**/api/v1/insights', opens: /^\/insights\/[^/]+$/, heading: 'mulch', failure: m('common.error_request_failed') },
        ]) {
          await open('/search?q=mulch', { token: saver.token, locale });
          const panel = page.getByTestId('answer-panel');
          await panel.getByText('Mulch keeps moisture in.').waitFor();
          // the button reads "Saving..." while its request runs
          const save = panel.getByRole('button', { name: exactly(press, busy) });
          // the first press fails and keeps the focus; Enter again keeps the answer and opens it
          await keyboardSaveAfterFailure(page, { url: made, method: 'POST', fail, save, failure: page.getByText(failure).first(), label: `"${press}"` });
          await page.waitForURL((url) => opens.test(url.pathname) && url.searchParams.get('returnTo') === '/search?q=mulch');
          await focusOnHeading(page, heading);
          await page.keyboard.press('Enter');
          await page.keyboard.press('Space');
        }
        // Back leads to the search, which the press was made on
        await page.goBack();
        await page.waitForURL((url) => url.pathname === '/search' && url.searchParams.get('q') === 'mulch');
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
      const notes = (await call(API, 'GET', '/notes?limit=50&note_type=standard', { token: saver.token })).json.items;
      const insights = (await call(API, 'GET', '/insights?limit=50', { token: saver.token })).json.insights;
      assert(notes.length === 2 && insights.length === 1, `one saved note beside the cited one, one insight: ${notes.length} and ${insights.length}`);
      await assertClean();
    }, { needsFake: true });
  }

  // ---------------------------------------------------------------- local vault (as inside the desktop)

  /** Opens a path as the desktop does: the stand-in shell bridge hands over the user's token. */
  const openAsDesktop = async (path, token) => {
    await open(path, { token });
    await page.evaluate((value) => localStorage.setItem('e2e-desktop-token', value), token);
    await page.goto(`${origin}${path}`);
  };

  // The full settings page shows once the core is ready, which needs the fake OpenAI host.
  await check('local vault: settings list a connected folder with its scan state; the insight page exports the memory file', async () => {
    const user = await account({ openai: true });
    const folder = join(vaultHome, `garden-${Date.now()}`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'Compost.md'), '---\ntitle: Compost\ntags: [soil]\n---\nTurn it weekly. [[Worms]]\n');
    writeFileSync(join(folder, 'Worms.md'), 'Worms like it damp. #soil\n');

    await openAsDesktop('/settings?section=vault-connections', user.token);
    await page.getByText(en('settings.vault_empty_title')).waitFor();
    await page.getByLabel(en('settings.vault_folder')).fill(folder);
    await page.getByRole('button', { name: en('settings.add_connection') }).click();
    const card = page.locator('[data-connection]');
    await card.getByText(folder, { exact: true }).waitFor();
    // The job workers scan the folder; the list polls until it shows the result.
    await card.getByText(/· 2 notes ·/).waitFor({ timeout: 30_000 });
    await card.getByText(en('settings.vault_status_idle')).waitFor();
    await card.getByText(en('settings.vault_flavor', { flavor: en('settings.vault_flavor_plain') })).waitFor();
    await assertClean();

    const insight = await call(API, 'POST', '/insights', {
      token: user.token,
      body: { title: 'Worms need damp soil', body: 'Keep the heap moist.', evidence_snippets: ['Worms like it damp.'] },
    });
    assert(insight.status === 201, `insight: ${insight.status} ${insight.text}`);
    await openAsDesktop(`/insights/${insight.json.doc_id}`, user.token);
    await page.getByRole('button', { name: en('insight_detail.export') }).click();
    const memoryDir = join(folder, 'Lumeth', 'Memory');
    // The export writes a temporary file and renames it: wait for the one finished file.
    const written = () => (existsSync(memoryDir) ? readdirSync(memoryDir) : []);
    await eventually(() => written().length === 1 && written()[0].endsWith('.md'), 'the memory file is written');
    const [name] = written();
    assert(/^\d{4}-\d{2}-\d{2}-worms-need-damp-soil-[0-9a-f]{8}\.md$/.test(name), `file name ${name}`);
    await page.getByText(en('insight_detail.exported', { path: `Lumeth/Memory/${name}` })).waitFor();
    const text = readFileSync(join(memoryDir, name), 'utf8');
    assert(text.includes('lumeth_type: memory\n') && text.endsWith('# Worms need damp soil\n\nKeep the heap moist.\n\n## Evidence\n\n- Worms like it damp.\n'), text);
  }, { needsFake: true });

  await check('local vault: a folder the service refuses (outside the home folder, not there) is said beside the form with its reason, in English and Japanese, the focus on it and the folder kept', async () => {
    const user = await account({ openai: true });
    const outside = mkdtempSync(join(tmpdir(), 'lumeth-outside-'));
    const missing = join(vaultHome, `gone-${Date.now()}`);
    try {
      for (const locale of ['en', 'ja']) {
        const m = (path, values) => msg(locale, path, values);
        await preferLocale(locale);
        await open('/settings?section=vault-connections', { token: user.token, locale });
        await page.evaluate((value) => localStorage.setItem('e2e-desktop-token', value), user.token);
        await page.goto(`${origin}/settings?section=vault-connections`);
        const field = page.getByLabel(m('settings.vault_folder'));
        await page.getByText(m('settings.vault_empty_title')).waitFor();
        for (const [folder, reason] of [
          [outside, m('settings.vault_error_outside_home')],
          [missing, m('settings.vault_error_missing', { path: missing })],
        ]) {
          await field.fill(folder);
          await field.press('Enter');
          const refusal = page.locator('form').filter({ has: field }).getByRole('alert');
          await refusal.getByText(m('settings.vault_create_failed_reason', { reason }), { exact: true }).waitFor();
          await eventually(() => refusal.evaluate((el) => el === document.activeElement), `${locale}: the focus is on the refusal`);
          assert((await field.getAttribute('aria-invalid')) === 'true', `${locale}: the field is marked`);
          assert((await field.inputValue()) === folder, `${locale}: the folder stays in the field`);
          assert((await page.getByTestId('settings-alert').count()) === 0, `${locale}: nothing at the top of the page`);
          // one more key changes nothing
          await page.keyboard.press('Space');
          assert((await field.inputValue()) === folder, `${locale}: a key after the refusal changes nothing`);
        }
      }
      const stored = await call(API, 'GET', '/local-vault/connections', { token: user.token });
      assert(stored.status === 200 && stored.json.length === 0, `nothing connected: ${stored.text}`);
    } finally {
      rmSync(outside, { recursive: true, force: true });
      await page.unroute('**/api/v1/auth/me');
    }
  }, { needsFake: true });

  // ---------------------------------------------------------------- screenshots

  const shotUser = await account({ openai: Boolean(ctx.backend?.control) });
  const garden = await project(shotUser.token, { name: 'Garden', description: 'Plants, soil and water', color: '#22c55e', icon: '🌱' });
  await project(shotUser.token, { name: 'Kitchen', color: '#3b82f6', icon: 'K' });
  const shelved = await project(shotUser.token, { name: 'Shelved', color: '#6366f1' });
  await post(shotUser.token, `/projects/${shelved.project_id}/archive`, undefined, 200);
  const shotNotes = [];
  for (const title of ['Compost basics', 'Compost timing', 'Compost and worms', 'Compost smells']) {
    shotNotes.push(await note(shotUser.token, { title, body: `<p>${title}: compost turns scraps into soil.</p>`, project_id: garden.project_id }));
  }
  const shotInsight = await post(shotUser.token, '/insights', {
    title: 'Compost needs air',
    body: '## Why\n\nTurning the pile **weekly** keeps it aerobic.\n\n- less smell\n- faster soil',
    status: 'active',
    tags: ['compost', 'garden'],
    source_doc_ids: [shotNotes[0].note_id],
  });
  for (const locale of LOCALES) {
    await check(`screenshots in ${locale}: projects list and page, capture start, search with an answer and relevance, insight page`, async () => {
      const screenshot = screenshotter(page, RESULTS, locale);
      const shot = async (name) => {
        const overflow = await page.evaluate(() => {
          const root = document.scrollingElement;
          const wide = [...document.querySelectorAll('main *')].filter((el) => el.getBoundingClientRect().right > root.clientWidth + 1);
          return { scrollX: window.scrollX, width: root.scrollWidth - root.clientWidth, wide: wide.slice(0, 3).map((el) => `${el.tagName}.${el.className}`) };
        });
        assert(overflow.width <= 0 && overflow.scrollX === 0, `${name} in ${locale} is wider than the window: ${JSON.stringify(overflow)}`);
        await screenshot(name);
      };
      await preferLocale(locale);
      await open('/projects', { token: shotUser.token, locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'projects.title') }).waitFor();
      await page.locator('[data-testid="project-card"]').nth(1).waitFor();
      await page.getByRole('button', { name: msg(locale, 'projects.archived_toggle', { count: 1 }) }).click();
      await page.evaluate(() => document.fonts.ready);
      await shot('projects');
      await open(`/projects/${garden.project_id}`, { token: shotUser.token, locale });
      await page.getByTestId('project-count-note_count').getByText('4', { exact: true }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('project-page');
      await open('/inbox', { token: shotUser.token, locale });
      await page.getByRole('heading', { level: 2, name: msg(locale, 'inbox.quick_start') }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('capture-start');
      if (ctx.backend?.control) {
        await waitIndexed(shotUser.token, 'compost', 5);
        await knobAnswer('Compost turns kitchen scraps into soil; turn it weekly so that it stays aerobic.', [shotNotes[0].note_id, shotNotes[1].note_id]);
        await open('/search?q=compost', { token: shotUser.token, locale });
        await page.getByTestId('answer-text').waitFor();
        await page.getByRole('button', { name: msg(locale, 'search.explain_relevance') }).click();
        await page.locator('[data-testid="card-explain"]').first().waitFor();
        await page.evaluate(() => document.fonts.ready);
        await shot('search');
      }
      await open(`/insights/${shotInsight.doc_id}`, { token: shotUser.token, locale });
      await page.getByTestId('insight-preview').locator('strong').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await shot('insight');
      await page.unroute('**/api/v1/auth/me');
      await assertClean();
    });
  }

  return { figures, shots };
}
