// Browser tests of the writer pages (outputs list, new output, the five-step
// workspace) against the real backend and its scripted fake LLM, with their
// performance figures. Run by e2e.mjs, which hands over its helpers.
import { awayAndBack, eventually, holdRoute, minutesBetween, screenshotter, watchQuestions } from './e2e-support.mjs';

// The evidence search's warning when it finds too little, as the service words it.
const LIMITED_EVIDENCE = 'Limited evidence found. Consider adding more notes or sources about this topic.';

const sse = (events) => events.map(([name, data]) => `event: ${name}\n${String(data).split('\n').map((line) => `data: ${line}`).join('\n')}\n\n`).join('');

export async function writerChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, origin, backend, control } = ctx;
  const figures = [];
  const withFake = Boolean(backend.control);

  const user = await account({ openai: withFake });
  const token = user.token;
  const makeOutput = async (body, who = token) => {
    const created = await call(API, 'POST', '/outputs', { token: who, body: { output_type: 'standard', ...body } });
    assert(created.status === 201 || created.status === 200, `output creation answered ${created.status}: ${created.text}`);
    return created.json.output;
  };
  const makeVersion = async (id, body, who = token) => {
    const made = await call(API, 'POST', `/outputs/${id}/versions`, { token: who, body });
    assert(made.status === 201 || made.status === 200, `version answered ${made.status}: ${made.text}`);
    return made.json.version;
  };
  const getOutput = async (id, who = token) => (await call(API, 'GET', `/outputs/${id}`, { token: who })).json.output;
  const guide = () => page.getByTestId('guide-description');
  const primary = () => page.getByTestId('guide-primary');
  const IDEAS = Array.from({ length: 5 }, (_, i) => ({
    id: `idea-${i + 1}`,
    suggestion_type: ['unexplored_session', 'knowledge_gap', 'connection'][i % 3],
    title: `Idea ${i + 1} <b>bold</b>`,
    description: `Why idea ${i + 1} matters`,
    suggested_type: 'deep',
    suggested_goal: `Goal of idea ${i + 1}`,
    suggested_tags: ['alpha', 'beta'],
    score: 0.9,
    source_refs: [],
  }));
  const routeIdeas = () => page.route('**/api/v1/outputs/suggestions', (route) => route.fulfill({ json: { suggestions: IDEAS } }));

  // Notes the evidence search finds; their indexing may call the fake LLM, so it settles first.
  const notes = [];
  for (const [title, body] of [
    ['Roses need sun', '<p>Garden roses need six hours of sun and well drained soil for writing about gardens.</p>'],
    ['Tulips in spring', '<p>Tulips flower in spring; the garden plan puts them beside the roses.</p>'],
  ]) {
    const made = await call(API, 'POST', '/notes', { token, body: { title, body, tags: [] } });
    assert(made.status === 201 || made.status === 200, `note answered ${made.status}: ${made.text}`);
    notes.push(made.json.note_id);
  }
  const settleLlm = async () => {
    if (!withFake) return;
    let last = -1;
    for (let round = 0; round < 15; round += 1) {
      const seen = (await control('GET', '/requests?path=/v1/chat/completions')).length;
      if (seen === last) return;
      last = seen;
      await sleep(1500);
    }
  };

  // ---------------------------------------------------------------- list and new output

  await check('writer: the list with type tabs and paging address; a dismissed writing idea stays hidden after a reload', async () => {
    await makeOutput({ title: 'A short one', output_type: 'short', tags: ['one', 'two', 'three', 'four', 'five'] });
    await makeOutput({ title: 'Old report', output_type: 'report' });
    await routeIdeas();
    await open('/writer?type=report', { token });
    await page.getByRole('heading', { level: 1, name: en('outputs.title') }).waitFor();
    assert((await page.getByRole('tab', { name: en('outputs.filter_deep'), selected: true }).count()) === 1, 'Deep selected for type=report');
    await page.getByTestId('output-card').filter({ hasText: 'Old report' }).waitFor();
    assert((await page.getByTestId('output-card').count()) === 1, 'only the deep output');
    await page.getByRole('tab', { name: en('outputs.filter_all') }).click();
    await eventually(async () => pathOf() === '/writer', 'choosing All removes type');
    await page.getByTestId('output-card').filter({ hasText: 'A short one' }).getByText('5 tags').waitFor();
    const ideas = page.getByTestId('writing-idea');
    await ideas.first().waitFor();
    assert((await ideas.count()) === 4, `four ideas shown, got ${await ideas.count()}`);
    await page.getByRole('button', { name: `${en('common.dismiss')}: Idea 2 <b>bold</b>` }).click();
    await page.getByText('Idea 5 <b>bold</b>').waitFor();
    await page.reload();
    await ideas.first().waitFor();
    const titles = await ideas.evaluateAll((els) => els.map((el) => el.querySelector('span + span')?.textContent ?? el.textContent));
    assert(!titles.some((title) => title.includes('Idea 2')), `idea 2 stays hidden: ${titles.join(' | ')}`);
    assert(titles.some((title) => title.includes('Idea 5')), 'the fifth idea moved up');

    // a page beyond the last moves to the last once the list has loaded
    const pager = await account();
    await Promise.all(Array.from({ length: 51 }, (_, i) => makeOutput({ title: `Paged ${i}` }, pager.token)));
    await open('/writer?page=5', { token: pager.token });
    await eventually(async () => pathOf() === '/writer?page=2', `moved to page 2 (at ${pathOf()})`);
    await page.getByText(en('outputs.page_of', { page: 2, totalPages: 2 })).waitFor();
    await page.getByRole('button', { name: en('outputs.previous') }).click();
    await eventually(async () => pathOf() === '/writer', 'page 1 leaves the address');
    await assertClean();
  });

  await check('writer: a writing idea prefills the new-output form; a blank title is refused; a session output keeps session_id', async () => {
    await routeIdeas();
    await open('/writer', { token });
    await page.getByRole('link', { name: en('outputs.write_about_this') }).first().click();
    await page.waitForURL((url) => url.pathname === '/writer/new');
    const title = page.locator('#output-title');
    assert((await title.inputValue()).startsWith('Idea 1'), 'title prefilled');
    assert(await page.getByRole('radio', { name: new RegExp(en('outputs.type_deep')) }).isChecked(), 'deep chosen');
    assert((await page.locator('#output-goal').inputValue()) === 'Goal of idea 1', 'goal prefilled and details open');
    await title.fill('   ');
    await page.getByTestId('create-output').click();
    await page.getByText(en('outputs.title_required')).waitFor();
    await title.fill('From an idea');
    await page.getByTestId('create-output').click();
    await page.waitForURL((url) => /^\/writer\/[^/]+$/.test(url.pathname) && url.pathname !== '/writer/new');
    assert(new URL(page.url()).searchParams.get('returnTo') === '/writer', `returnTo kept: ${page.url()}`);
    const id = new URL(page.url()).pathname.split('/')[2];
    const stored = await getOutput(id);
    assert(stored.output_type === 'deep' && stored.goal === 'Goal of idea 1' && stored.tags.join(',') === 'alpha,beta', `stored ${JSON.stringify(stored)}`);

    const session = await call(API, 'POST', '/think-sessions', { token, body: { topic: 'A session' } });
    const sessionId = session.json?.session_id ?? session.json?.session?.session_id;
    if (sessionId) {
      await open(`/writer/new?session_id=${sessionId}&type=memo`, { token });
      await page.getByText(en('outputs.from_session_banner')).waitFor();
      assert(await page.getByRole('radio', { name: new RegExp(en('outputs.type_standard')) }).isChecked(), 'memo keeps Standard');
      await page.locator('#output-title').fill('From a session');
      await page.getByTestId('create-output').click();
      await page.waitForURL((url) => url.pathname !== '/writer/new' && url.searchParams.get('session_id') === sessionId);
      const made = await getOutput(new URL(page.url()).pathname.split('/')[2]);
      assert(made.source_session_id === sessionId, `source session ${JSON.stringify(made)}`);
      await page.getByRole('link', { name: en('outputs.from_session') }).waitFor();
    } else {
      console.log(`       (no session made: ${session.status} ${session.text.slice(0, 120)})`);
    }
    await assertClean();
  });

  // ---------------------------------------------------------------- typing on through the create

  const BRIEF_FIELDS = ['output-title', 'output-goal', 'output-tags'];
  /**
   * The new-output form opened from the outputs list (so that Back leads there) in `locale`,
   * with `title` typed, its details open with a goal, and a mark on each of its fields.
   */
  const openMarkedForm = async (locale, title) => {
    await ctx.preferLocale(locale);
    await open('/writer', { token, locale });
    await page.getByRole('link', { name: msg(locale, 'outputs.new_output') }).first().click();
    await page.waitForURL((url) => url.pathname === '/writer/new');
    await page.locator('#output-title').pressSequentially(title);
    await page.getByRole('button', { name: msg(locale, 'outputs.show_details') }).click();
    await page.locator('#output-goal').fill('A goal');
    await page.evaluate((ids) => {
      for (const id of ids) document.getElementById(id).__e2eMark = id;
    }, BRIEF_FIELDS);
  };
  /** Whether the fields marked on the form are the very elements the page shows now. */
  const sameFields = () => page.evaluate((ids) => ids.every((id) => document.getElementById(id)?.__e2eMark === id), BRIEF_FIELDS);
  const focusIn = (selector) => page.locator(selector).evaluate((element) => element === document.activeElement);
  /** The creates of outputs sent from now on. */
  const countCreates = () => {
    let creates = 0;
    const onRequest = (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/v1/outputs') creates += 1;
    };
    page.on('request', onRequest);
    return { count: () => creates, stop: () => page.off('request', onRequest) };
  };
  /** The workspace the form moved to: its output's id; the move kept `returnTo`. */
  const workspaceId = () => {
    const address = new URL(page.url());
    assert(address.searchParams.get('returnTo') === '/writer', `returnTo kept: ${page.url()}`);
    return address.pathname.split('/')[2];
  };

  for (const locale of ['en', 'ja']) {
    // the field typed on in, how "Create" is pressed, and how long the create is held (0: it answers at once)
    const runs =
      locale === 'en'
        ? ['title', 'tags'].flatMap((field) => (field === 'title' ? ['mouse', 'Enter'] : ['mouse']).flatMap((how) => [0, 300, 1500].map((ms) => [field, how, ms])))
        : [
            ['title', 'mouse', 1500],
            ['title', 'Enter', 0],
            ['tags', 'mouse', 300],
          ];
    await check(`writer: keys typed on through the create (a mouse press on "Create", or Enter in the title; the create answered at once, or held 0.3 s and 1.5 s) stay in the field they are typed in, the title or the tags, through the move to the workspace: the same elements, every key stored in its own field, the goal untouched; one output; Back then leads to the outputs list (${locale})`, async () => {
      const m = (path, values) => msg(locale, path, values);
      try {
        for (const [field, how, ms] of runs) {
          const label = `${field}, ${how}, ${ms} ms`;
          const title = `Typed on (${label}, ${locale})`;
          await openMarkedForm(locale, title);
          const selector = field === 'title' ? '#output-title' : '#output-tags';
          await page.locator(selector).focus();
          await page.keyboard.press('End');
          const creates = countCreates();
          const hold = ms > 0 ? await holdRoute(page, '**/api/v1/outputs', { method: 'POST' }) : null;
          let typed = '';
          try {
            if (how === 'Enter') await page.keyboard.press('Enter');
            else await page.getByTestId('create-output').click();
            if (hold) {
              await eventually(() => hold.held() === 1, `${label}: the create is held`);
              await page.getByTestId('create-output').getByText(m('outputs.creating')).waitFor();
              setTimeout(() => hold.release(), ms);
            }
            // typed on without a pause (in the title one more Enter among the keys, which creates
            // nothing more), on through the page's move and beyond it
            let moved = 0;
            for (let n = 1; moved < 8; n += 1) {
              const key = field === 'title' ? (n === 4 ? 'Enter' : `-${n}`) : `t${n}`;
              if (key === 'Enter') await page.keyboard.press('Enter');
              else {
                await page.keyboard.type(key, { delay: 20 });
                typed += key;
              }
              if (moved > 0 || new URL(page.url()).pathname !== '/writer/new') moved += 1;
              assert(n < 400, `${label}: the page moves to the workspace`);
            }
          } finally {
            await hold?.stop();
          }
          const id = workspaceId();
          await page.getByTestId('guide-bar').waitFor();
          assert(await sameFields(), `${label}: the title, goal and tag fields are the elements the form had`);
          assert(await focusIn(selector), `${label}: the caret stays in the ${field}`);
          const shown = await page.locator(selector).inputValue();
          assert(shown === (field === 'title' ? `${title}${typed}` : typed), `${label}: the field holds every key: ${JSON.stringify(shown)}, typed ${JSON.stringify(typed)}`);
          // leaving the field stores its words
          await page.keyboard.press('Tab');
          await eventually(async () => {
            const stored = await getOutput(id);
            return field === 'title' ? stored.title === `${title}${typed}` : stored.tags.join() === typed;
          }, `${label}: every key is stored in the ${field}, in order: ${typed}`);
          const stored = await getOutput(id);
          assert(stored.goal === 'A goal' && stored.title === (field === 'title' ? `${title}${typed}` : title), `${label}: each word in its own field: ${JSON.stringify(stored)}`);
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          creates.stop();
          assert(creates.count() === 1, `${label}: ${creates.count()} creates`);
          const listed = (await call(API, 'GET', '/outputs?limit=100', { token })).json.outputs.filter((item) => item.title.startsWith(title));
          assert(listed.length === 1, `${label}: ${listed.length} outputs`);
          await page.goBack();
          await page.waitForURL((url) => url.pathname === '/writer');
          await assertClean();
        }
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    });

    await check(`writer: a composition of the input method in the title runs on through the create and the move to the workspace (devtools input-method events), and the title is what it committed (${locale})`, async () => {
      const title = `Composed ${locale}`;
      const [composing, more, committed] = locale === 'ja' ? ['にほ', 'にほんご', '日本語'] : ['ga', 'gard', 'garden'];
      const cdp = await page.context().newCDPSession(page);
      try {
        await openMarkedForm(locale, title);
        await page.locator('#output-title').focus();
        await page.keyboard.press('End');
        const hold = await holdRoute(page, '**/api/v1/outputs', { method: 'POST' });
        try {
          await page.getByTestId('create-output').click();
          await eventually(() => hold.held() === 1, 'the create is held');
          await cdp.send('Input.imeSetComposition', { text: composing, selectionStart: composing.length, selectionEnd: composing.length });
          hold.release();
          await page.waitForURL((url) => url.pathname !== '/writer/new');
          await page.getByTestId('guide-bar').waitFor();
          await cdp.send('Input.imeSetComposition', { text: more, selectionStart: more.length, selectionEnd: more.length });
          await cdp.send('Input.insertText', { text: committed });
        } finally {
          await hold.stop();
        }
        const id = workspaceId();
        assert(await sameFields(), 'the title, goal and tag fields are the elements the form had');
        const shown = await page.locator('#output-title').inputValue();
        assert(shown === `${title}${committed}`, `the title is what the input method committed: ${JSON.stringify(shown)}`);
        await page.keyboard.press('Tab');
        await eventually(async () => (await getOutput(id)).title === `${title}${committed}`, 'the committed title is stored');
        assert((await getOutput(id)).goal === 'A goal', 'the goal untouched');
        await assertClean();
      } finally {
        await cdp.detach().catch(() => undefined);
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  // ---------------------------------------------------------------- keys in the brief's fields

  /** What a field shows and where its caret is. */
  const fieldState = (field) => field.evaluate((element) => ({ value: element.value, caret: element.selectionStart, end: element.selectionEnd }));
  /**
   * Key scripts for a field holding `words`, each step with what the field must show after it
   * (the caret right after the last key): Space and Backspace at the end and at the start, words
   * typed and taken back, an ideographic space, a composition of the input method.
   */
  const keyScripts = (locale) => {
    const letter = locale === 'ja' ? 'す' : 's';
    const [reading, committed] = locale === 'ja' ? ['にわ', '庭'] : ['gar', 'garden'];
    const kb = page.keyboard;
    const back = async (times) => {
      for (let n = 0; n < times; n += 1) await kb.press('Backspace');
    };
    return [
      ['Space, Backspace and a letter at the end', 'End', [
        [() => kb.press('Space'), (w) => [`${w} `, w.length + 1]],
        [() => kb.press('Backspace'), (w) => [w, w.length]],
        [() => kb.type(letter), (w) => [`${w}${letter}`, w.length + letter.length]],
      ]],
      ['" XYZ", four Backspaces and a letter at the end', 'End', [
        [() => kb.type(' XYZ'), (w) => [`${w} XYZ`, w.length + 4]],
        [() => back(4), (w) => [w, w.length]],
        [() => kb.type(letter), (w) => [`${w}${letter}`, w.length + letter.length]],
      ]],
      ['Space, Backspace and a letter at the start', 'Home', [
        [() => kb.press('Space'), (w) => [` ${w}`, 1]],
        [() => kb.press('Backspace'), (w) => [w, 0]],
        [() => kb.type('A'), (w) => [`A${w}`, 1]],
      ]],
      ['an ideographic space, Backspace and a letter at the end', 'End', [
        [() => kb.insertText('\u3000'), (w) => [`${w}\u3000`, w.length + 1]],
        [() => kb.press('Backspace'), (w) => [w, w.length]],
        [() => kb.type(letter), (w) => [`${w}${letter}`, w.length + letter.length]],
      ]],
      ['Space, Backspace and a composition of the input method at the end', 'End', [
        [() => kb.press('Space'), (w) => [`${w} `, w.length + 1]],
        [() => kb.press('Backspace'), (w) => [w, w.length]],
        [async (cdp) => {
          await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
          await cdp.send('Input.insertText', { text: committed });
        }, (w) => [`${w}${committed}`, w.length + committed.length]],
      ]],
    ];
  };
  /**
   * Runs every key script in the brief's title and goal of the output `id` open on the Goal
   * step: each key does in the field what was pressed, caret included, and once the field is left
   * the output stores just that, and the field still shows it.
   */
  const runKeyScripts = async (id, locale, label) => {
    const m = (path, values) => msg(locale, path, values);
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const [part, selector] of [['title', '#output-title'], ['goal', '#output-goal']]) {
        const field = page.locator(selector);
        for (const [script, caret, steps] of keyScripts(locale)) {
          const what = `${label}, the ${part}: ${script}`;
          const words = await field.inputValue();
          await field.click();
          await page.keyboard.press(caret);
          for (const [act, expected] of steps) {
            await act(cdp);
            const [value, at] = expected(words);
            const shown = await fieldState(field);
            assert(shown.value === value && shown.caret === at && shown.end === at, `${what}: the field shows ${JSON.stringify(shown)}, the keys made ${JSON.stringify({ value, caret: at })}`);
          }
          const made = await field.inputValue();
          await page.keyboard.press('Tab');
          await eventually(async () => (await getOutput(id))[part] === made.trim(), `${what}: the output stores ${JSON.stringify(made.trim())}`);
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          const after = await field.inputValue();
          assert(after === made, `${what}: once stored, the field shows ${JSON.stringify(after)}, the keys made ${JSON.stringify(made)}`);
        }
      }
    } finally {
      await cdp.detach().catch(() => undefined);
    }
  };

  for (const locale of ['en', 'ja']) {
    const words = locale === 'ja' ? { title: '庭の計画', goal: 'バラと土' } : { title: 'Garden plan', goal: 'Plant roses and soil' };
    await check(`writer: Space and Backspace at the end and at the start of the brief's title and goal, words typed and taken back, an ideographic space and a composition of the input method do in the field just what was pressed, caret included, and the output stores just that: an output opened from the outputs list, and one just made on /writer/new (${locale})`, async () => {
      await ctx.preferLocale(locale);
      try {
        // an output opened from the outputs list, on its Goal step
        const listed = await makeOutput({ title: `${words.title} (${locale}, listed)`, goal: words.goal });
        await open('/writer', { token, locale });
        await page.getByTestId('output-card').filter({ hasText: listed.title }).getByRole('link').first().click();
        await page.waitForURL((url) => url.pathname === `/writer/${listed.output_id}`);
        await page.locator('#output-goal').waitFor();
        await runKeyScripts(listed.output_id, locale, 'listed');

        // one just made on the new-output form
        await open('/writer/new', { token, locale });
        await page.locator('#output-title').focus();
        await page.keyboard.insertText(`${words.title} (${locale}, new)`);
        await page.getByRole('button', { name: msg(locale, 'outputs.show_details') }).click();
        await page.locator('#output-goal').focus();
        await page.keyboard.insertText(words.goal);
        await page.getByTestId('create-output').click();
        await page.waitForURL((url) => url.pathname !== '/writer/new');
        await page.getByTestId('guide-bar').waitFor();
        const made = new URL(page.url()).pathname.split('/')[2];
        await runKeyScripts(made, locale, 'new');
        await assertClean();
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    });

    await check(`writer: a brief field whose save failed says so only while it holds the words that failed: typed back to the stored ones, the title emptied or the failed tag removed, the field and the badge both say nothing is unsaved (${locale})`, async () => {
      const m = (path, values) => msg(locale, path, values);
      await ctx.preferLocale(locale);
      const output = await makeOutput({ title: words.title, goal: words.goal });
      const refuse = (route) =>
        route.request().method() === 'PATCH'
          ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } })
          : route.fallback();
      await page.route(`**/api/v1/outputs/${output.output_id}`, refuse);
      try {
        await open(`/writer/${output.output_id}`, { token, locale });
        const card = page.getByTestId('brief');
        const badge = page.getByTestId('save-state');
        const failedShown = async () => (await card.innerText()).includes(m('common.save_failed_retry'));
        const added = locale === 'ja' ? 'を育てる' : ' more';
        const tag = locale === 'ja' ? '日陰' : 'shade';
        // the field, the words that fail, and how they are taken back
        const cases = [
          ['the goal typed back', '#output-goal', added, async () => { for (const _ of added) await page.keyboard.press('Backspace'); }],
          ['the title typed back', '#output-title', added, async () => { for (const _ of added) await page.keyboard.press('Backspace'); }],
          ['the title emptied', '#output-title', added, async () => { await page.keyboard.press('ControlOrMeta+a'); await page.keyboard.press('Backspace'); }],
          ['the tag removed', '#output-tags', `${tag}`, () => page.keyboard.press('Backspace')],
        ];
        for (const [what, selector, typed, takeBack] of cases) {
          const field = page.locator(selector);
          await field.click();
          await page.keyboard.press('End');
          await page.keyboard.insertText(typed);
          // leaving sends it (a tag is sent as it is added), which the service refuses
          await page.keyboard.press(selector === '#output-tags' ? 'Enter' : 'Tab');
          await eventually(failedShown, `${what}: the field says the save failed`);
          await badge.getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
          await field.click();
          await page.keyboard.press('End');
          await takeBack();
          // at once, before the field is left: the field agrees with the badge
          await badge.getByText(m('outputs.saved'), { exact: true }).waitFor();
          assert(!(await failedShown()), `${what}: the badge says "Saved" while the field says the save failed`);
          await page.keyboard.press('Tab');
          await badge.getByText(m('outputs.saved'), { exact: true }).waitFor();
          assert(!(await failedShown()), `${what}: once left, the field says the save failed`);
          if (what === 'the title emptied') {
            await card.getByText(m('outputs.title_kept', { title: words.title })).waitFor();
            await page.locator('#output-title').fill(words.title);
            await page.keyboard.press('Tab');
          }
        }
        const stored = await getOutput(output.output_id);
        assert(stored.title === words.title && stored.goal === words.goal && stored.tags.length === 0, `stored: ${JSON.stringify(stored)}`);
        await assertClean();
      } finally {
        await page.unroute(`**/api/v1/outputs/${output.output_id}`, refuse);
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  for (const locale of ['en', 'ja']) {
    await check(`writer: a move made while a new output is created (the create held; the sidebar's "Library", the quick search, Back) waits for it and stores what was typed; coming back to the form's history entry (Back, Forward) opens the output's workspace in its place, which a reload keeps, never an empty "New output" form (${locale})`, async () => {
      const m = (path, values) => msg(locale, path, values);
      await ctx.preferLocale(locale);
      // how the person leaves, where that lands, and how they come back to the form's entry
      const moves = [
        ['the sidebar\'s "Library"', () => page.locator('#desktop-sidebar-nav').getByRole('link', { name: m('nav.library') }).click(), (url) => url.pathname === '/library', () => page.goBack()],
        ['the quick search', async () => {
          await page.getByTestId('quick-search-input').click();
          await page.keyboard.insertText(locale === 'ja' ? 'バラ' : 'roses');
          await page.keyboard.press('Enter');
        }, (url) => url.pathname === '/search', async () => {
          await page.goBack();
        }],
        ['Back', () => page.goBack(), (url) => url.pathname === '/writer', () => page.goForward()],
      ];
      try {
        for (const [how, leave, landed, comeBack] of moves) {
          const title = `Left while created by ${how} (${locale})`;
          await open('/writer', { token, locale });
          await page.getByRole('link', { name: m('outputs.new_output') }).first().click();
          await page.waitForURL((url) => url.pathname === '/writer/new');
          await page.locator('#output-title').focus();
          await page.keyboard.insertText(title);
          const hold = await holdRoute(page, '**/api/v1/outputs', { method: 'POST' });
          try {
            await page.getByTestId('create-output').click();
            await eventually(() => hold.held() === 1, `${how}: the create is held`);
            await page.locator('#output-title').click();
            await page.keyboard.press('End');
            await page.keyboard.insertText(' 2');
            await leave();
            hold.release();
            await page.waitForURL(landed);
          } finally {
            await hold.stop();
          }
          // the page the person went to is on the screen, with no question asked
          await eventually(async () => (await page.locator('#output-title').count()) === 0, `${how}: the form has gone`);
          assert((await page.getByTestId('unsaved-changes').count()) === 0, `${how}: a question was asked`);
          const made = (await call(API, 'GET', '/outputs?limit=100', { token })).json.outputs.filter((item) => item.title.startsWith(title));
          assert(made.length === 1 && made[0].title === `${title} 2`, `${how}: the outputs made: ${JSON.stringify(made.map((item) => item.title))}`);
          const id = made[0].output_id;

          await comeBack();
          await page.waitForURL((url) => url.pathname === `/writer/${id}`);
          await page.getByTestId('guide-bar').waitFor();
          await page.getByRole('heading', { level: 1, name: `${title} 2` }).waitFor();
          assert((await page.getByRole('heading', { level: 1, name: m('outputs.new_title'), exact: true }).count()) === 0, `${how}: an empty "New output" form`);
          assert(new URL(page.url()).searchParams.get('returnTo') === '/writer', `${how}: the workspace keeps returnTo: ${page.url()}`);
          assert((await page.locator('#output-title').inputValue()) === `${title} 2`, `${how}: the title shown`);
          // a reload of that entry is the output's page too
          await page.reload();
          await page.getByRole('heading', { level: 1, name: `${title} 2` }).waitFor();
          assert(new URL(page.url()).pathname === `/writer/${id}`, `${how}: after a reload: ${page.url()}`);
          await assertClean();
        }
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  await check('writer: the title left while a new output is created (for the quick search), its save answered only once the workspace has opened on the output as created: the field keeps the words typed meanwhile (keys, a composition of the input method), and the quick search\'s move, whose save waits behind it, stores them and asks nothing (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        const m = (path, values) => msg(locale, path, values);
        await preferLocale(locale);
        const title = locale === 'ja' ? `作る間に離れた題（${Date.now()}）` : `Left for the search while created (${Date.now()})`;
        const [reading, committed] = locale === 'ja' ? ['つづき', 'の続き'] : ['', ' 2'];
        await open('/writer', { token, locale });
        await page.getByRole('link', { name: m('outputs.new_output') }).first().click();
        await page.waitForURL((url) => url.pathname === '/writer/new');
        await page.locator('#output-title').focus();
        await page.keyboard.insertText(title);
        const create = await holdRoute(page, '**/api/v1/outputs', { method: 'POST' });
        const save = await holdRoute(page, '**/api/v1/outputs/*', { method: 'PATCH' });
        try {
          await page.getByTestId('create-output').click();
          await eventually(() => create.held() === 1, `${locale}: the create is held`);
          await page.locator('#output-title').click();
          await page.keyboard.press('End');
          if (reading) await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
          await cdp.send('Input.insertText', { text: committed });
          // the title is left: its save waits for the create
          await page.getByTestId('quick-search-input').click();
          create.release();
          // the workspace opens on the output as created, read while the title's save is held
          await page.getByTestId('guide-bar').waitFor();
          await page.getByRole('heading', { level: 1, name: title }).waitFor();
          await eventually(() => save.held() === 1, `${locale}: the title's save is held`);
          assert((await page.locator('#output-title').inputValue()) === `${title}${committed}`, `${locale}: the title shown while its save runs`);
          // the move saves the fields first: behind the title's save
          await page.keyboard.insertText(locale === 'ja' ? 'バラ' : 'roses');
          await page.keyboard.press('Enter');
          save.release();
          await page.waitForURL((url) => url.pathname === '/search');
        } finally {
          await create.stop();
          await save.stop();
        }
        assert((await page.getByTestId('unsaved-changes').count()) === 0, `${locale}: a question was asked`);
        const made = (await call(API, 'GET', '/outputs?limit=100', { token })).json.outputs.filter((item) => item.title.startsWith(title));
        assert(made.length === 1 && made[0].title === `${title}${committed}`, `${locale}: the outputs made: ${JSON.stringify(made.map((item) => item.title))}`);
      }
    } finally {
      await cdp.detach().catch(() => undefined);
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('writer: the goal is saved on leaving the field; locked steps carry their hint', async () => {
    const output = await makeOutput({ title: 'Goal keeper' });
    await open(`/writer/${output.output_id}`, { token });
    await page.getByTestId('goal-field').fill('  Explain the garden plan  ');
    await page.getByTestId('goal-field').blur();
    await eventually(async () => (await getOutput(output.output_id)).goal === 'Explain the garden plan', 'goal stored trimmed');
    const locked = page.getByTestId('step-3');
    assert(await locked.isDisabled(), 'outline locked');
    assert((await locked.getAttribute('aria-label')) === `${en('outputs.step_outline')} — ${en('outputs.guide_evidence_none')}`, 'lock hint');
    await assertClean();
  });

  await check('writer: an output whose goal is stored elsewhere: opened again (Back) the Goal step shows it; with nothing typed the goal follows the next one as the window comes back; words typed in it are stored as the window is left, and the other window\'s later goal then shows (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const output = await makeOutput({ title: locale === 'ja' ? '二つの窓で書く庭の記事' : 'Two windows', goal: 'Roses and soil' });
        const elsewhere = async (goal) => {
          const answer = await call(API, 'PATCH', `/outputs/${output.output_id}`, { token, body: { goal } });
          assert(answer.status === 200, `the other window's save: ${answer.status} ${answer.text}`);
        };
        await open(`/writer/${output.output_id}?returnTo=%2Fwriter`, { token, locale });
        const goal = page.getByTestId('goal-field');
        await goal.waitFor();
        await page.locator('#desktop-sidebar-nav').getByRole('link', { name: msg(locale, 'nav.library') }).click();
        await page.waitForURL((url) => url.pathname === '/library');
        // the library is shown (the output's page has gone)
        await page.getByRole('heading', { level: 1, name: msg(locale, 'library.title') }).waitFor();
        await goal.waitFor({ state: 'detached' });
        await elsewhere('Roses, soil and water');
        await page.goBack();
        await eventually(async () => (await goal.inputValue()) === 'Roses, soil and water', `${locale}: opened again, the page shows the stored goal`);
        await awayAndBack(page, () => elsewhere('Roses and sun'));
        await eventually(async () => (await goal.inputValue()) === 'Roses and sun', `${locale}: the goal follows the stored one`);
        await goal.click();
        await page.keyboard.press('End');
        await cdp.send('Input.imeSetComposition', { text: 'みず', selectionStart: 2, selectionEnd: 2 });
        await cdp.send('Input.insertText', { text: 'と水' });
        await awayAndBack(page, async () => {
          await eventually(async () => (await getOutput(output.output_id)).goal === 'Roses and sunと水', `${locale}: leaving the window stores the words`);
          await elsewhere('Tulips only');
        });
        await eventually(async () => (await goal.inputValue()) === 'Tulips only', `${locale}: the other window's later goal shows`);
        assert((await page.getByTestId('stored-change').count()) === 0, `${locale}: nothing held back`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check('writer: a goal typed and not saved yet holds the page: a reload asks and keeps it, and Back with the focus in the field saves it first', async () => {
    const output = await makeOutput({ title: 'Goal held against leaving', goal: 'Explain' });
    // the output is opened in the app, so that Back is the app's own move
    await open('/writer', { token });
    await page.getByTestId('output-card').filter({ hasText: 'Goal held against leaving' }).getByRole('link').first().click();
    await page.waitForURL((url) => url.pathname === `/writer/${output.output_id}`);
    const goal = page.getByTestId('goal-field');
    await goal.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' the garden plan');
    const asked = page.waitForEvent('dialog');
    await page.evaluate(() => setTimeout(() => window.location.reload(), 0));
    const dialog = await asked;
    assert(dialog.type() === 'beforeunload', `a ${dialog.type()} dialog`);
    await dialog.dismiss();
    assert((await goal.inputValue()) === 'Explain the garden plan', `kept: ${await goal.inputValue()}`);
    assert((await getOutput(output.output_id)).goal === 'Explain', 'nothing saved while the page stays');
    await page.goBack();
    await page.waitForURL((url) => url.pathname === '/writer');
    await eventually(async () => (await getOutput(output.output_id)).goal === 'Explain the garden plan', 'the goal is saved before the move');
    assert((await page.getByTestId('unsaved-changes').count()) === 0, 'nothing asks: the goal was saved');
    await assertClean();
  });

  for (const locale of ['en', 'ja']) {
    await check(`writer: a goal whose save the service refuses (500) reads "Unsaved (Ctrl+S)" in the header, not "Saved"; "Stay" on the question a move then raises gives the focus to the step's content, not the link; Ctrl+S stores it, and the header says "Saved" (${locale})`, async () => {
      const m = (path, values) => msg(locale, path, values);
      const output = await makeOutput({ title: `Refused goal ${locale}` });
      const url = `**/api/v1/outputs/${output.output_id}`;
      const refuse = (route) =>
        route.request().method() === 'PATCH'
          ? route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } })
          : route.fallback();
      await ctx.preferLocale(locale);
      try {
        await open(`/writer/${output.output_id}`, { token, locale });
        await page.getByTestId('goal-field').click();
        await page.keyboard.type('Explain the plan');
        await page.route(url, refuse);
        await primary().click();
        await page.getByText(m('common.save_failed_retry')).first().waitFor();
        await page.locator('[data-testid="step-2"][aria-current="step"]').waitFor();
        const badge = page.getByTestId('save-state');
        await badge.getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
        // a move saves it first, which fails again: the question, and "Stay"
        await page.locator('#desktop-sidebar-nav').getByRole('link', { name: m('nav.library') }).click();
        await page.getByTestId('unsaved-changes').waitFor();
        await page.getByTestId('unsaved-changes-cancel').click();
        await page.getByTestId('unsaved-changes').waitFor({ state: 'detached' });
        await eventually(() => focusIn('[data-testid="step-content"]'), `the focus rests on the step's content: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
        assert(new URL(page.url()).pathname === `/writer/${output.output_id}`, 'the page stays');
        await badge.getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
        await page.unroute(url, refuse);
        await page.keyboard.press('Control+s');
        await badge.getByText(m('outputs.saved'), { exact: true }).waitFor();
        assert((await getOutput(output.output_id)).goal === 'Explain the plan', 'Ctrl+S stored the goal');
        await page.getByTestId('step-1').click();
        assert((await page.getByTestId('goal-field').inputValue()) === 'Explain the plan', 'the Goal step shows it');
        await assertClean();
      } finally {
        await page.unroute(url, refuse);
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  await check('writer: the Draft step offers one "Generate draft"; without chosen evidence (after a reload) the bar says why it is disabled', async () => {
    const output = await makeOutput({ title: 'Outline only', goal: 'roses garden sun' });
    await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body: null, citations: [] });
    await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) =>
      route.fulfill({ json: { evidence: [{ doc_id: notes[0], doc_type: 'note', title: 'Roses need sun', snippet: 'x', score: 0.9, source: 'fts', anchor_id: null }], has_sufficient_evidence: true, warning: null } }),
    );
    await open(`/writer/${output.output_id}`, { token });
    await page.getByTestId('step-4').and(page.locator('[aria-current="step"]')).waitFor();
    const generate = page.getByTestId('guide-bar').getByRole('button', { name: en('outputs.generate_draft'), exact: true });
    await guide().getByText(en('outputs.guide_draft_no_evidence')).waitFor();
    assert((await generate.count()) === 1, `"Generate draft" shown ${await generate.count()} times`);
    assert(await generate.isDisabled(), 'disabled without chosen evidence');
    // evidence chosen, the one button generates
    await page.getByTestId('step-2').click();
    await page.getByTestId('evidence-item').first().waitFor();
    await page.getByTestId('step-4').click();
    await guide().getByText(en('outputs.guide_draft_none')).waitFor();
    assert((await generate.count()) === 1 && (await generate.isEnabled()), 'one enabled "Generate draft"');
    await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
    await assertClean();
  });

  await check('writer: evidence search, then a second search keeps an unchosen item unchosen and manual items chosen', async () => {
    const output = await makeOutput({ title: 'Garden writing', goal: 'roses garden sun' });
    const item = (id, title) => ({ doc_id: id, doc_type: 'note', title, snippet: `About **${title}**`, score: 0.5, source: 'fts', anchor_id: null });
    let round = 0;
    await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) => {
      round += 1;
      const evidence = round === 1 ? [item(notes[0], 'Roses need sun'), item('doc-b', 'B')] : [item(notes[0], 'Roses need sun'), item('doc-b', 'B'), item('doc-c', 'C')];
      return route.fulfill({ json: { evidence, has_sufficient_evidence: true, warning: round === 2 ? 'Few sources found.' : null } });
    });
    await open(`/writer/${output.output_id}`, { token });
    await primary().click();
    // the search runs by itself on the first visit of the step
    await page.getByTestId('selection-count').getByText('2 of 2 selected').waitFor();
    await page.getByRole('checkbox', { name: 'B', exact: true }).uncheck();
    await page.getByRole('tab', { name: en('outputs.support_notes') }).click();
    await page.getByRole('button', { name: en('outputs.add_to_support', { title: 'Tulips in spring' }) }).click();
    await page.getByTestId('selection-count').getByText('2 of 3 selected').waitFor();
    await page.getByTestId('find-evidence').click();
    await page.getByTestId('evidence-warning').getByText('Few sources found.').waitFor();
    await page.getByTestId('selection-count').getByText('3 of 4 selected').waitFor();
    assert(!(await page.getByRole('checkbox', { name: 'B', exact: true }).isChecked()), 'B stays unchosen');
    assert(await page.getByRole('checkbox', { name: 'C', exact: true }).isChecked(), 'C is chosen');
    assert(await page.getByRole('checkbox', { name: 'Tulips in spring' }).isChecked(), 'the manual note stays chosen');
    await guide().getByText(en('outputs.guide_evidence_chosen')).waitFor();
    await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
    await assertClean();
  });

  await check(
    "writer: the service's warning about thin evidence reads in the interface language",
    async () => {
      // a vault with nothing else in it: the service finds too little and says so in its own English sentence
      const person = await account({ openai: true });
      const output = await makeOutput({ title: 'Thin evidence', goal: 'roses garden sun' }, person.token);
      const answered = page.waitForResponse((response) => response.url().endsWith(`/outputs/${output.output_id}/retrieve-evidence`));
      try {
        await ctx.preferLocale('ja');
        await open(`/writer/${output.output_id}`, { token: person.token, locale: 'ja' });
        await primary().click();
        const { warning } = await (await answered).json();
        assert(warning === LIMITED_EVIDENCE, `the service warned: ${warning}`);
        await page.getByTestId('evidence-warning').getByText(msg('ja', 'outputs.evidence_limited'), { exact: true }).waitFor();
        await assertClean();
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    },
    { needsFake: true },
  );

  // ---------------------------------------------------------------- generation

  /** An output on the Outline step with the two notes chosen as evidence, in English unless told. */
  const toOutlineStep = async (title, locale = 'en') => {
    const output = await makeOutput({ title, goal: 'roses garden sun' });
    await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) =>
      route.fulfill({
        json: {
          evidence: notes.map((id, i) => ({ doc_id: id, doc_type: 'note', title: i ? 'Tulips in spring' : 'Roses need sun', snippet: 'garden', score: 0.8, source: 'fts', anchor_id: null })),
          has_sufficient_evidence: true,
          warning: null,
        },
      }),
    );
    await open(`/writer/${output.output_id}`, { token, locale });
    await primary().click();
    await page.getByTestId('selection-count').getByText(msg(locale, 'outputs.selected_of', { selected: 2, total: 2 })).waitFor();
    await primary().click();
    await guide().getByText(msg(locale, 'outputs.guide_outline_none')).waitFor();
    return output;
  };

  await check('writer: an outline streamed as plain lines; edit, reorder with Alt+arrows, delete with undo', async () => {
    const output = await toOutlineStep('Plain outline');
    await page.route(`**/api/v1/outputs/${output.output_id}/generate-outline`, (route) =>
      route.fulfill({
        headers: { 'content-type': 'text/event-stream' },
        body: sse([['chunk', '## Why gardens'], ['chunk', '\n1. The setting\n### A <img src=x> detail'], ['done', '{}']]),
      }),
    );
    await primary().click();
    const items = page.getByTestId('outline-item');
    await items.nth(2).waitFor();
    const titles = () => page.getByTestId('outline-title').evaluateAll((els) => els.map((el) => el.value));
    assert(JSON.stringify(await titles()) === JSON.stringify(['Why gardens', 'The setting', 'A <img src=x> detail']), `titles ${await titles()}`);
    assert((await items.evaluateAll((els) => els.map((el) => el.dataset.level))).join() === '2,1,3', 'levels 2, 1, 3');
    assert((await page.locator('[data-testid="outline-list"] img').count()) === 0, 'markup stays text');
    await page.getByTestId('save-state').getByText(/Unsaved/).waitFor();
    await page.getByTestId('outline-title').first().fill('Why gardens matter');
    await page.getByRole('button', { name: en('outputs.reorder_label', { position: 1, total: 3 }) }).press('Alt+ArrowDown');
    assert((await titles())[1] === 'Why gardens matter', `moved down: ${await titles()}`);
    await page.getByRole('button', { name: en('outputs.delete_item', { name: 'The setting' }) }).click();
    assert((await items.count()) === 2, 'deleted');
    await page.getByTestId('outline-undo').getByRole('button').click();
    assert(JSON.stringify(await titles()) === JSON.stringify(['The setting', 'Why gardens matter', 'A <img src=x> detail']), `undo restores: ${await titles()}`);
    await page.unroute(`**/api/v1/outputs/${output.output_id}/generate-outline`);
    await assertClean();
  });

  await check('writer: once the outline a press on the guide\'s "Generate outline" asked for is in (the press by mouse, Enter or Space), the focus rests on the Outline heading: one more Space adds no section and leaves the save state as it was', async () => {
    const heading = page.getByRole('heading', { level: 2, name: en('outputs.outline_heading') });
    const active = () => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100) ?? null);
    // how the person presses the guide's button
    const presses = [
      ['a mouse click', () => primary().click()],
      ['Enter', () => primary().press('Enter')],
      ['Space', () => primary().press('Space')],
    ];
    for (const [how, press] of presses) {
      const output = await toOutlineStep(`Outline asked for by ${how}`);
      const id = output.output_id;
      await page.route(`**/api/v1/outputs/${id}/generate-outline`, (route) =>
        route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', '## Roses\n## Tulips'], ['done', '{}']]) }),
      );
      const saves = [];
      const onRequest = (request) => {
        if (request.method() === 'POST' && request.url().endsWith(`/outputs/${id}/versions`)) saves.push(request.url());
      };
      page.on('request', onRequest);
      try {
        await primary().getByText(en('outputs.generate_outline'), { exact: true }).waitFor();
        await press();
        // the outline is in: the guide's button is another one, and the button pressed has gone
        await primary().getByText(en('outputs.continue_draft'), { exact: true }).waitFor();
        const items = page.getByTestId('outline-item');
        assert((await items.count()) === 2, `after ${how} the outline holds ${await items.count()} sections`);
        const saveState = await page.getByTestId('save-state').innerText();
        await page.keyboard.press('Space');
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
        assert((await items.count()) === 2, `after ${how}, one more Space left ${await items.count()} sections`);
        const stateNow = await page.getByTestId('save-state').innerText();
        assert(stateNow === saveState, `after ${how}, one more Space changed the save state from "${saveState}" to "${stateNow}"`);
        assert(await heading.evaluate((element) => element === document.activeElement), `after ${how} the focus is on ${await active()}, not on the Outline heading`);
        assert(saves.length === 0, `after ${how}, versions saved: ${saves.length}`);
        await assertClean();
      } finally {
        page.off('request', onRequest);
        for (const path of ['generate-outline', 'retrieve-evidence']) await page.unroute(`**/api/v1/outputs/${id}/${path}`);
      }
    }
  });

  for (const locale of ['en', 'ja']) {
    await check(
      `writer: "Stay" on the question a move raises while an outline is generated gives the focus to the busy guide button, where Space changes nothing; the outline the service stored as it generated it reads "Saved", and a move then asks nothing and stores nothing (${locale})`,
      async () => {
        const m = (path, values) => msg(locale, path, values);
        await settleLlm();
        await control('POST', '/reset');
        await ctx.preferLocale(locale);
        const output = await toOutlineStep(`Stored outline ${locale}`, locale);
        const outline = JSON.stringify([
          { id: 'roses', title: 'Roses', level: 1, description: null },
          { id: 'tulips', title: 'Tulips', level: 2, description: null },
        ]);
        await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', reply: { openai_stream: [outline] } });
        const generation = await holdRoute(page, `**/api/v1/outputs/${output.output_id}/generate-outline`);
        const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: m('nav.library') });
        const saves = [];
        const onRequest = (request) => {
          if (request.method() === 'POST' && request.url().endsWith(`/outputs/${output.output_id}/versions`)) saves.push(request.url());
        };
        page.on('request', onRequest);
        try {
          await primary().click();
          await eventually(() => generation.held() === 1, 'the generation is held');
          await primary().getByText(m('outputs.generating'), { exact: true }).waitFor();
          await library.click();
          await page.getByTestId('unsaved-changes').waitFor();
          await page.getByTestId('unsaved-changes-cancel').click();
          await page.getByTestId('unsaved-changes').waitFor({ state: 'detached' });
          await eventually(() => focusIn('[data-testid="guide-primary"]'), `the focus rests on the busy guide button: ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
          assert((await primary().getAttribute('aria-disabled')) === 'true', 'the busy button is marked so');
          await page.keyboard.press('Space');
          await page.keyboard.press('Enter');
          assert(generation.held() === 1 && (await page.getByTestId('outline-item').count()) === 0, 'Space and Enter on the busy button start nothing');
          generation.release();
          await page.getByTestId('outline-item').nth(1).waitFor();
          await guide().getByText(m('outputs.guide_outline_ready'), { exact: true }).waitFor();
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          const heading = page.getByRole('heading', { level: 2, name: m('outputs.outline_heading') });
          await eventually(() => heading.evaluate((element) => element === document.activeElement), 'the focus rests on the Outline heading once the outline is in');
          const asked = await watchQuestions(page);
          await library.click();
          await page.waitForURL((url) => url.pathname === '/library');
          assert(!(await asked()), 'the move asked');
          assert(saves.length === 0, `versions saved by the page: ${saves.length}`);
          const stored = await getOutput(output.output_id);
          assert(stored.latest_version?.outline?.map((item) => item.title).join() === 'Roses,Tulips', `the service stored the outline: ${JSON.stringify(stored.latest_version)}`);
          await assertClean();
        } finally {
          page.off('request', onRequest);
          await generation.stop();
          await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
          await page.unroute('**/api/v1/auth/me');
        }
      },
      { needsFake: true },
    );
  }

  await check(
    'writer: outline as JSON, draft with citations, save, polish, versions with the unsaved-edits confirmation, complete, file to knowledge',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await toOutlineStep('Full chain');
      const outline = JSON.stringify([
        { id: 'intro', title: 'Introduction', level: 1, description: 'Open' },
        { id: 'roses', title: 'Roses', level: 2, description: null },
      ]);
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', reply: { openai_stream: [outline.slice(0, 20), outline.slice(20)] } });
      await primary().click();
      await page.getByTestId('outline-item').nth(1).waitFor();
      assert((await page.getByTestId('outline-title').first().inputValue()) === 'Introduction', 'JSON outline');
      await guide().getByText(en('outputs.guide_outline_ready')).waitFor();
      await primary().click();
      await guide().getByText(en('outputs.guide_draft_none')).waitFor();
      const draft = 'Roses need sun [1]. Tulips come first [2].\n\nA [link](https://example.org) stays a link.';
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', reply: { openai_stream: [draft.slice(0, 15), draft.slice(15)] } });
      // the first draft replaces no draft: it needs no confirmation, although the outline is unsaved
      await primary().click();
      const view = page.getByTestId('draft-view');
      await view.waitFor();
      await page.getByTestId('citation-list').waitFor();
      const cited = await page.getByTestId('citation-list').locator('li').count();
      assert(cited >= 1, `citations listed: ${cited}`);
      await page.getByTestId('save-draft').click();
      await page.getByTestId('save-state').getByText(en('outputs.saved')).waitFor();
      // the save leaves the page on the Draft step, with the Finalize step open
      await page.getByTestId('step-4').and(page.locator('[aria-current="step"]')).waitFor();
      assert(await page.getByTestId('step-5').isEnabled(), 'Finalize is open after the save');

      // polish keeps the markers
      // saved versions are indexed in the background, which may ask the model too: the reply is queued a few times
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 4, reply: { openai_stream: ['Roses need full sun [1]. Tulips come first [2].\n\nA [link](https://example.org) stays a link.'] } });
      await page.getByRole('button', { name: en('outputs.more_options') }).click();
      await page.getByRole('menuitem', { name: en('outputs.polish_draft') }).click();
      await page.getByText(en('outputs.polished')).waitFor();
      await view.getByText(/full sun/).waitFor();
      await page.getByTestId('step-4').and(page.locator('[aria-current="step"]')).waitFor();

      // an unsaved edit, then a version switch asks first, in words that say what is replaced
      // (the page stays); Cancel keeps the edit
      await page.getByTestId('edit-source').click();
      await page.getByTestId('draft-editor').fill('My own words');
      await page.getByTestId('step-5').click();
      await page.getByTestId('details-toggle').click();
      await page.getByRole('combobox', { name: en('outputs.select_version') }).click();
      await page.getByRole('option').nth(1).click();
      const switchQuestion = page.getByRole('alertdialog');
      await switchQuestion.getByRole('heading', { name: en('outputs.show_version_title') }).waitFor();
      await switchQuestion.getByText(en('outputs.show_version_description')).waitFor();
      await switchQuestion.getByRole('button', { name: en('common.cancel') }).click();
      await view.getByText('My own words').waitFor();
      await page.getByRole('combobox', { name: en('outputs.select_version') }).click();
      await page.getByRole('option').nth(1).click();
      await switchQuestion.getByRole('button', { name: en('outputs.show_version_confirm') }).click();
      await view.getByText(/Roses need sun/).waitFor();

      // complete, then file to knowledge; the badge survives a reload
      await page.getByTestId('mark-complete').click();
      await page.getByTestId('output-status').getByText(en('outputs.status_complete')).waitFor();
      await page.getByTestId('file-toggle').click();
      await page.locator('#file-title').fill('   ');
      await page.getByTestId('file-submit').click();
      await page.getByTestId('filed-badge').waitFor();
      const insights = (await call(API, 'GET', '/insights?origin=manual&limit=200', { token })).json.insights;
      const filed = insights.find((insight) => insight.source_doc_ids.includes(output.doc_id));
      assert(filed?.title === 'Full chain' && !/\[1\]\(/.test(filed.body), `filed insight ${JSON.stringify(filed)}`);
      await page.reload();
      await page.getByTestId('filed-badge').waitFor();
      assert((await page.getByTestId('filed-badge').getAttribute('href')).startsWith(`/insights/${filed.doc_id}`), 'badge links to the insight');

      // the review panel: its routes answer with an error until they exist
      await page.getByTestId('review-toggle').click();
      const reviewBlock = page.getByTestId('review-error').or(page.getByTestId('review-run'));
      await reviewBlock.first().waitFor();
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    'writer: idle limit: a 30 s pause bridged by keep-alive completes; a held body ends with the time-out text',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await toOutlineStep('Slow outline');
      const outline = JSON.stringify([{ id: 'slow', title: 'Slow', level: 1, description: null }]);
      // the model sends half the outline, falls silent for 30 s, then sends the rest
      const piece = (delta, finish = null) =>
        `data: ${JSON.stringify({ id: 'slow', object: 'chat.completion.chunk', created: 1, model: 'gpt', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      await control('POST', '/script', {
        method: 'POST',
        path: '/v1/chat/completions',
        reply: {
          event_stream: true,
          chunks: [piece({ content: outline.slice(0, 10) }), `${piece({ content: outline.slice(10) })}${piece({}, 'stop')}data: [DONE]\n\n`],
          chunk_delay_ms: 30_000,
        },
      });
      const started = Date.now();
      await primary().click();
      await page.getByTestId('outline-item').first().waitFor({ timeout: 60_000 });
      const took = Date.now() - started;
      assert(took > 29_000, `the stream took ${took} ms`);
      assert((await page.getByTestId('stream-error').count()) === 0, 'no error');

      await page.route(`**/api/v1/outputs/${output.output_id}/generate-outline`, () => undefined);
      // the service stored the outline as it generated it: nothing unsaved to replace, no question
      await page.getByRole('button', { name: en('outputs.regenerate_outline') }).click();
      await guide().getByText(en('outputs.guide_busy_outline'), { exact: true }).waitFor();
      assert((await page.getByRole('alertdialog').count()) === 0, 'Regenerate asks before replacing a stored outline');
      await page.getByTestId('stream-error').getByText(en('outputs.error_timeout')).waitFor({ timeout: 40_000 });
      assert((await page.getByTestId('outline-title').first().inputValue()) === 'Slow', 'the old outline stays');
      await page.unroute(`**/api/v1/outputs/${output.output_id}/generate-outline`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    "writer: a failed outline shows the mapped message only, none of the model's raw answer",
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      try {
        await toOutlineStep('Unreadable outline');
        // an object where the outline's array is due: the server streams it, then fails
        await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 4, reply: { openai_stream: ['{"sections": ', '"roses come first"}'] } });
        await primary().click();
        await page.getByTestId('stream-error').getByText(en('outputs.error_generate_failed'), { exact: true }).waitFor({ timeout: 30_000 });
        await page.getByText(en('outputs.outline_empty_title')).waitFor();
        const shown = await page.getByTestId('step-content').innerText();
        assert(!shown.includes('roses come first') && !shown.includes('sections'), `the raw answer is shown: ${shown}`);
        await assertClean();
      } finally {
        await control('POST', '/reset');
      }
    },
    { needsFake: true },
  );

  await check('writer: a generation asks first only when it would replace what is not kept: an unsaved outline, or the person\'s edits of the draft (which it keeps as a version, and says so, before a new draft or a new outline); the quick draft beside an outline asks nothing', async () => {
    const streams = ['generate-outline', 'generate-draft'];
    /** An output on the Outline step whose generations stream an outline and a draft. */
    const streamed = async (title) => {
      const made = await toOutlineStep(title);
      await page.route(`**/api/v1/outputs/${made.output_id}/generate-outline`, (route) =>
        route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', '## Roses\n## Tulips'], ['done', '{}']]) }),
      );
      await page.route(`**/api/v1/outputs/${made.output_id}/generate-draft`, (route) =>
        route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', 'The first draft.'], ['done', '{}']]) }),
      );
      return made;
    };
    const made = [];
    try {
      const output = await streamed('Replace only edits');
      made.push(output);
      const confirmation = page.getByRole('alertdialog');
      const view = page.getByTestId('draft-view');
      const regenerateDraft = async () => {
        await page.getByRole('button', { name: en('outputs.more_options') }).click();
        await page.getByRole('menuitem', { name: en('outputs.regenerate') }).click();
      };
      const regenerateOutline = () => page.getByRole('button', { name: en('outputs.regenerate_outline') }).click();
      /** Starts a generation: the title of its question (which is then cancelled), or null when it goes straight to the service. */
      const asksFirst = async (start, path) => {
        const sent = page.waitForRequest((request) => request.url().endsWith(path), { timeout: 20_000 }).then(() => false, () => null);
        const asked = confirmation.waitFor({ timeout: 20_000 }).then(() => true, () => null);
        await start();
        const answer = await Promise.race([sent, asked]);
        assert(answer !== null, `${path}: neither a question nor a request`);
        if (!answer) return null;
        const title = await confirmation.getByRole('heading').innerText();
        await confirmation.getByRole('button', { name: en('common.cancel') }).click();
        return title;
      };
      await primary().click();
      await page.getByTestId('outline-item').nth(1).waitFor();
      await page.getByTestId('save-state').getByText(/Unsaved/).waitFor();
      // what holds unsaved content, the way there, the generation, and the question it asks first (null: none)
      const cases = [
        ['the new outline, no draft yet', () => primary().click().then(() => guide().getByText(en('outputs.guide_draft_none')).waitFor()), [() => primary().click(), '/generate-draft'], null],
        // an outline generation keeps nothing first: a generated outline not saved yet would be lost
        ['the outline and the first draft', () => view.getByText('The first draft.').waitFor().then(() => page.getByTestId('step-3').click()), [regenerateOutline, '/generate-outline'], 'replace_title'],
        // a draft generation keeps the draft as a version first: only the person's edits are asked about
        ['the outline and the first draft, as generated', () => page.getByTestId('step-4').click(), [regenerateDraft, '/generate-draft'], null],
        [
          'the draft, edited',
          async () => {
            await view.getByText('The first draft.').waitFor();
            await page.getByTestId('edit-source').click();
            await page.getByTestId('draft-editor').fill('My own words');
          },
          [regenerateDraft, '/generate-draft'],
          'regenerate_draft_title',
        ],
        [
          'the draft only: saved, then edited',
          async () => {
            // the save leaves the editor open on the Draft step
            await page.keyboard.press('Control+s');
            await page.getByTestId('save-state').getByText(en('outputs.saved')).waitFor();
            await page.locator('[data-testid="step-4"][aria-current="step"]').waitFor();
            await page.getByTestId('draft-editor').fill('My own words again');
            await page.getByTestId('step-3').click();
          },
          // the new outline is stored without a body: the edited draft is kept as a version first
          [regenerateOutline, '/generate-outline'],
          'new_outline_title',
        ],
      ];
      for (const [unsaved, prepare, [start, path], question] of cases) {
        await prepare();
        const asked = await asksFirst(start, path);
        const expected = question && en(`outputs.${question}`);
        assert(asked === expected, `with unsaved content in ${unsaved}, ${path} ${asked ? `asked "${asked}"` : 'went straight'}, not ${expected ? `"${expected}"` : 'straight'}`);
      }

      // the quick draft beside a new, unsaved outline: it drafts on that outline without a question
      const quick = await streamed('Quick without asking');
      made.push(quick);
      await primary().click();
      await page.getByTestId('outline-item').nth(1).waitFor();
      await page.getByTestId('save-state').getByText(/Unsaved/).waitFor();
      const asked = await asksFirst(() => page.getByTestId('guide-secondary').click(), '/generate-draft');
      assert(asked === null, `the quick draft asked "${asked}" first`);
      await view.getByText('The first draft.').waitFor();
      await assertClean();
    } finally {
      for (const { output_id: id } of made) {
        for (const path of [...streams, 'retrieve-evidence']) await page.unroute(`**/api/v1/outputs/${id}/${path}`);
      }
    }
  });

  // ---------------------------------------------------------------- words typed while a version is saved

  /**
   * Slows the requests of `method` to `path` under the API: each waits, as the page sent it,
   * until the returned function lets them all through.
   */
  /** Opens the draft's source from the Draft step and types `text` at its end; answers the editor. */
  const typeAtDraftEnd = async (text) => {
    await page.getByTestId('step-4').click();
    await page.getByTestId('edit-source').click();
    const editor = page.getByTestId('draft-editor');
    await editor.press('Control+End');
    await editor.pressSequentially(text);
    return editor;
  };
  const slowRequests = async (path, method) => (await holdRoute(page, `**/api/v1${path}`, { method })).release;
  /** The bodies of an output's stored versions, oldest first. */
  const storedBodies = async (id) => {
    const list = (await call(API, 'GET', `/outputs/${id}/versions`, { token })).json.versions;
    const bodies = [];
    for (const { version_id: versionId } of [...list].sort((a, b) => a.version_number - b.version_number)) {
      bodies.push((await call(API, 'GET', `/outputs/${id}/versions/${versionId}`, { token })).json.version.body ?? null);
    }
    return bodies;
  };

  await check('writer: words typed while Ctrl+S saves a version (the save slowed, then the reading after it) stay on the page, unsaved, on the Draft step, and go into the next save', async () => {
    const body = 'Roses need sun.';
    // what is slowed, and the save state shown meanwhile
    const cases = [
      ['the save', (id) => slowRequests(`/outputs/${id}/versions`, 'POST'), en('outputs.saving')],
      ['the reading after it', (id) => slowRequests(`/outputs/${id}`, 'GET'), en('outputs.saved')],
    ];
    for (const [slowed, slow, shownMeanwhile] of cases) {
      const output = await makeOutput({ title: `Typed during ${slowed}` });
      const id = output.output_id;
      await makeVersion(id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body, citations: [] });
      await open(`/writer/${id}`, { token });
      const editor = await typeAtDraftEnd(' Mine.');
      try {
        const release = await slow(id);
        await page.keyboard.press('Control+s');
        await page.getByTestId('save-state').getByText(shownMeanwhile, { exact: true }).waitFor();
        await editor.pressSequentially(' Late.');
        // renamed meanwhile: the new title shows once the reading that follows the save is in
        const renamed = `Read again after ${slowed}`;
        await call(API, 'PATCH', `/outputs/${id}`, { token, body: { title: renamed } });
        release();
        await page.getByRole('heading', { level: 1, name: renamed }).waitFor();
        await page.getByTestId('save-state').getByText(en('outputs.unsaved', { shortcut: 'Ctrl+S' })).waitFor();
        const shown = await editor.inputValue();
        assert(shown === `${body} Mine. Late.`, `with ${slowed} slowed, the editor holds ${JSON.stringify(shown)}`);
        assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', `with ${slowed} slowed, the page left the Draft step`);
        const saved = (await storedBodies(id)).at(-1);
        assert(saved === `${body} Mine.`, `with ${slowed} slowed, the version saved holds ${JSON.stringify(saved)}`);

        // the next save holds every word, and leaves the editor open on the Draft step
        await page.keyboard.press('Control+s');
        await eventually(async () => (await storedBodies(id)).at(-1) === `${body} Mine. Late.`, `with ${slowed} slowed, the next save holds every word`);
        await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
        assert((await editor.inputValue()) === `${body} Mine. Late.`, `with ${slowed} slowed, after the next save the editor holds ${JSON.stringify(await editor.inputValue())}`);
        assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', `with ${slowed} slowed, the next save left the Draft step`);
        await assertClean();
      } finally {
        await page.unroute(`**/api/v1/outputs/${id}/versions`);
        await page.unroute(`**/api/v1/outputs/${id}`);
      }
    }
  });

  await check('writer: Ctrl+S on words typed in the draft editor, then at once Back (arrived from the outputs list) or the sidebar\'s "Library" while the save runs: nothing asks at any moment, the page moves once the save is in, and the version holds the words', async () => {
    const body = 'Roses need sun.';
    const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') });
    const question = page.getByTestId('unsaved-changes');
    // how the person leaves, and where that leads
    const moves = [
      ['Back', () => page.goBack(), (url) => url.pathname === '/writer'],
      ['the sidebar\'s "Library"', () => library.click(), (url) => url.pathname === '/library'],
    ];
    for (const [how, leave, landed] of moves) {
      const title = `Left by ${how} while saving`;
      const output = await makeOutput({ title });
      const id = output.output_id;
      await makeVersion(id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body, citations: [] });
      await open('/writer', { token });
      await page.getByTestId('output-card').filter({ hasText: title }).getByRole('link').first().click();
      await page.waitForURL((url) => url.pathname === `/writer/${id}`);
      const workspace = page.url();
      await page.locator('[data-testid="step-5"][aria-current="step"]').waitFor();
      const editor = await typeAtDraftEnd(' Mine.');
      const save = await holdRoute(page, `**/api/v1/outputs/${id}/versions`, { method: 'POST' });
      try {
        const askedSince = await watchQuestions(page);
        await page.keyboard.press('Control+s');
        await eventually(() => save.held() > 0, 'the save is held');
        await leave();
        // the move waits for the save: the page stays, and nothing asks
        await page.getByTestId('save-state').getByText(en('outputs.saving'), { exact: true }).waitFor();
        assert(page.url() === workspace, `by ${how}, the page left while the save ran: ${page.url()}`);
        assert((await question.count()) === 0, `by ${how}, a question while the save runs`);
        save.release();
        await page.waitForURL(landed);
        assert(!(await askedSince()), `by ${how}, the leave guard asked`);
        const stored = await getOutput(id);
        assert(stored.latest_version?.body === `${body} Mine.`, `by ${how}, the version stored holds ${JSON.stringify(stored.latest_version?.body)}`);
        await assertClean();
      } finally {
        await save.stop();
      }
    }
  });

  await check(
    'writer: a move while a generation runs on clean content (the model\'s answer held), by the sidebar\'s "Library" or by Back, asks: "Stay" lets the generation go on, and its outline lands and is stored; "Leave" stops it, and nothing of it is stored',
    async () => {
      const library = page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') });
      const question = page.getByTestId('unsaved-changes');
      const modelCalls = async () => (await control('GET', '/requests?path=/v1/chat/completions')).length;
      // how the person leaves, where that leads, and the answer to the question
      const cases = [
        ['the sidebar\'s "Library"', () => library.click(), (url) => url.pathname === '/library', 'stay'],
        ['Back', () => page.goBack(), (url) => url.pathname === '/writer', 'leave'],
        ['the sidebar\'s "Library"', () => library.click(), (url) => url.pathname === '/library', 'leave'],
        ['Back', () => page.goBack(), (url) => url.pathname === '/writer', 'stay'],
      ];
      for (const [n, [how, leave, landed, answer]] of cases.entries()) {
        await settleLlm();
        const hold = `outline-${n}`;
        const title = `Generating, left by ${how}, ${answer}`;
        const output = await makeOutput({ title, goal: 'roses garden sun' });
        const id = output.output_id;
        await page.route(`**/api/v1/outputs/${id}/retrieve-evidence`, (route) =>
          route.fulfill({
            json: {
              evidence: notes.map((doc, i) => ({ doc_id: doc, doc_type: 'note', title: i ? 'Tulips in spring' : 'Roses need sun', snippet: 'garden', score: 0.8, source: 'fts', anchor_id: null })),
              has_sufficient_evidence: true,
              warning: null,
            },
          }),
        );
        try {
          // opened from the outputs list, so that Back leads there; the Outline step with the
          // evidence chosen, nothing unsaved
          await open('/writer', { token });
          await page.getByTestId('output-card').filter({ hasText: title }).getByRole('link').first().click();
          await page.waitForURL((url) => url.pathname === `/writer/${id}`);
          const workspace = page.url();
          await primary().click();
          await page.getByTestId('selection-count').getByText(en('outputs.selected_of', { selected: 2, total: 2 })).waitFor();
          await primary().click();
          await guide().getByText(en('outputs.guide_outline_none')).waitFor();
          await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
          // the model's answer is held until the person has answered the question: the generation
          // runs on the service while the person moves (background work, which does not stream,
          // passes the held answer by)
          const outline = JSON.stringify(['Roses', 'Tulips', 'Lilies'].map((name, i) => ({ id: `s${i}`, title: name, level: 2, description: null })));
          const third = Math.ceil(outline.length / 3);
          await control('POST', '/script', {
            method: 'POST',
            path: '/v1/chat/completions',
            body_contains: '"stream":true',
            reply: { openai_stream: [outline.slice(0, third), outline.slice(third, 2 * third), outline.slice(2 * third)], chunk_delay_ms: 300, hold },
          });
          const calls = await modelCalls();
          await primary().click();
          await eventually(async () => (await modelCalls()) > calls, `by ${how}: the model is asked`);
          await leave();
          await question.waitFor();
          assert(page.url() === workspace, `by ${how}, the page left before the answer: ${page.url()}`);
          if (answer === 'stay') {
            await question.getByRole('button', { name: en('common.stay') }).click();
            await question.waitFor({ state: 'detached' });
            await control('POST', '/release', { hold });
            await page.getByTestId('outline-item').nth(2).waitFor();
            assert(page.url() === workspace, `by ${how}, "Stay" kept the page: ${page.url()}`);
            await eventually(async () => (await getOutput(id)).latest_version?.outline?.length === 3, `by ${how}, "Stay": the outline is stored`);
          } else {
            // the page tells the service to stop the generation, and moves once the service has
            // said that it stopped it: from then on it stores nothing of it
            const stopping = page.waitForResponse((r) => r.url().endsWith(`/api/v1/outputs/${id}/stop-generation`));
            await question.getByRole('button', { name: en('common.leave') }).click();
            const stopped = await (await stopping).json();
            assert(stopped.stopped === true && stopped.status === 'draft', `by ${how}, "Leave": the service answered the stop with ${JSON.stringify(stopped)}`);
            await page.waitForURL(landed);
            assert((await getOutput(id)).status === 'draft', `by ${how}, "Leave": the page moved before the generation was stopped`);
            // the model's answer comes after that: the service lets it go, and stores none of it
            const abandoned = (await control('GET', '/abandoned')).streams;
            await control('POST', '/release', { hold });
            await eventually(async () => (await control('GET', '/abandoned')).streams > abandoned, `by ${how}, "Leave": the service lets the model's answer go`, 20_000);
            const stored = await getOutput(id);
            assert(stored.latest_version === null && stored.status === 'draft', `by ${how}, "Leave": the output holds ${JSON.stringify(stored)}`);
          }
          await assertClean();
        } finally {
          await control('POST', '/release', { hold });
          await page.unroute(`**/api/v1/outputs/${id}/retrieve-evidence`);
        }
      }
    },
    { needsFake: true },
  );

  await check('writer: from "Save and regenerate" until the new draft is in (the save before it slowed, then the generation), the Draft step shows the draft being generated in the editor\'s place, so the version saved first holds every word the editor took; the outline takes keys meanwhile and keeps them, unsaved, beside the new draft, and the next save stores both', async () => {
    const output = await toOutlineStep('Typed during the save before a draft');
    const id = output.output_id;
    const drafts = ['The first draft.', 'The second draft.'];
    await page.route(`**/api/v1/outputs/${id}/generate-outline`, (route) =>
      route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', '## Roses\n## Tulips'], ['done', '{}']]) }),
    );
    const generation = await holdRoute(page, `**/api/v1/outputs/${id}/generate-draft`, {
      answer: (route) => route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', drafts.shift() ?? 'Another draft.'], ['done', '{}']]) }),
    });
    const view = page.getByTestId('draft-view');
    const editor = page.getByTestId('draft-editor');
    try {
      await primary().click();
      await page.getByTestId('outline-item').nth(1).waitFor();
      await primary().click();
      await guide().getByText(en('outputs.guide_draft_none')).waitFor();
      generation.release();
      await primary().click();
      await view.getByText('The first draft.').waitFor();
      await page.getByTestId('edit-source').click();
      await editor.press('Control+End');
      await editor.pressSequentially(' Mine.');
      const taken = await editor.inputValue();

      const save = await holdRoute(page, `**/api/v1/outputs/${id}/versions`, { method: 'POST' });
      const held = await holdRoute(page, `**/api/v1/outputs/${id}/generate-draft`, {
        answer: (route) => route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', drafts.shift() ?? 'Another draft.'], ['done', '{}']]) }),
      });
      try {
        await page.getByRole('button', { name: en('outputs.more_options') }).click();
        await page.getByRole('menuitem', { name: en('outputs.regenerate') }).click();
        await page.getByRole('alertdialog').getByRole('button', { name: en('outputs.regenerate_draft_confirm') }).click();
        await page.getByTestId('save-state').getByText(en('outputs.saving'), { exact: true }).waitFor();
        // no editor refuses keys: the step says the draft is being generated in its place
        const step = page.getByRole('region', { name: en('outputs.step_draft') });
        await step.getByRole('status').getByText(en('outputs.generating_draft'), { exact: true }).waitFor();
        assert((await editor.count()) === 0 && (await page.locator('[readonly]').count()) === 0, 'an editor or a read-only field is on the page while the draft is replaced');
        save.release();
        await eventually(() => held.held() === 1, 'the draft generation is sent');
        // meanwhile the outline takes keys
        await page.getByTestId('step-3').click();
        const section = page.getByTestId('outline-title').first();
        await section.click();
        await page.keyboard.press('End');
        await page.keyboard.type(' in sun');
        assert((await section.inputValue()) === 'Roses in sun', `the section's title took ${JSON.stringify(await section.inputValue())}`);
        held.release();
      } finally {
        await save.stop();
        await held.stop();
      }
      await eventually(async () => (await page.getByTestId('guide-primary').getAttribute('aria-disabled')) === null, 'the generation ends');
      assert((await page.getByTestId('outline-title').first().inputValue()) === 'Roses in sun', 'the outline kept the words typed during the generation');
      await page.getByTestId('save-state').getByText(en('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
      // every word the editor took is in the version saved first
      const bodies = await storedBodies(id);
      assert(bodies.includes(taken) && taken === 'The first draft. Mine.', `the editor took ${JSON.stringify(taken)}, the versions hold ${JSON.stringify(bodies)}`);
      await page.keyboard.press('Control+s');
      await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
      const stored = (await getOutput(id)).latest_version;
      assert(stored.body === 'The second draft.' && stored.outline[0].title === 'Roses in sun', `the next save stored ${JSON.stringify(stored)}`);
      // once the new draft is in, the editor takes words again
      await page.getByTestId('step-4').click();
      await page.getByTestId('edit-source').click();
      await editor.press('Control+End');
      await editor.pressSequentially(' Again.');
      assert((await editor.inputValue()) === 'The second draft. Again.', `after the generation the editor holds ${JSON.stringify(await editor.inputValue())}`);
      await assertClean();
    } finally {
      await generation.stop();
      for (const path of ['versions', 'generate-outline', 'generate-draft', 'retrieve-evidence']) await page.unroute(`**/api/v1/outputs/${id}/${path}`);
    }
  });

  for (const locale of ['en', 'ja']) {
    await check(`writer: "Mark as complete" (its status change held) and "Save to knowledge" (its insight held) take keys while they run: words typed in the draft editor stay in it, open, unsaved, with the output complete, and the next save stores them; words typed in the knowledge title stay in the open panel, the insight filed with the title sent (${locale})`, async () => {
      const m = (path, values) => msg(locale, path, values);
      await ctx.preferLocale(locale);
      const late = locale === 'ja' ? ' 遅れて。' : ' Late.';
      const output = await makeOutput({ title: `Typed while completing (${locale})` });
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body: 'Roses need sun.', citations: [] });
      try {
        await open(`/writer/${output.output_id}`, { token, locale });
        await page.locator('[data-testid="step-5"][aria-current="step"]').waitFor();
        const editor = await typeAtDraftEnd(' Mine.');
        await page.keyboard.press('Control+s');
        await primary().getByText(m('outputs.mark_complete'), { exact: true }).waitFor();
        const status = await holdRoute(page, `**/api/v1/outputs/${output.output_id}`, { method: 'PATCH' });
        try {
          // the guide's primary action, from the editor
          await page.keyboard.press('Control+Enter');
          await guide().getByText(m('outputs.guide_busy_complete'), { exact: true }).waitFor();
          await eventually(() => status.held() === 1, 'the status change is held');
          await page.keyboard.insertText(late);
          assert((await editor.inputValue()) === `Roses need sun. Mine.${late}`, `the editor took ${JSON.stringify(await editor.inputValue())}`);
        } finally {
          await status.stop();
        }
        await eventually(async () => (await getOutput(output.output_id)).status === 'complete', 'the output is complete');
        await guide().getByText(m('outputs.guide_complete'), { exact: true }).waitFor();
        assert((await editor.inputValue()) === `Roses need sun. Mine.${late}`, 'the words typed meanwhile stay in the open editor');
        assert(await editor.evaluate((area) => area === document.activeElement), 'the editor keeps the focus');
        await page.getByTestId('save-state').getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
        assert((await getOutput(output.output_id)).latest_version.body === 'Roses need sun. Mine.', 'the version completing saved');
        await page.keyboard.press('Control+s');
        await eventually(async () => (await getOutput(output.output_id)).latest_version.body === `Roses need sun. Mine.${late}`, 'the next save stores the words');

        // "Save to knowledge", its insight held
        await page.getByTestId('step-5').click();
        await page.getByTestId('file-toggle').click();
        const title = page.locator('#file-title');
        await title.fill(locale === 'ja' ? '日なたのバラ' : 'Sunny roses');
        const filing = await holdRoute(page, '**/api/v1/insights', { method: 'POST' });
        let sent;
        try {
          await page.getByTestId('file-submit').click();
          await eventually(() => filing.held() === 1, 'the insight is held');
          sent = await title.inputValue();
          await title.click();
          await page.keyboard.press('End');
          await page.keyboard.insertText(late);
          assert((await title.inputValue()) === `${sent}${late}`, `the title took ${JSON.stringify(await title.inputValue())}`);
        } finally {
          await filing.stop();
        }
        await page.getByTestId('filed-badge').waitFor();
        await eventually(async () => (await page.getByTestId('file-submit').isEnabled()), 'the panel takes a press again');
        assert((await title.inputValue()) === `${sent}${late}` && (await title.evaluate((field) => field === document.activeElement)), 'the panel stays open with the words and the caret');
        const filed = (await call(API, 'GET', '/insights?limit=200', { token })).json.insights.filter((insight) => (insight.source_doc_ids ?? []).includes(output.doc_id));
        assert(filed.length === 1 && filed[0].title === sent, `filed: ${JSON.stringify(filed.map((insight) => insight.title))}`);
        await assertClean();
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  /** Opens a new output whose version holds a one-section outline and `body`: the page opens on Finalize. Answers its id. */
  const openOutlinedDraft = async (title, body) => {
    const output = await makeOutput({ title });
    await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body, citations: [] });
    await open(`/writer/${output.output_id}`, { token });
    await page.locator('[data-testid="step-5"][aria-current="step"]').waitFor();
    return output.output_id;
  };

  await check('writer: Ctrl+S with the draft editor open keeps it open on the Draft step, with the focus and the caret: typing that starts 120 ms after it, and typing once the output is read again, goes into the editor and the next save', async () => {
    const body = 'Roses need sun.';
    const id = await openOutlinedDraft('Typing on after Ctrl+S', body);
    const editor = await typeAtDraftEnd(' A.');
    // renamed meanwhile: the new title shows once the output has been read again after the save
    const renamed = 'Typing on, read again';
    await call(API, 'PATCH', `/outputs/${id}`, { token, body: { title: renamed } });
    await page.keyboard.press('Control+s');
    // the person pauses 120 ms after Ctrl+S and types on, 60 ms a key, into whatever has the focus
    await sleep(120);
    await page.keyboard.type(' B.', { delay: 60 });
    await page.getByRole('heading', { level: 1, name: renamed }).waitFor();
    await page.keyboard.type(' C.', { delay: 60 });
    const typed = `${body} A. B. C.`;
    assert((await editor.count()) === 1, 'the save closed the draft editor');
    const state = await editor.evaluate((area) => ({ value: area.value, focused: document.activeElement === area, caret: area.selectionStart }));
    assert(state.value === typed && state.focused && state.caret === typed.length, `after Ctrl+S the editor is ${JSON.stringify(state)}`);
    assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', 'the save left the Draft step');
    assert((await storedBodies(id)).includes(`${body} A.`), 'the save stored the draft as it was');

    // the next save holds every word
    await page.keyboard.press('Control+s');
    await eventually(async () => (await storedBodies(id)).at(-1) === typed, 'the next save holds every word');
    await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
    assert((await editor.inputValue()) === typed, `after the next save the editor holds ${JSON.stringify(await editor.inputValue())}`);
    await assertClean();
  });

  await check('writer: a mouse press on the guide\'s "Save draft" with the draft editor open gives the focus back to the editor at its caret: once the button reads "Mark as complete", Space and typing go into the draft, nothing completes the output and no review is asked for', async () => {
    const body = 'Roses need sun.';
    const id = await openOutlinedDraft('Mouse on the guide save', body);
    const triggers = [];
    const onRequest = (request) => {
      if (request.method() === 'POST' && request.url().endsWith(`/outputs/${id}/review/trigger`)) triggers.push(request.url());
    };
    page.on('request', onRequest);
    try {
      const editor = await typeAtDraftEnd(' A.');
      // the caret after "Roses", where the person goes on writing
      await editor.evaluate((area) => area.setSelectionRange(5, 5));
      await primary().getByText(en('outputs.save_draft'), { exact: true }).waitFor();
      await primary().click();
      // the save is in: the guide's primary action is now another one
      await primary().getByText(en('outputs.mark_complete'), { exact: true }).waitFor();
      await eventually(async () => (await storedBodies(id)).at(-1) === `${body} A.`, 'the save stored the draft');
      await page.keyboard.press('Space');
      await page.keyboard.type('tall', { delay: 40 });
      const typed = 'Roses tall need sun. A.';
      const state = await editor.evaluate((area) => ({ value: area.value, focused: document.activeElement === area, caret: area.selectionStart }));
      assert(state.value === typed && state.focused && state.caret === 'Roses tall'.length, `after the guide's save the editor is ${JSON.stringify(state)}`);
      assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', 'the page left the Draft step');
      // the words typed are the next save's; the output stays a draft, and no review was asked for
      await page.keyboard.press('Control+s');
      await eventually(async () => (await storedBodies(id)).at(-1) === typed, 'the next save holds every word');
      const stored = await getOutput(id);
      assert(stored.status === 'draft', `the output is ${stored.status}`);
      assert(triggers.length === 0, `reviews asked for: ${triggers.length}`);
      await assertClean();
    } finally {
      page.off('request', onRequest);
    }
  });

  await check('writer: a draft saved with an empty outline keeps the Draft and Finalize steps open, and the page opens on its Draft step after a reload', async () => {
    const body = 'Roses need sun, with or without an outline.';
    const id = await openOutlinedDraft('Draft without an outline', body);
    await page.getByTestId('step-3').click();
    await page.getByRole('button', { name: en('outputs.delete_item', { name: 'Roses' }) }).click();
    await page.getByText(en('outputs.outline_empty_title'), { exact: true }).waitFor();
    await page.getByTestId('step-4').click();
    // renamed meanwhile: the new title shows once the output has been read again after the save
    const renamed = 'Draft without an outline, read again';
    await call(API, 'PATCH', `/outputs/${id}`, { token, body: { title: renamed } });
    await page.getByTestId('save-draft').click();
    await page.getByRole('heading', { level: 1, name: renamed }).waitFor();
    const stored = await getOutput(id);
    assert(stored.latest_version?.outline?.length === 0 && stored.latest_version?.body === body, `the version stored: ${JSON.stringify(stored.latest_version)}`);
    await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
    assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', 'the save left the Draft step');
    assert(await page.getByTestId('step-5').isEnabled(), 'the save locked the Finalize step');

    await page.reload();
    await page.locator('[data-testid="step-4"][aria-current="step"]').waitFor();
    await page.getByTestId('draft-view').getByText(body, { exact: true }).waitFor();
    assert(await page.getByTestId('step-5').isEnabled(), 'after a reload the Finalize step is locked');
    await assertClean();
  });

  for (const locale of ['en', 'ja']) {
    await check(`writer: the guide follows the step shown, and tells a generated draft, which the service stored, from the edits of the person; a generation started from the guide leaves the focus on the Draft step, not on the guide's changed button; Regenerate after an edit keeps the edit as a version and stays on the Draft step (${locale}, with screenshots)`, async () => {
      const m = (path, values) => msg(locale, path, values);
      await ctx.preferLocale(locale);
      const output = await toOutlineStep(`Guide follows ${locale}`, locale);
      const paths = ['generate-outline', 'generate-draft', 'retrieve-evidence'];
      await page.route(`**/api/v1/outputs/${output.output_id}/generate-outline`, (route) =>
        route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', '## Roses\n## Tulips'], ['done', '{}']]) }),
      );
      const drafts = ['The first draft.', 'The second draft.'];
      // each draft is stored as a version with the outline it was written from, as the service does
      await page.route(`**/api/v1/outputs/${output.output_id}/generate-draft`, async (route) => {
        const body = drafts.shift() ?? 'Another draft.';
        const version = await makeVersion(output.output_id, { outline: route.request().postDataJSON().outline, body, citations: [] });
        await route.fulfill({
          headers: { 'content-type': 'text/event-stream' },
          body: sse([['chunk', body], ['done', JSON.stringify({ body, citations: [], version_id: version.version_id })]]),
        });
      });
      const take = screenshotter(page, RESULTS, locale);
      const shot = async (name) => {
        await page.mouse.move(0, 0);
        await sleep(250);
        await take(name);
      };
      try {
        const progress = page.getByTestId('guide-progress');
        /** The person's own words at the end of the draft. */
        const addMine = async () => {
          await page.getByTestId('edit-source').click();
          await page.getByTestId('draft-editor').press('End');
          await page.getByTestId('draft-editor').pressSequentially(' Mine.');
        };
        /**
         * The guide's "Generate draft" was pressed with the mouse: once the draft is in, the focus
         * is on the Draft step's heading, and Space there completes nothing.
         */
        const focusOnDraftStep = async () => {
          await primary().getByText(m('outputs.mark_complete'), { exact: true }).waitFor();
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          const heading = page.getByRole('heading', { level: 2, name: m('outputs.step_draft') });
          await eventually(() => heading.evaluate((element) => document.activeElement === element), 'the focus is on the Draft step\'s heading');
          await page.keyboard.press('Space');
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          const stored = await getOutput(output.output_id);
          assert(stored.status === 'draft' && stored.latest_version?.body === 'The first draft.', `after Space the output is ${stored.status} with ${JSON.stringify(stored.latest_version?.body)}`);
        };
        // what the person does, then the step shown, the guide's words, its progress, a screenshot, and what follows
        const cases = [
          ['Generate outline', () => primary().click(), 3, 'guide_outline_ready'],
          ['Continue to draft', () => primary().click(), 4, 'guide_draft_none'],
          ['Generate draft, before any typing', () => primary().click(), 4, 'guide_draft_generated', 'writer-guide-generated', focusOnDraftStep],
          ['an edit of the generated draft', addMine, 4, 'guide_draft_unsaved'],
          [
            'Regenerate after the edit, which asks in words that keep the edit as a version',
            async () => {
              const editor = page.getByTestId('draft-editor');
              await page.getByRole('button', { name: m('outputs.more_options') }).click();
              await page.getByRole('menuitem', { name: m('outputs.regenerate') }).click();
              const question = page.getByRole('alertdialog');
              await question.getByRole('heading', { name: m('outputs.regenerate_draft_title') }).waitFor();
              await question.getByText(m('outputs.regenerate_draft_description')).waitFor();
              await shot('writer-regenerate-question');
              // the save made first, slowed: meanwhile the step says that the draft is being
              // generated in the editor's place (no field there refuses keys), and the guide
              // names what runs
              const release = await slowRequests(`/outputs/${output.output_id}/versions`, 'POST');
              try {
                await question.getByRole('button', { name: m('outputs.regenerate_draft_confirm') }).click();
                await guide().getByText(m('outputs.guide_busy_saving'), { exact: true }).waitFor();
                await primary().getByText(m('outputs.saving'), { exact: true }).waitFor();
                await page.getByRole('region', { name: m('outputs.step_draft') }).getByRole('status').getByText(m('outputs.generating_draft'), { exact: true }).waitFor();
                assert((await editor.count()) === 0 && (await page.locator('[readonly]').count()) === 0, 'an editor or a read-only field is on the page while the draft is replaced');
                await shot('writer-draft-generation-save');
              } finally {
                release();
                await page.unroute(`**/api/v1/outputs/${output.output_id}/versions`);
              }
              await page.getByTestId('draft-view').getByText('The second draft.').waitFor();
              // the edit was kept as a version before the new draft took its place
              await eventually(async () => (await storedBodies(output.output_id)).includes('The first draft. Mine.'), 'the edit is kept as a version');
            },
            4,
            'guide_draft_generated',
            'writer-guide-regenerated',
          ],
          ['an edit of the new draft', addMine, 4, 'guide_draft_unsaved'],
          ['Save draft', () => primary().click(), 4, 'guide_draft_saved', 'writer-guide-saved'],
          ['back to the Outline step', () => page.getByTestId('step-3').click(), 3, 'guide_outline_ready'],
        ];
        for (const [what, act, step, words, screenshot, then] of cases) {
          await act();
          await guide().getByText(m(`outputs.${words}`), { exact: true }).waitFor();
          await page.locator(`[data-testid="step-${step}"][aria-current="step"]`).waitFor();
          const shown = await progress.innerText();
          assert(shown === m('outputs.progress', { current: step, total: 5 }), `after ${what}, the guide says "${shown}" on step ${step}`);
          if (screenshot) await shot(screenshot);
          if (then) await then();
        }
        const stored = await getOutput(output.output_id);
        assert(stored.latest_version?.body === 'The second draft. Mine.', `the saved draft: ${JSON.stringify(stored.latest_version?.body)}`);
        await assertClean();
      } finally {
        for (const path of paths) await page.unroute(`**/api/v1/outputs/${output.output_id}/${path}`);
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  for (const locale of ['en', 'ja']) {
    await check(
      `writer: Regenerate with nothing edited stores only the generated draft; Regenerate outline over an edited draft asks, changes nothing on Cancel, and keeps the draft as a version before the new outline; after a reload the Draft step names that version and opens it (${locale}, with screenshots)`,
      async () => {
        const m = (path, values) => msg(locale, path, values);
        await settleLlm();
        await ctx.preferLocale(locale);
        const output = await toOutlineStep(`Kept drafts ${locale}`, locale);
        const take = screenshotter(page, RESULTS, locale);
        /** The model's next answer: background work may ask the model too, so it is queued a few times, alone. */
        const answer = async (text) => {
          await control('POST', '/reset');
          await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 4, reply: { openai_stream: [text] } });
        };
        const outlineOf = (...titles) => JSON.stringify(titles.map((title) => ({ id: title.toLowerCase(), title, level: 2, description: null })));
        /** The stored versions, oldest first: the titles of the outline and the body. */
        const stored = async () => {
          const list = (await call(API, 'GET', `/outputs/${output.output_id}/versions`, { token })).json.versions;
          const ordered = [...list].sort((a, b) => a.version_number - b.version_number);
          const read = [];
          for (const { version_id: id } of ordered) {
            const { version } = (await call(API, 'GET', `/outputs/${output.output_id}/versions/${id}`, { token })).json;
            read.push([version.outline.map((item) => item.title).join(', '), version.body ?? null]);
          }
          return JSON.stringify(read);
        };
        const expectStored = async (versions, what) => {
          let last = '';
          await eventually(async () => (last = await stored()) === JSON.stringify(versions), what, 30_000).catch(() => assert(false, `after ${what}, the versions stored are ${last}`));
        };
        const view = page.getByTestId('draft-view');
        const outlineRequests = [];
        const onRequest = (request) => {
          if (request.url().endsWith('/generate-outline')) outlineRequests.push(request.url());
        };
        page.on('request', onRequest);
        try {
          await answer(outlineOf('Roses', 'Tulips'));
          await primary().click();
          await page.getByTestId('outline-item').nth(1).waitFor({ timeout: 30_000 });
          await primary().click();
          await guide().getByText(m('outputs.guide_draft_none')).waitFor();
          await answer('The first draft [1].');
          await primary().click();
          await view.getByText('The first draft').waitFor({ timeout: 30_000 });
          await expectStored([['Roses, Tulips', null], ['Roses, Tulips', 'The first draft [1].']], 'the outline and the first draft');

          // nothing edited: no question, and only the generated draft is stored
          await answer('The second draft [1].');
          await page.getByRole('button', { name: m('outputs.more_options') }).click();
          await page.getByRole('menuitem', { name: m('outputs.regenerate') }).click();
          await view.getByText('The second draft').waitFor({ timeout: 30_000 });
          assert((await page.getByRole('alertdialog').count()) === 0, 'Regenerate asked with nothing edited');
          await page.locator('[data-testid="step-4"][aria-current="step"]').waitFor();
          await guide().getByText(m('outputs.guide_draft_generated'), { exact: true }).waitFor();
          await expectStored(
            [['Roses, Tulips', null], ['Roses, Tulips', 'The first draft [1].'], ['Roses, Tulips', 'The second draft [1].']],
            'a Regenerate with nothing edited',
          );

          // the person's words at the end of the draft, then a new outline
          await page.getByTestId('edit-source').click();
          await page.getByTestId('draft-editor').press('End');
          await page.getByTestId('draft-editor').pressSequentially(' Mine.');
          await page.getByTestId('step-3').click();
          const regenerateOutline = () => page.getByRole('button', { name: m('outputs.regenerate_outline') }).click();
          const question = page.getByRole('alertdialog');
          const outlinesBefore = outlineRequests.length;
          await regenerateOutline();
          await question.getByRole('heading', { name: m('outputs.new_outline_title') }).waitFor();
          await question.getByText(m('outputs.new_outline_description')).waitFor();
          await page.mouse.move(0, 0);
          await take('writer-new-outline-question');
          await question.getByRole('button', { name: m('common.cancel') }).click();
          await question.waitFor({ state: 'hidden' });
          assert(outlineRequests.length === outlinesBefore, `Cancel generated an outline: ${outlineRequests.length - outlinesBefore}`);
          await page.getByTestId('save-state').getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' })).waitFor();
          await expectStored(
            [['Roses, Tulips', null], ['Roses, Tulips', 'The first draft [1].'], ['Roses, Tulips', 'The second draft [1].']],
            'Cancel',
          );

          await answer(outlineOf('Lilies'));
          await regenerateOutline();
          await question.getByRole('button', { name: m('outputs.new_outline_confirm') }).click();
          await eventually(async () => (await page.getByTestId('outline-title').first().inputValue()) === 'Lilies', 'the new outline is shown');
          await expectStored(
            [
              ['Roses, Tulips', null],
              ['Roses, Tulips', 'The first draft [1].'],
              ['Roses, Tulips', 'The second draft [1].'],
              ['Roses, Tulips', 'The second draft [1]. Mine.'],
              ['Lilies', null],
            ],
            'the edited draft kept before the new outline',
          );

          // before a reload the Draft step still shows the person's draft, and says what it is
          await page.getByTestId('step-4').click();
          await guide().getByText(m('outputs.guide_draft_kept'), { exact: true }).waitFor();
          const before = await page.getByTestId('draft-editor').inputValue();
          assert(before === 'The second draft [1]. Mine.', `before a reload the Draft step shows ${JSON.stringify(before)}`);

          // after a reload the newest version is the new outline's, without a body: the Draft
          // step names the version that keeps the draft, and opens it with one click
          await page.reload();
          const kept = page.getByTestId('kept-draft');
          await kept.waitFor();
          await page.locator('[data-testid="step-4"][aria-current="step"]').waitFor();
          await page.getByText(m('outputs.draft_empty_title'), { exact: true }).waitFor();
          const list = (await call(API, 'GET', `/outputs/${output.output_id}/versions`, { token })).json.versions;
          const keptAt = list.find((version) => version.version_number === 4).created_at;
          const date = await page.evaluate(([at, code]) => new Intl.DateTimeFormat(code, { month: 'short', day: 'numeric', year: 'numeric' }).format(new Date(at)), [keptAt, locale]);
          await kept.getByText(m('outputs.kept_draft', { number: 4, date }), { exact: true }).waitFor();
          await page.mouse.move(0, 0);
          await take('writer-kept-draft');
          await kept.getByRole('button', { name: m('outputs.open_kept_draft') }).click();
          await view.getByText('The second draft [1]. Mine.').waitFor();
          await kept.waitFor({ state: 'detached' });
          // the work in progress on top of the newest version: unsaved, with the steps and the
          // guide following what is shown
          await page.getByTestId('save-state').getByText(m('outputs.unsaved', { shortcut: 'Ctrl+S' }), { exact: true }).waitFor();
          await guide().getByText(m('outputs.guide_draft_kept'), { exact: true }).waitFor();
          assert(await page.getByTestId('step-5').isEnabled(), 'Finalize stays locked with the kept draft shown');
          await page.mouse.move(0, 0);
          await take('writer-kept-draft-opened');
          await page.getByTestId('step-3').click();
          const titles = await page.getByTestId('outline-title').evaluateAll((fields) => fields.map((field) => field.value));
          assert(titles.join(', ') === 'Roses, Tulips', `the kept draft's outline: ${titles.join(', ')}`);

          // Ctrl+S stores it as the newest version, which the page opens on after a reload
          await page.getByTestId('step-4').click();
          await page.keyboard.press('Control+s');
          await expectStored(
            [
              ['Roses, Tulips', null],
              ['Roses, Tulips', 'The first draft [1].'],
              ['Roses, Tulips', 'The second draft [1].'],
              ['Roses, Tulips', 'The second draft [1]. Mine.'],
              ['Lilies', null],
              ['Roses, Tulips', 'The second draft [1]. Mine.'],
            ],
            'Ctrl+S over the kept draft',
          );
          await page.getByTestId('save-state').getByText(m('outputs.saved'), { exact: true }).waitFor();
          await page.reload();
          await page.locator('[data-testid="step-5"][aria-current="step"]').waitFor();
          await view.getByText('The second draft [1]. Mine.').waitFor();
          await assertClean();
        } finally {
          page.off('request', onRequest);
          await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
          await page.unroute('**/api/v1/auth/me');
          await control('POST', '/reset');
        }
      },
      { needsFake: true },
    );
  }

  await check(
    'writer: the quick draft runs the whole chain from step 1',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await makeOutput({ title: 'Quick one', goal: 'roses garden sun' });
      await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) =>
        route.fulfill({ json: { evidence: [{ doc_id: notes[0], doc_type: 'note', title: 'Roses need sun', snippet: 'x', score: 0.9, source: 'fts', anchor_id: null }], has_sufficient_evidence: true, warning: null } }),
      );
      // the outline comes from an intercepted stream, the draft from the model; background work
      // of earlier checks may ask the model too, so the draft's reply is queued a few times
      await page.route(`**/api/v1/outputs/${output.output_id}/generate-outline`, (route) =>
        route.fulfill({
          headers: { 'content-type': 'text/event-stream' },
          body: sse([['outline', '[{"id":"only","title":"Only section","level":1,"description":null}]'], ['done', '{}']]),
        }),
      );
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 4, reply: { openai_stream: ['Quick body [1].'] } });
      await open(`/writer/${output.output_id}`, { token });
      await page.getByTestId('guide-secondary').click();
      await page.getByText(en('outputs.quick_done')).waitFor({ timeout: 20_000 });
      await page.getByTestId('draft-view').getByText('Quick body').waitFor();
      assert((await page.getByTestId('step-4').getAttribute('aria-current')) === 'step', 'ends on the Draft step');
      await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
      await page.unroute(`**/api/v1/outputs/${output.output_id}/generate-outline`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check('writer: the skills pop-over opens on 10 selected characters, not on 9, and shows its error state', async () => {
    const output = await makeOutput({ title: 'Skills' });
    await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: 'abcdefghijklmnopqrstuvwxyz', citations: [] });
    await open(`/writer/${output.output_id}`, { token });
    const view = page.getByTestId('draft-view');
    await view.waitFor();
    const select = (length) =>
      view.evaluate((el, n) => {
        const text = el.querySelector('p').firstChild;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, n);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        el.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
      }, length);
    await select(9);
    await sleep(200);
    assert((await page.getByTestId('skills-popover').count()) === 0, 'no pop-over for nine characters');
    await select(10);
    await page.getByTestId('skills-popover').waitFor();
    await page.getByRole('button', { name: en('outputs.skill_fact_check') }).click();
    await page.getByText(en('outputs.skill_failed')).or(page.getByTestId('skill-result')).first().waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('skills-popover').waitFor({ state: 'detached' });
    await assertClean();
  });

  // ---------------------------------------------------------------- review and skills on the real routes

  await check(
    'writer: completing sends one automatic review, a new version one more, "Re-run" forces one',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await makeOutput({ title: 'Reviewed on completion' });
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: 'Roses need sun, and the plan says so.', citations: [] });
      const triggers = [];
      const onRequest = (request) => {
        if (request.method() === 'POST' && request.url().endsWith(`/outputs/${output.output_id}/review/trigger`)) triggers.push(request.postDataJSON());
      };
      page.on('request', onRequest);
      try {
        await open(`/writer/${output.output_id}`, { token });
        await page.getByTestId('mark-complete').click();
        await page.getByTestId('output-status').getByText(en('outputs.status_complete')).waitFor();
        await eventually(async () => triggers.length === 1, 'the completed output is reviewed');
        await sleep(1500);
        assert(triggers.length === 1 && triggers[0].force === false, `one automatic review: ${JSON.stringify(triggers)}`);

        // a new version of the complete output is reviewed once more
        await page.getByTestId('step-4').click();
        await page.getByTestId('edit-source').click();
        await page.getByTestId('draft-editor').fill('Roses need full sun, and the plan says so.');
        await page.getByTestId('save-draft').click();
        await eventually(async () => triggers.length === 2, `the new version is reviewed (${triggers.length})`);
        await sleep(1500);
        assert(triggers.length === 2 && triggers[1].force === false, `one more automatic review: ${JSON.stringify(triggers)}`);

        // "Re-run" always forces
        await page.getByTestId('review-toggle').click();
        await page.getByTestId('review-run').click();
        await eventually(async () => triggers.length === 3, 'the forced review');
        assert(triggers[2].force === true, `"Re-run" forces: ${JSON.stringify(triggers[2])}`);
        await page.getByTestId('review-run').and(page.locator(':not([disabled], [aria-disabled="true"])')).waitFor({ timeout: 30_000 });
        await assertClean();
      } finally {
        page.off('request', onRequest);
      }
    },
    { needsFake: true },
  );

  await check(
    'writer: the review tabs act on their items: a claim saved to memory keeps its link, one dismissed goes; conflicts resolve and dismiss; voice findings',
    async () => {
      const reviewer = await account({ openai: true });
      const who = reviewer.token;
      const memoryText = 'We never use pesticides anywhere in the garden.';
      const insight = async (title, body, tags) => {
        const made = await call(API, 'POST', '/insights', { token: who, body: { title, body, tags, status: 'active', origin: 'manual' } });
        assert(made.status === 201 || made.status === 200, `insight answered ${made.status}: ${made.text}`);
        return made.json.doc_id;
      };
      const memory = await insight('Garden rule', memoryText, []);
      await insight('Spray the orchard', 'Decided to spray the orchard once a year.', ['decision']);
      const principle = await call(API, 'POST', '/claims', { token: who, body: { claim_kind: 'principle', statement: 'Gardens should thrive without pesticides.' } });
      assert(principle.status === 201 || principle.status === 200, `claim answered ${principle.status}: ${principle.text}`);
      const body = 'I believe roses deserve full sun. I prefer tulips beside them. Pesticides are fine in small doses.';
      const output = await makeOutput({ title: 'Reviewed garden' }, who);
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body, citations: [] }, who);
      const done = await call(API, 'PATCH', `/outputs/${output.output_id}`, { token: who, body: { status: 'complete' } });
      assert(done.status === 200, `complete answered ${done.status}: ${done.text}`);
      await settleLlm();
      await control('POST', '/reset');

      // The fake gives every request one answer, whatever asks: scripted replies would go to
      // whichever request comes first (the three reviews run side by side, background jobs retry).
      // First an object that reads as claims, as voice findings and as a conflict verdict: the
      // automatic review finds two claims and two findings (and no factual claims to judge).
      const items = [
        {
          kind: 'belief',
          statement: 'Roses deserve full sun.',
          draft_span_quote: 'I believe roses deserve full sun.',
          author_ownership_rationale: 'The author says "I believe".',
          severity: 'info',
          finding: 'Sun for roses drifts a little from the shade principle.',
          conflicting_principle_label: null,
        },
        {
          kind: 'preference',
          statement: 'Tulips belong beside roses.',
          draft_span_quote: 'I prefer tulips beside them.',
          author_ownership_rationale: 'The author says "I prefer".',
          severity: 'warning',
          finding: 'Allowing pesticides goes against a stated principle.',
          conflicting_principle_label: 'Gardens should thrive without pesticides.',
        },
      ];
      const draftSide = { source_type: 'output', source_id: output.output_id, chunk_id: null, doc_version_id: null, snippet_text: 'Pesticides are fine in small doses.' };
      const memorySide = { source_type: 'insight', source_id: memory, chunk_id: null, doc_version_id: null, snippet_text: memoryText };
      const coaching = { intent: 'assumption_test', question: 'What changed your mind about pesticides?', expected_outcome: 'A source, or a changed rule' };
      const summary = 'The draft allows pesticides; the garden rule forbids them.';
      const asObject = { contradiction: true, confidence: 'high', summary, evidence_a: draftSide, evidence_b: memorySide, coaching_question: coaching, candidates: items, findings: items };
      // Then the verdict in its positional form, whose evidence also reads as the draft's factual
      // claims: the forced review judges them against the memory and the decision.
      const asArray = [true, 'high', summary, { ...draftSide, text: draftSide.snippet_text }, { ...memorySide, text: memoryText }, coaching];
      const answer = async (value) => control('POST', '/knobs', { structured_answer: value, chat_text: JSON.stringify(value) });
      await answer(asObject);
      try {
        const reviewed = page.waitForResponse((response) => response.url().endsWith(`/outputs/${output.output_id}/review/trigger`), { timeout: 60_000 });
        await open(`/writer/${output.output_id}`, { token: who });
        const first = await reviewed;
        assert(first.status() === 200, `the automatic review answered ${first.status()}: ${await first.text()}`);
        const result = await first.json();
        assert(!result.failed_reviews && result.claims_count === 2 && result.voice_findings_count === 2, `automatic review ${JSON.stringify(result)}`);

        await answer(asArray);
        await page.getByTestId('review-toggle').click();
        const forced = page.waitForResponse((response) => response.url().endsWith(`/outputs/${output.output_id}/review/trigger`), { timeout: 60_000 });
        await page.getByTestId('review-run').click();
        const second = await (await forced).json();
        assert(second.conflicts_count === 2, `forced review ${JSON.stringify(second)}`);
        await page.getByText(en('outputs.review_complete')).first().waitFor();

        const tabs = page.getByRole('tablist', { name: en('outputs.review_sections') });
        await tabs.getByRole('tab', { name: `${en('outputs.review_promote')} (2)` }).waitFor();

        // Promote: save one claim, dismiss the other
        const cards = page.getByTestId('claim-card');
        await cards.nth(1).waitFor();
        await cards.filter({ hasText: 'Roses deserve full sun.' }).getByRole('button', { name: en('outputs.save_to_memory') }).click();
        const savedCard = cards.filter({ hasText: 'Roses deserve full sun.' });
        await savedCard.getByRole('link', { name: en('outputs.view') }).waitFor();
        const href = await savedCard.getByRole('link', { name: en('outputs.view') }).getAttribute('href');
        const insightId = decodeURIComponent(href.split('/insights/')[1]);
        const filed = await call(API, 'GET', `/insights/${insightId}`, { token: who });
        assert(filed.status === 200, `the saved claim is an insight: ${filed.status} ${filed.text}`);
        await cards.filter({ hasText: 'Tulips belong beside roses.' }).getByRole('button', { name: en('outputs.dismiss_claim') }).click();
        await cards.filter({ hasText: 'Tulips belong beside roses.' }).waitFor({ state: 'detached' });
        // the lists read again leave both out; the saved claim stays with its link
        await eventually(async () => (await call(API, 'GET', `/outputs/${output.output_id}/review/claims`, { token: who })).json.candidates.length === 0, 'both claims are closed');
        await page.waitForTimeout(500);
        assert((await savedCard.getByRole('link', { name: en('outputs.view') }).count()) === 1, 'the saved claim keeps its link');
        assert((await cards.count()) === 1, `one card left: ${await cards.count()}`);

        // Conflicts: one resolved, one dismissed
        await tabs.getByRole('tab', { name: new RegExp(`^${en('outputs.review_conflicts')}`) }).click();
        const conflicts = page.getByTestId('conflict-card');
        await conflicts.nth(1).waitFor();
        const memoryCard = conflicts.filter({ has: page.getByText(en('outputs.memory_label'), { exact: true }) });
        const decisionCard = conflicts.filter({ has: page.getByText(en('outputs.decision_label'), { exact: true }) });
        assert((await memoryCard.count()) === 1 && (await decisionCard.count()) === 1, 'one conflict with a memory, one with a decision');
        await memoryCard.getByText('What changed your mind about pesticides?').waitFor();
        await memoryCard.getByRole('button', { name: en('outputs.past_is_correct') }).click();
        await page.getByText(en('outputs.conflict_resolved')).first().waitFor();
        await decisionCard.getByRole('button', { name: en('outputs.not_a_conflict') }).click();
        await page.getByText(en('outputs.no_conflicts')).waitFor();
        const stored = (await call(API, 'GET', `/outputs/${output.output_id}/review/conflicts`, { token: who })).json.conflicts;
        const statuses = stored.map((conflict) => `${conflict.source_kind}:${conflict.status}:${conflict.resolution?.reason ?? ''}`).sort();
        assert(statuses.join(',') === 'decision:dismissed:,memory:resolved:past_is_correct', `stored conflicts: ${statuses.join(',')}`);

        // Voice: a warning naming its principle, an advisory signal
        await tabs.getByRole('tab', { name: new RegExp(`^${en('outputs.review_voice')}`) }).click();
        const findings = page.getByTestId('voice-finding');
        await findings.nth(1).waitFor();
        const warning = findings.and(page.locator('[data-severity="warning"]'));
        await warning.getByText(en('outputs.conflicts_with')).waitFor();
        await warning.getByText('Gardens should thrive without pesticides.').waitFor();
        await findings.and(page.locator('[data-severity="info"]')).getByText(en('outputs.advisory')).waitFor();
        await page.screenshot({ path: `${RESULTS}/writer-review-tabs.png`, fullPage: true });
        await assertClean();
      } finally {
        await control('POST', '/knobs', { structured_answer: { ok: true }, chat_text: 'Hello from the fake' });
        await control('POST', '/reset');
      }
    },
    { needsFake: true },
  );

  await check(
    'writer: a claim list whose review failed says when a new review can work and offers no retry the run limit refuses, after a reload too',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await makeOutput({ title: 'Unreadable review' });
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: 'I believe roses deserve full sun.', citations: [] });
      const done = await call(API, 'PATCH', `/outputs/${output.output_id}`, { token, body: { status: 'complete' } });
      assert(done.status === 200, `complete answered ${done.status}: ${done.text}`);
      // The summary reports a review and the automatic one is held back, so that the claim list
      // runs its own review, on an answer of the model that does not read as claims.
      const reviewBase = `**/api/v1/outputs/${output.output_id}/review`;
      const counts = { review_input_hash: 'earlier', claims_count: 0, conflicts_count: 0, voice_findings_count: 0 };
      await page.route(reviewBase, (route) => route.fulfill({ json: { output_id: output.output_id, review_auto_triggered_at: null, ...counts } }));
      await page.route(`${reviewBase}/trigger`, (route) => route.fulfill({ json: { triggered: false, ...counts } }));
      await control('POST', '/knobs', { structured_answer: { ok: true }, chat_text: 'Hello from the fake' });
      const answers = [];
      const onResponse = (response) => {
        if (new URL(response.url()).pathname.endsWith(`/outputs/${output.output_id}/review/claims`)) answers.push(response.status());
      };
      page.on('response', onResponse);
      const panel = page.getByTestId('review-panel');
      const wait = panel.getByTestId('review-wait');
      const retries = () => panel.getByRole('button', { name: en('common.try_again') }).count();
      /**
       * The wait names a time a whole window (15 minutes) after the refusal the page saw, which
       * lies between `from` (taken before the page could ask for the list) and now (the wait is
       * shown).
       */
      const namesTimeAfter = async (from) => {
        const text = await wait.innerText();
        const times = await minutesBetween(page, from, Date.now(), { offset: 900_000 });
        assert(times.some((time) => text.includes(en('outputs.review_wait', { time }))), `the wait reads "${text}", not one of ${times.join(', ')}`);
      };
      try {
        const first = Date.now();
        await open(`/writer/${output.output_id}`, { token });
        await page.getByTestId('review-toggle').click();
        await wait.waitFor({ timeout: 30_000 });
        assert((await retries()) === 0, 'no "Try again" while the run limit holds');
        await namesTimeAfter(first);
        // showing the list again asks for nothing
        const tabs = page.getByRole('tablist', { name: en('outputs.review_sections') });
        await tabs.getByRole('tab', { name: new RegExp(`^${en('outputs.review_conflicts')}`) }).click();
        await tabs.getByRole('tab', { name: new RegExp(`^${en('outputs.review_promote')}`) }).click();
        await wait.waitFor();
        // after a reload the refusal itself starts the wait
        const second = Date.now();
        await page.reload();
        await page.getByTestId('review-toggle').click();
        await wait.waitFor({ timeout: 30_000 });
        assert((await retries()) === 0, 'no "Try again" after the refusal');
        await namesTimeAfter(second);
        assert(JSON.stringify(answers) === '[500,429]', `the claim list answered ${JSON.stringify(answers)}`);
        await assertClean();
      } finally {
        page.off('response', onResponse);
        for (const path of ['', '/trigger']) await page.unroute(`${reviewBase}${path}`);
      }
    },
    { needsFake: true },
  );

  await check(
    'writer: the skills pop-over shows a skill\'s result and "Copy" puts it on the clipboard',
    async () => {
      const output = await makeOutput({ title: 'Skills result' });
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: 'Roses need six hours of sun every day.', citations: [] });
      await settleLlm();
      await control('POST', '/reset');
      // every chat answer is the skill's, so that a background job's retry cannot take it
      await control('POST', '/knobs', { chat_text: '  Supported: one note says roses need six hours of sun.  ' });
      try {
        await open(`/writer/${output.output_id}`, { token });
        const view = page.getByTestId('draft-view');
        await view.waitFor();
        await view.evaluate((el) => {
          const text = el.querySelector('p').firstChild;
          const range = document.createRange();
          range.setStart(text, 0);
          range.setEnd(text, 20);
          window.getSelection().removeAllRanges();
          window.getSelection().addRange(range);
          el.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
        });
        const popover = page.getByTestId('skills-popover');
        await popover.getByRole('button', { name: en('outputs.skill_fact_check') }).click();
        await popover.getByTestId('skill-result').getByText('Supported: one note says roses need six hours of sun.', { exact: true }).waitFor({ timeout: 30_000 });
        const sent = (await control('GET', '/requests?path=/v1/chat/completions')).map((seen) => seen.body).join('\n');
        assert(sent.includes('Roses need six hours'), 'the selected text went to the model');
        // the test page is served over plain http, where the browser offers no clipboard: a
        // stand-in records what the page writes to it
        await page.evaluate(() => {
          window.__e2eClipboard = null;
          Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text) => void (window.__e2eClipboard = text) } });
        });
        await popover.getByRole('button', { name: en('outputs.copy'), exact: true }).click();
        await popover.getByRole('button', { name: en('outputs.copied'), exact: true }).waitFor();
        const copied = await page.evaluate(() => window.__e2eClipboard);
        assert(copied === 'Supported: one note says roses need six hours of sun.', `copied ${JSON.stringify(copied)}`);
        await popover.getByRole('button', { name: en('outputs.copy'), exact: true }).waitFor({ timeout: 4000 });
        await assertClean();
      } finally {
        await control('POST', '/knobs', { chat_text: 'Hello from the fake' });
        await control('POST', '/reset');
      }
    },
    { needsFake: true },
  );

  await check('writer: an unknown output shows "Output not found" with the way back', async () => {
    await open('/writer/does-not-exist?returnTo=%2Fwriter%3Ftype%3Dshort', { token });
    await page.getByText(en('outputs.not_found')).waitFor();
    assert((await page.getByRole('link', { name: en('outputs.back_to_outputs') }).getAttribute('href')) === '/writer?type=short', 'back link');
    await assertClean();
  });

  // ---------------------------------------------------------------- figures

  await check('writer figures: a 5,000-word draft with 60 citations renders the Finalize step', async () => {
    const output = await makeOutput({ title: 'Long draft' });
    const words = Array.from({ length: 5000 }, (_, i) => (i % 83 === 82 ? `word [${(i % 60) + 1}]` : 'word'));
    const paragraphs = [];
    for (let i = 0; i < words.length; i += 100) paragraphs.push(words.slice(i, i + 100).join(' '));
    const citations = Array.from({ length: 60 }, (_, i) => ({ id: `c${i + 1}`, number: i + 1, doc_id: notes[0], title: `Source ${i + 1}`, snippet: 'snippet', anchor_id: null }));
    await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'A', level: 1, description: null }], body: paragraphs.join('\n\n'), citations });
    await open('/writer', { token });
    await page.getByRole('heading', { level: 1, name: en('outputs.title') }).waitFor();
    const started = Date.now();
    await page.evaluate((path) => {
      history.pushState({}, '', path);
      dispatchEvent(new PopStateEvent('popstate'));
    }, `/writer/${output.output_id}`);
    await page.getByTestId('draft-view').locator('p').nth(40).waitFor();
    const ms = Date.now() - started;
    figures.push(`writer finalize, 5,000 words and 60 citations: rendered in ${ms} ms`);
    await assertClean();
  });

  await check(
    'writer figures: a draft streamed at 300 chunks/s refreshes at most once per frame; its long tasks are counted',
    async () => {
      await settleLlm();
      await control('POST', '/reset');
      const output = await makeOutput({ title: 'Fast stream', goal: 'roses garden sun' });
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body: null, citations: [] });
      await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) =>
        route.fulfill({ json: { evidence: [{ doc_id: notes[0], doc_type: 'note', title: 'Roses need sun', snippet: 'x', score: 0.9, source: 'fts', anchor_id: null }], has_sufficient_evidence: true, warning: null } }),
      );
      await open(`/writer/${output.output_id}`, { token });
      await page.getByTestId('step-2').click();
      await page.getByTestId('evidence-item').first().waitFor();
      await page.getByTestId('step-4').click();
      await guide().getByText(en('outputs.guide_draft_none')).waitFor();
      const pieces = Array.from({ length: 600 }, (_, i) => `word${i} `);
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 3, reply: { openai_stream: pieces, chunk_delay_ms: 3 } });
      await page.evaluate(() => {
        const seen = { commits: 0, frames: 0, long: [], running: true };
        window.__streamFigures = seen;
        new PerformanceObserver((list) => list.getEntries().forEach((entry) => seen.long.push(entry.duration))).observe({ type: 'longtask' });
        new MutationObserver((records) => {
          if (records.some((record) => record.target instanceof Node && record.target.parentElement?.closest?.('[data-testid="streaming-text"]'))) seen.commits += 1;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        const frame = () => {
          if (document.querySelector('[data-testid="streaming-text"]')) seen.frames += 1;
          if (seen.running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      await primary().click();
      await page.getByTestId('draft-view').getByText(/word599/).waitFor({ timeout: 30_000 });
      const seen = await page.evaluate(() => {
        window.__streamFigures.running = false;
        return window.__streamFigures;
      });
      const over = seen.long.filter((ms) => ms > 50);
      figures.push(
        `writer draft stream, 600 chunks at about 300/s: ${seen.commits} refreshes in ${seen.frames} frames, ${over.length} tasks over 50 ms${over.length ? ` (longest ${Math.max(...over).toFixed(0)} ms)` : ''}`,
      );
      // the long tasks are a figure, not a check: they depend on the machine's load
      assert(seen.commits <= seen.frames + 2, `refreshes ${seen.commits} over ${seen.frames} frames`);
      await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
      await assertClean();
    },
    { needsFake: true },
  );

  // ---------------------------------------------------------------- screenshots

  for (const locale of LOCALES) {
    await check(`writer screenshots in ${locale}: list with ideas, new output (and its empty title, marked invalid), the five steps, the review panel`, async () => {
      const take = screenshotter(page, RESULTS, locale);
      // the pointer leaves the control it last pressed, so that no hover state is measured
      const shot = async (name) => {
        await page.mouse.move(0, 0);
        await sleep(250);
        await take(name);
      };
      await ctx.preferLocale(locale);
      await routeIdeas();
      await open('/writer', { token, locale });
      await page.getByRole('heading', { level: 1, name: msg(locale, 'outputs.title') }).waitFor();
      await page.getByTestId('writing-idea').first().waitFor();
      await shot('writer-list');
      await open('/writer/new?goal=A%20goal&tags=a,b', { token, locale });
      await page.locator('#output-title').waitFor();
      await shot('writer-new');
      // the title left empty is red, and says so to assistive technology: marked invalid and described by its message
      const title = page.locator('#output-title');
      await title.focus();
      await page.keyboard.press('Tab');
      await page.getByText(msg(locale, 'outputs.title_required'), { exact: true }).waitFor();
      const state = await title.evaluate((input) => ({
        invalid: input.getAttribute('aria-invalid'),
        description: (input.getAttribute('aria-describedby') ?? '')
          .split(/\s+/)
          .map((id) => document.getElementById(id)?.textContent ?? '')
          .join(' '),
      }));
      assert(state.invalid === 'true' && state.description.includes(msg(locale, 'outputs.title_required')), `the empty title in ${locale}: ${JSON.stringify(state)}`);
      await shot('writer-new-invalid');
      const output = await makeOutput({ title: `Screens ${locale}`, goal: 'roses garden sun' });
      // the service's warning about thin evidence, which the page shows in the interface language
      await page.route(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`, (route) =>
        route.fulfill({ json: { evidence: notes.map((id, i) => ({ doc_id: id, doc_type: 'note', title: `Note ${i + 1}`, snippet: 'A **garden** note', score: 0.7 - i / 10, source: 'fts', anchor_id: null })), has_sufficient_evidence: false, warning: LIMITED_EVIDENCE } }),
      );
      await open(`/writer/${output.output_id}`, { token, locale });
      await page.getByTestId('goal-field').waitFor();
      await shot('writer-step-goal');
      await primary().click();
      await page.getByTestId('evidence-item').first().waitFor();
      await page.getByTestId('evidence-warning').getByText(msg(locale, 'outputs.evidence_limited'), { exact: true }).waitFor();
      await shot('writer-step-evidence');
      // a failed outline: the warning alone
      await primary().click();
      await page.route(`**/api/v1/outputs/${output.output_id}/generate-outline`, (route) =>
        route.fulfill({ headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', '{"sections": "roses"}'], ['error', 'Failed to parse outline. Please try again.']]) }),
      );
      await primary().click();
      await page.getByTestId('stream-error').waitFor();
      await shot('writer-outline-failed');
      await page.unroute(`**/api/v1/outputs/${output.output_id}/generate-outline`);
      await makeVersion(output.output_id, { outline: [{ id: 'a', title: 'Opening', level: 1, description: 'Set the scene' }, { id: 'b', title: 'Roses', level: 2, description: null }], body: null, citations: [] });
      await page.reload();
      // the Draft step after a reload: no evidence chosen, one disabled button and its reason
      await guide().getByText(msg(locale, 'outputs.guide_draft_no_evidence')).waitFor();
      await shot('writer-step-draft-no-evidence');
      await page.getByTestId('step-3').click();
      await page.getByTestId('outline-item').first().waitFor();
      await shot('writer-step-outline');
      await makeVersion(output.output_id, {
        outline: [{ id: 'a', title: 'Opening', level: 1, description: null }],
        body: 'Roses need sun [1].\n\nTulips come first.',
        citations: [{ id: 'c1', number: 1, doc_id: notes[0], title: 'Roses need sun', snippet: 'six hours', anchor_id: null, doc_type: 'note' }],
      });
      await page.reload();
      await page.getByTestId('step-4').click();
      await page.getByTestId('draft-view').waitFor();
      await shot('writer-step-draft');
      await page.getByTestId('step-5').click();
      await page.getByTestId('mark-complete').waitFor();
      await shot('writer-step-finalize');
      await call(API, 'PATCH', `/outputs/${output.output_id}`, { token, body: { status: 'complete' } });
      // the review panel open on a stored review: the same items in every language
      const reviewBase = `**/api/v1/outputs/${output.output_id}/review`;
      const reviewed = { output_id: output.output_id, review_input_hash: 'hash', review_auto_triggered_at: '2026-12-01T10:00:00Z', claims_count: 1, conflicts_count: 1, voice_findings_count: 1 };
      await page.route(reviewBase, (route) => route.fulfill({ json: reviewed }));
      await page.route(`${reviewBase}/trigger`, (route) => route.fulfill({ json: { triggered: false, review_input_hash: 'hash', claims_count: 1, conflicts_count: 1, voice_findings_count: 1 } }));
      await page.route(`${reviewBase}/claims`, (route) =>
        route.fulfill({ json: { review_input_hash: 'hash', candidates: [{ candidate_id: 'c1', kind: 'belief', statement: 'Roses deserve full sun.', draft_span_quote: 'Roses need sun', author_ownership_rationale: 'first person', evidence_citation_numbers: [1], signature: 'a'.repeat(64), already_suppressed: false }] } }),
      );
      await page.route(`${reviewBase}/conflicts?status=pending`, (route) =>
        route.fulfill({
          json: {
            conflicts: [
              {
                conflict_id: 'k1',
                output_id: output.output_id,
                status: 'pending',
                source_kind: 'memory',
                conflict_type: 'output_vs_memory',
                summary: 'The draft puts roses first; a memory says tulips come first.',
                evidence_a: { source_type: 'output', source_id: output.output_id, chunk_id: null, doc_version_id: null, snippet_text: 'Roses need sun.' },
                evidence_b: { source_type: 'insight', source_id: notes[0], chunk_id: null, doc_version_id: null, snippet_text: 'Tulips come first in the plan.' },
                coaching: { intent: 'assumption_test', question: 'Which came first this year?', expected_outcome: 'A date' },
              },
            ],
          },
        }),
      );
      await page.reload();
      await page.getByTestId('review-toggle').click();
      await page.getByTestId('claim-card').waitFor();
      await shot('writer-review');
      await page.getByRole('tab', { name: new RegExp(`^${msg(locale, 'outputs.review_conflicts')}`) }).click();
      await page.getByTestId('conflict-card').waitFor();
      await shot('writer-review-conflicts');
      // a claim list whose review failed: when a new one can work
      await page.unroute(`${reviewBase}/claims`);
      await page.route(`${reviewBase}/claims`, (route) => route.fulfill({ status: 500, json: { error: { code: 'INTERNAL_ERROR', message: 'An internal error occurred' } } }));
      await page.reload();
      await page.getByTestId('review-toggle').click();
      await page.getByTestId('review-wait').waitFor();
      await shot('writer-review-wait');
      for (const path of ['', '/trigger', '/claims', '/conflicts?status=pending']) await page.unroute(`${reviewBase}${path}`);
      await page.unroute(`**/api/v1/outputs/${output.output_id}/retrieve-evidence`);
      await assertClean();
    });
  }
  await page.unroute('**/api/v1/outputs/suggestions');
  return figures;
}
