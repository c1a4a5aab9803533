// Browser tests of the session pages (sessions list, start dialog, the session
// view with its conversation, streamed turn and map) against the real backend
// and its scripted fake LLM. Run by e2e.mjs, which hands over its helpers.
import { awayAndBack, axeViolations, eventually, failedSaveBeforeSidebarLink, holdRoute, screenshotter } from './e2e-support.mjs';
import { sessionContextChecks } from './e2e-sessions-context.mjs';
import { sessionReviewChecks } from './e2e-sessions-review.mjs';

const sse = (events) => events.map(([name, data]) => `event: ${name}\n${String(data).split('\n').map((line) => `data: ${line}`).join('\n')}\n\n`).join('');

export async function sessionChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, sleep, preferLocale, pathOf, backend, control } = ctx;
  const figures = [];
  const withFake = Boolean(backend.control);
  const t = (key, values) => en(`sessions.${key}`, values);

  const user = await account({ openai: withFake });
  const token = user.token;
  const makeSession = async (body = {}, who = token) => {
    const created = await call(API, 'POST', '/think-sessions', { token: who, body: { topic: '', ...body } });
    assert(created.status === 201 || created.status === 200, `session creation answered ${created.status}: ${created.text}`);
    return created.json.session_id ?? created.json.session?.session_id;
  };
  const getSession = async (id, who = token) => (await call(API, 'GET', `/think-sessions/${id}`, { token: who })).json;
  const countSessions = async (who = token) => (await call(API, 'GET', '/think-sessions?limit=1&exclude_empty=false', { token: who })).json.total;
  const sessionIdOf = () => decodeURIComponent(new URL(page.url()).pathname.split('/')[2] ?? '');
  const generateBodies = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && /\/think-sessions\/[^/]+\/generate$/.test(new URL(request.url()).pathname)) {
      try {
        generateBodies.push(JSON.parse(request.postData() ?? '{}'));
      } catch {
        generateBodies.push({});
      }
    }
  });
  const assistantMessages = () => page.locator('[data-testid="session-message"][data-role="assistant"]');
  const userMessages = () => page.locator('[data-testid="session-message"][data-role="user"]');
  const knobs = (body) => control('POST', '/knobs', body);
  const defaultKnobs = () => knobs({ stream_pieces: ['Good to start. ', 'What feels most uncertain right now?'], structured_answer: { nodes: [], edges: [] } });

  // ---------------------------------------------------------------- list

  await check('sessions: filters and paging live in the address', async () => {
    const pager = await account();
    await Promise.all(Array.from({ length: 52 }, (_, i) => makeSession({ topic: `Paged ${i}`, purpose: i % 2 ? 'decision' : 'general' }, pager.token)));
    await open('/sessions?page=7', { token: pager.token });
    await eventually(async () => pathOf() === '/sessions?page=2', `moved to the last page (at ${pathOf()})`);
    await page.getByTestId('page-status').getByText(t('page_of', { page: 2, totalPages: 2 })).waitFor();
    assert((await page.getByTestId('session-card').count()) === 2, 'two sessions on page 2');
    await page.getByTestId('list-footer').screenshot({ path: `${RESULTS}/sessions-pager.png` });
    // each step is named by what it says
    const footer = page.getByTestId('list-footer');
    await footer.getByRole('button', { name: t('previous'), exact: true }).waitFor();
    await footer.getByRole('button', { name: t('next'), exact: true }).waitFor();
    const mismatched = await axeViolations(page, ['label-content-name-mismatch'], '[data-testid="list-footer"]');
    assert(mismatched.length === 0, `the pager's names: ${JSON.stringify(mismatched)}`);
    await page.getByTestId('page-previous').click();
    await eventually(async () => pathOf() === '/sessions', 'page 1 leaves the address');
    await page.getByTestId('status-active').click();
    await eventually(async () => pathOf() === '/sessions?status=active', `status in the address (${pathOf()})`);
    await page.getByTestId('status-active').press('ArrowRight');
    await eventually(async () => pathOf() === '/sessions?status=ended', `arrow keys apply (${pathOf()})`);
    await page.getByText(t('empty_filtered_title')).waitFor();
    await page.getByTestId('status-all').click();
    await page.getByTestId('filters-toggle').click();
    await page.getByTestId('purpose-filter').click();
    // the list answer for the decision filter, however long the loaded machine takes
    const decisions = page.waitForResponse((response) => {
      const url = new URL(response.url());
      return url.pathname.endsWith('/think-sessions') && url.searchParams.get('purpose') === 'decision' && response.request().method() === 'GET';
    }, { timeout: 60_000 });
    await page.getByRole('menuitemradio', { name: t('purpose_decision') }).click();
    await eventually(async () => pathOf() === '/sessions?purpose=decision', `purpose in the address (${pathOf()})`);
    const answered = await (await decisions).json();
    assert(answered.total === 26, `the service counts 26 decision sessions, not ${answered.total}`);
    // only the filtered answer is shown, never the unfiltered list before it
    let cards = 0;
    await eventually(async () => {
      cards = await page.getByTestId('session-card').count();
      return cards === 26;
    }, '26 decision sessions shown').catch(() => assert(false, `26 decision sessions, got ${cards}`));
    await page.goto(page.url().replace('purpose=decision', 'purpose=retro&page=abc'));
    await page.getByTestId('session-card').first().waitFor();
    assert((await page.getByTestId('page-status').innerText()) === t('page_of', { page: 1, totalPages: 2 }), 'retro and abc read as all, page 1');
    await page.getByTestId('clear-filters').count().then((n) => assert(n === 0, 'no filter is active'));
    await open('/sessions?purpose=decision&status=active', { token: pager.token });
    await page.getByTestId('clear-filters').click();
    await eventually(async () => pathOf() === '/sessions', `clear filters empties the address (${pathOf()})`);
    await assertClean();
  });

  await check('sessions: every field a person types in wears the focus ring of the shared text field (the ink edge and a soft halo), none a ring of its own', async () => {
    // the ring as drawn, on the field or on the box that holds a borderless field; no transition eases it in
    const ring = (locator, box) =>
      locator.evaluate((el, onBox) => {
        document.documentElement.classList.add('no-transition');
        const style = getComputedStyle(onBox ? el.parentElement : el);
        return JSON.stringify([style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset, style.borderTopColor, style.boxShadow]);
      }, box);
    // the accent edge marks an invalid field: a focused one draws neither that edge nor an accent outline
    const accentEdge = async () =>
      page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.color = getComputedStyle(document.documentElement).getPropertyValue('--accent');
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      });
    // the shared text area: the writer's goal field
    const output = await call(API, 'POST', '/outputs', { token, body: { title: 'Ring', output_type: 'standard' } });
    assert(output.status === 201 || output.status === 200, `output answered ${output.status}: ${output.text}`);
    await open(`/writer/${output.json.output.output_id}`, { token });
    const goal = page.getByTestId('goal-field');
    await goal.focus();
    const shared = await ring(goal, false);
    const [outlineStyle, , outlineColor, , borderColor] = JSON.parse(shared);
    const accent = await accentEdge();
    assert(borderColor !== accent && (outlineStyle === 'none' || outlineColor !== accent), `focus drawn in the accent ${accent}: ${shared}`);

    const id = await makeSession({ topic: 'Focus ring' });
    // each field: how it is reached and focused, and whether its box draws the ring
    const fields = [
      ['the composer', async () => (await open(`/sessions/${id}`, { token }), page.getByTestId('composer')), false],
      ['the session title', async () => (await page.getByTestId('session-title').click(), page.getByTestId('session-title-input')), false],
      ['the quick search of the top bar', async () => page.getByTestId('quick-search-input'), true],
      ['the capture text', async () => (await open('/sessions', { token }), await page.getByTestId('capture-button').click(), page.locator('#capture-text')), false],
      ["the start dialog's topic", async () => (await open('/sessions?start=1', { token }), page.getByTestId('start-topic')), false],
      ["the start dialog's search", async () => (await page.getByTestId('start-advanced').click(), page.getByTestId('start-search')), false],
      ['the tags of a new output', async () => (await open('/writer/new?tags=garden', { token }), page.locator('#output-tags')), true],
      ["a new note's title", async () => (await open('/notes/new', { token }), page.locator('#new-note-title')), false],
    ];
    const own = [];
    for (const [name, reach, box] of fields) {
      const field = await reach();
      await field.waitFor();
      await field.focus();
      let drawn = '';
      await eventually(async () => (drawn = await ring(field, box)) === shared, name).catch(() => own.push(`${name} draws ${drawn}`));
    }
    assert(own.length === 0, `rings of their own, where the shared field draws ${shared}:\n  ${own.join('\n  ')}`);
    await assertClean();
  });

  // The start dialog's topic takes keys while its session is created (the create held): the
  // session opens with the topic as typed, in English and in Japanese through an input method.
  for (const [locale, before, during, composing] of [
    ['en', 'Pricing', ' for schools', null],
    ['ja', '価格', 'の', ['みなおし', '見直し']],
  ]) {
    await check(
      `sessions (${locale}): keys typed in the start dialog's topic while its session is created are the session's topic`,
      async () => {
        await defaultKnobs();
        const person = await account({ openai: true });
        const ime = await page.context().newCDPSession(page);
        await open('/sessions?start=1', { token: person.token, locale });
        const topic = page.getByTestId('start-topic');
        await topic.waitFor();
        await topic.click();
        await page.keyboard.type(before);
        const hold = await holdRoute(page, '**/api/v1/think-sessions', { method: 'POST' });
        try {
          await page.getByTestId('start-blank').click();
          await eventually(() => hold.held() > 0, 'the create is held');
          await topic.click();
          await page.keyboard.press('End');
          await page.keyboard.type(during);
          if (composing) {
            await ime.send('Input.imeSetComposition', { text: composing[0], selectionStart: composing[0].length, selectionEnd: composing[0].length });
            await ime.send('Input.insertText', { text: composing[1] });
          }
          const typed = before + during + (composing ? composing[1] : '');
          const shown = await topic.evaluate((field) => ({ value: field.value, focused: field === document.activeElement, readOnly: field.readOnly }));
          assert(shown.focused && !shown.readOnly && shown.value === typed, `the topic takes keys while the session is created: ${JSON.stringify(shown)}`);
          hold.release();
          await page.waitForURL((url) => /^\/sessions\/[^/]+$/.test(url.pathname));
          await page.getByTestId('session-page').waitFor();
          await eventually(async () => (await getSession(sessionIdOf(), person.token)).topic === typed, `the session's topic is ${typed}`);
        } finally {
          await hold.stop();
          await ime.detach().catch(() => undefined);
        }
        await assertClean();
      },
      { needsFake: true },
    );
  }

  await check(
    'sessions: /sessions/new opens the filled dialog and creates nothing; Start creates one; a reload creates no other',
    async () => {
      await defaultKnobs();
      const person = await account({ openai: true });
      const before = await countSessions(person.token);
      await open('/sessions/new?topic=Pricing%20plan&purpose=decision&returnTo=%2Fnotes', { token: person.token });
      await page.getByTestId('start-dialog').waitFor();
      assert((await page.getByTestId('start-topic').inputValue()) === 'Pricing plan', 'topic filled in');
      await eventually(async () => pathOf() === '/sessions?returnTo=%2Fnotes', `create parameters removed (${pathOf()})`);
      await sleep(500);
      assert((await countSessions(person.token)) === before, 'nothing created by the address');
      await page.getByTestId('start-blank').click();
      await page.waitForURL((url) => /^\/sessions\/[^/]+$/.test(url.pathname) && url.pathname !== '/sessions/new');
      await page.getByTestId('session-page').waitFor();
      await eventually(async () => !new URL(page.url()).searchParams.has('bootstrap'), 'bootstrap dropped');
      assert(new URL(page.url()).searchParams.get('returnTo') === '/notes', `returnTo passed on: ${page.url()}`);
      const id = sessionIdOf();
      const stored = await getSession(id, person.token);
      assert(stored.topic === 'Pricing plan' && stored.purpose === 'decision', `stored ${stored.topic} / ${stored.purpose}`);
      assert((await countSessions(person.token)) === before + 1, 'one session created');
      await page.reload();
      await page.getByTestId('session-page').waitFor();
      await sleep(800);
      assert((await countSessions(person.token)) === before + 1, 'a reload creates no other');
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    'sessions: start from a note, through the bootstrap retry; the origin is pinned and the opening turn streams',
    async () => {
      await defaultKnobs();
      const person = await account({ openai: true });
      const note = await call(API, 'POST', '/notes', { token: person.token, body: { title: 'Roses need sun', body: '<p>Garden roses need six hours of sun.</p>', tags: [] } });
      assert(note.status === 201 || note.status === 200, `note answered ${note.status}`);
      let misses = 0;
      await page.route(/\/api\/v1\/think-sessions\/[^/?]+\?/, async (route) => {
        if (route.request().method() === 'GET' && misses < 2) {
          misses += 1;
          await route.fulfill({ status: 404, json: { error: 'Session not found' } });
          return;
        }
        await route.continue();
      });
      const pins = [];
      page.on('request', (request) => {
        if (request.method() === 'POST' && /\/cards\/[^/]+\/pin$/.test(request.url())) pins.push(request.url());
      });
      const before = generateBodies.length;
      try {
        // a newcomer sees the launcher; the address opens the dialog
        await open('/sessions?start=1', { token: person.token });
        await page.getByTestId('start-item').filter({ hasText: 'Roses need sun' }).click();
        await page.getByTestId('session-page').waitFor({ timeout: 15_000 });
        assert(misses === 2, `two 404 answers were retried (${misses})`);
      } finally {
        await page.unroute(/\/api\/v1\/think-sessions\/[^/?]+\?/);
      }
      await assistantMessages().first().waitFor({ timeout: 20_000 });
      const opening = generateBodies.slice(before).find((body) => body.suppress_user_message);
      assert(opening && opening.message === '' && opening.system_seed.includes('Origin title: Roses need sun'), `opening turn ${JSON.stringify(opening)}`);
      await eventually(async () => pins.length >= 1, 'the origin note was pinned');
      const stored = await getSession(sessionIdOf(), person.token);
      assert(stored.origin_context?.origin_type === 'note' && stored.origin_context.context_doc_ids[0] === note.json.note_id, `origin ${JSON.stringify(stored.origin_context)}`);
      assert((await userMessages().count()) === 0, 'no user message for the opening turn');
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    'sessions: several items start one session in click order; blank topic and purpose come from the dialog',
    async () => {
      await defaultKnobs();
      const person = await account({ openai: true });
      await makeSession({ topic: 'Earlier' }, person.token);
      const ids = [];
      for (const title of ['Alpha note', 'Beta note']) {
        const made = await call(API, 'POST', '/notes', { token: person.token, body: { title, body: `<p>${title} body</p>`, tags: [] } });
        ids.push(made.json.note_id);
      }
      await open('/sessions', { token: person.token });
      await page.getByTestId('new-session').click();
      await page.getByTestId('start-advanced').click();
      await page.getByTestId('start-purpose').selectOption('analysis');
      await page.getByTestId('start-multi').check();
      await page.getByTestId('start-item').filter({ hasText: 'Beta note' }).click();
      await page.getByTestId('start-item').filter({ hasText: 'Alpha note' }).click();
      await page.getByText(t('selected_count', { count: 2 })).waitFor();
      await page.getByTestId('start-selection').click();
      await page.getByTestId('session-page').waitFor();
      const stored = await getSession(sessionIdOf(), person.token);
      assert(stored.topic === 'Beta note + Alpha note' && stored.purpose === 'analysis', `stored ${stored.topic} / ${stored.purpose}`);
      assert(stored.origin_context?.origin_type === 'multi_content' && stored.origin_context.context_doc_ids.join(',') === [ids[1], ids[0]].join(','), `origin ${JSON.stringify(stored.origin_context)}`);
      await assertClean();
    },
    { needsFake: true },
  );

  // ---------------------------------------------------------------- conversation

  await check(
    'sessions: Enter twice sends one turn; the first message names the session; the map grows from graph_delta',
    async () => {
      const person = await account({ openai: true });
      const roses = await call(API, 'POST', '/entities', { token: person.token, body: { canonical_name: 'Roses', entity_type: 'concept' } });
      const sun = await call(API, 'POST', '/entities', { token: person.token, body: { canonical_name: 'Sunlight', entity_type: 'concept' } });
      const roseId = roses.json?.entity_id ?? roses.json?.entity?.entity_id ?? 'e-roses';
      const sunId = sun.json?.entity_id ?? sun.json?.entity?.entity_id ?? 'e-sun';
      await knobs({
        stream_pieces: ['Roses like ', 'sun. [1] What else?'],
        structured_answer: {
          nodes: [
            { entity_id: roseId, canonical_name: 'Roses', entity_type: 'concept' },
            { entity_id: sunId, canonical_name: 'Sunlight', entity_type: 'concept' },
          ],
          edges: [{ from_entity_id: roseId, to_entity_id: sunId, relation_type: 'needs' }],
        },
      });
      const id = await makeSession({}, person.token);
      const automatic = (await getSession(id, person.token)).topic;
      await open(`/sessions/${id}`, { token: person.token });
      await page.getByTestId('composer').waitFor();
      // the map shows once the session's graph has answered: empty
      await page.getByTestId('session-map').getByText(t('map_empty_title')).waitFor({ timeout: 15_000 });
      const before = generateBodies.length;
      await page.getByTestId('composer').fill('Should we plant roses?\nIn the shade maybe');
      await page.getByTestId('composer').press('Enter');
      await page.getByTestId('composer').press('Enter');
      await assistantMessages().first().waitFor({ timeout: 20_000 });
      assert(generateBodies.length - before === 1, `one turn sent, got ${generateBodies.length - before}`);
      const text = await assistantMessages().first().innerText();
      assert(text.includes('Roses like sun.') && !text.includes('[1]'), `citation marker removed: ${text}`);
      assert((await userMessages().count()) === 1, 'one user message');
      await eventually(async () => (await getSession(id, person.token)).topic === 'Should we plant roses?', `named from "${automatic}"`);
      await page.getByTestId('session-map-canvas').waitFor({ timeout: 15_000 });
      await page.getByTestId('map-status').getByText('2 themes · 1 connection').waitFor({ timeout: 15_000 });
      await page.getByTestId('session-topics').getByRole('link', { name: 'Roses' }).waitFor();
      await assertClean();
    },
    { needsFake: true },
  );

  for (const locale of ['en', 'ja']) {
    await check(
      `sessions: a message typed while the opening answer streams waits, and the composer, the disabled send button and a status say why; it goes once the answer is in (${locale}, with a screenshot)`,
      async () => {
        await defaultKnobs();
        const person = await account({ openai: true });
        const id = await makeSession({ topic: 'Waiting' }, person.token);
        // the opening turn is held on its way to the service: its answer streams until released
        let release = () => undefined;
        const held = new Promise((resolve) => (release = resolve));
        let openings = 0;
        await page.route(`**/api/v1/think-sessions/${id}/generate`, async (route) => {
          if (openings++ === 0) await held;
          await route.continue();
        });
        try {
          await preferLocale(locale);
          await open(`/sessions/${id}?bootstrap=1`, { token: person.token, locale });
          const composer = page.getByTestId('composer');
          const sendButton = page.getByTestId('send-message');
          const wait = page.getByTestId('composer-wait');
          await eventually(async () => openings === 1, 'the opening turn started');
          await composer.fill('What should I plant first?');
          await composer.press('Enter');
          const reason = msg(locale, 'sessions.composer_wait');
          await wait.getByText(reason, { exact: true }).waitFor();
          assert((await wait.getAttribute('role')) === 'status', 'the reason is a status');
          assert((await composer.inputValue()) === 'What should I plant first?', 'Enter kept the message in the composer');
          assert(await sendButton.isDisabled(), 'the send button waits');
          const describedBy = async (locator) =>
            locator.evaluate((element) => (element.getAttribute('aria-describedby') ?? '').split(/\s+/).map((ref) => document.getElementById(ref)?.textContent ?? '').join(' '));
          assert((await describedBy(sendButton)) === reason && (await describedBy(composer)).includes(reason), 'the send button and the composer are described by the reason');
          assert((await userMessages().count()) === 0, 'nothing was sent');
          await page.mouse.move(0, 0);
          await screenshotter(page, RESULTS, locale)('session-composer-wait');

          release();
          await assistantMessages().first().waitFor({ timeout: 20_000 });
          await eventually(async () => (await wait.innerText()).trim() === '' && !(await sendButton.isDisabled()), 'the reason leaves once the answer is in');
          assert((await composer.inputValue()) === 'What should I plant first?', 'the message is still there to send');
          await sendButton.click();
          await userMessages().filter({ hasText: 'What should I plant first?' }).waitFor({ timeout: 20_000 });
          await eventually(async () => (await assistantMessages().count()) === 2, 'the message got its answer', 20_000);
          await assertClean();
        } finally {
          release();
          await page.unroute(`**/api/v1/think-sessions/${id}/generate`);
          await page.unroute('**/api/v1/auth/me');
        }
      },
      { needsFake: true },
    );
  }

  /** Waits until no background job of the account is pending or running: none of them takes a reply queued for a turn. */
  const jobsIdle = (who) =>
    eventually(
      async () => {
        const lists = await Promise.all(['pending', 'running'].map(async (status) => (await call(API, 'GET', `/jobs?status=${status}&limit=100`, { token: who })).json?.jobs));
        return lists.every((jobs) => Array.isArray(jobs) && jobs.length === 0);
      },
      'no background job left for the account',
      60_000,
      300,
    );
  /**
   * Queues an answer of the fake that streams `words` a quarter of a second apart, three times
   * over: background work of earlier accounts may take one. The caller empties the queue.
   */
  const slowAnswer = (words) =>
    control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', times: 3, reply: { openai_stream: words.map((word) => `${word} `), chunk_delay_ms: 250 } });

  await check(
    'sessions: the first message of a new blank session stands once, from the moment it is sent until its slow answer is in, whether the renaming of the session is answered before or after the service stored the message (four tries, the list sampled every frame)',
    async () => {
      const person = await account({ openai: true });
      const words = 'Roses want six hours of sun and soil that drains well, so start them by the south wall.'.split(' ');
      const last = words.at(-1);
      try {
        for (const [attempt, renaming] of [
          [1, 'answered as it comes'],
          [2, 'answered once the answer streams'],
          [3, 'answered as it comes'],
          [4, 'answered once the answer streams'],
        ]) {
          await defaultKnobs();
          await open('/sessions?start=1', { token: person.token });
          await page.getByTestId('start-blank').click();
          await page.waitForURL((url) => /^\/sessions\/[^/]+$/.test(url.pathname) && url.pathname !== '/sessions/new');
          // the opening message finishes first
          await assistantMessages().first().waitFor({ timeout: 20_000 });
          await page.getByTestId('streaming-answer').waitFor({ state: 'detached', timeout: 20_000 });
          const id = sessionIdOf();
          await jobsIdle(person.token);
          await slowAnswer(words);
          let release = () => undefined;
          const renamed = new Promise((resolve) => (release = resolve));
          const held = renaming !== 'answered as it comes';
          if (held) {
            await page.route(`**/api/v1/think-sessions/${id}`, async (route) => {
              if (route.request().method() === 'PATCH') await renamed;
              await route.continue();
            });
          }
          const text = `Where should the roses go? (try ${attempt})`;
          try {
            // every frame from before the send until the answer is in: how often the message stands
            await page.evaluate((sent) => {
              const seen = { counts: [], streamed: [], running: true };
              window.__firstMessage = seen;
              const frame = () => {
                const rows = [...document.querySelectorAll('[data-testid="session-message"][data-role="user"]')];
                seen.counts.push(rows.filter((row) => row.textContent.includes(sent)).length);
                if (document.querySelector('[data-testid="streaming-answer"]')) seen.streamed.push(performance.now());
                if (seen.running) requestAnimationFrame(frame);
              };
              requestAnimationFrame(frame);
            }, text);
            await page.getByTestId('composer').fill(text);
            await page.getByTestId('send-message').click();
            if (held) {
              await page.getByTestId('streaming-answer').getByText(/six hours/).waitFor({ timeout: 20_000 });
              release();
            }
            await assistantMessages().filter({ hasText: `${last}` }).waitFor({ timeout: 30_000 });
            await page.getByTestId('streaming-answer').waitFor({ state: 'detached' });
          } finally {
            release();
            if (held) await page.unroute(`**/api/v1/think-sessions/${id}`);
          }
          const seen = await page.evaluate(() => {
            window.__firstMessage.running = false;
            return window.__firstMessage;
          });
          // from the first frame that shows it (the send), the message stands once in every frame
          const shown = seen.counts.slice(seen.counts.findIndex((count) => count > 0));
          const streamedMs = seen.streamed.length ? seen.streamed.at(-1) - seen.streamed[0] : 0;
          assert(streamedMs > 1500, `try ${attempt}: the answer streamed for ${Math.round(streamedMs)} ms only`);
          const doubled = shown.filter((count) => count !== 1).length;
          assert(doubled === 0, `try ${attempt} (renaming ${renaming}): in ${doubled} of ${shown.length} frames the message stood ${Math.max(...shown)} times or not at all`);
          assert((await userMessages().filter({ hasText: text }).count()) === 1, `try ${attempt}: the message stands once after the answer`);
        }
        await assertClean();
      } finally {
        await control('POST', '/reset');
      }
    },
    { needsFake: true },
  );

  for (const locale of ['en', 'ja']) {
    await check(
      `sessions: "Generating..." and "Mapping themes..." breathe in one shared style, each legible at every moment of its breath (axe-core colour contrast at eight points of it; ${locale}, with a screenshot while the answer streams)`,
      async () => {
        const person = await account({ openai: true });
        const id = await makeSession({ topic: 'Legible statuses' }, person.token);
        await preferLocale(locale);
        await open(`/sessions/${id}`, { token: person.token, locale });
        await page.getByTestId('composer').waitFor();
        await jobsIdle(person.token);
        await slowAnswer(Array.from({ length: 80 }, (_, i) => `word${i}`));
        try {
          await page.getByTestId('composer').fill('Take it slowly');
          await page.getByTestId('send-message').click();
          const statuses = [
            ['"Generating..."', '[data-testid="answer-generating"]', msg(locale, 'sessions.generating')],
            ['"Mapping themes..."', '[data-testid="map-running"]', msg(locale, 'sessions.map_running')],
          ];
          const breaths = [];
          for (const [name, selector, words] of statuses) {
            const status = page.locator(selector);
            await status.filter({ hasText: words }).waitFor({ timeout: 20_000 });
            // the breath held still at each point in turn, as axe-core measures colours
            const breath = await status.evaluate((element) => {
              const [animation] = element.getAnimations();
              if (!animation) return null;
              animation.pause();
              return { name: animation.animationName, duration: Number(animation.effect.getComputedTiming().duration) };
            });
            assert(breath && breath.duration > 0, `${name} does not breathe`);
            breaths.push(breath.name);
            for (let point = 0; point < 8; point += 1) {
              const at = (breath.duration * point) / 8;
              await status.evaluate((element, time) => {
                element.getAnimations()[0].currentTime = time;
              }, at);
              const found = await axeViolations(page, ['color-contrast'], selector);
              assert(found.length === 0, `${name} at ${Math.round(at)} ms of its breath: ${JSON.stringify(found)}`);
            }
          }
          assert(new Set(breaths).size === 1, `the statuses breathe differently: ${breaths.join(', ')}`);
          await page.mouse.move(0, 0);
          await screenshotter(page, RESULTS, locale)('session-streaming');
          await assertClean();
        } finally {
          await control('POST', '/reset');
          await page.unroute('**/api/v1/auth/me');
        }
      },
      { needsFake: true },
    );
  }

  // A card whose relationship holds two connections, one of them related_to, and a map that
  // draws the same two.
  const RELATED = [
    ['e-margaret', 'Margaret Ellis', 'person', 'supports', 'e-drip', 'Drip irrigation', 'technology'],
    ['e-rose-garden', 'Rose garden', 'place', 'related_to', 'e-compost', 'Compost', 'concept'],
  ];
  const relatedCard = {
    card_id: 'card-watering',
    result_type: 'chunk',
    doc_id: 'note-watering',
    doc_type: 'note',
    title: 'Watering the roses',
    snippet: 'Drip lines keep the leaves dry and put the water at the roots.',
    score: 0.9,
    source: 'graph',
    is_pinned: false,
    evidence_tier: 'high',
    evidence_tier_reason: 'Matched the topic and the last message',
    relationship: { shared_entities: [], direct_relations: RELATED.map(([, from, , relation_type, , to]) => ({ from, relation_type, to, status: 'accepted' })) },
  };
  for (const locale of ['en', 'ja']) {
    await check(
      `sessions: relations read in the interface language on the cards, in "Why this card" and on the map, related_to too (${locale}, with a screenshot)`,
      async () => {
        const person = await account({ openai: true });
        await knobs({
          stream_pieces: ['Drip lines suit the roses.'],
          structured_answer: {
            nodes: RELATED.flatMap(([from, fromName, fromType, , to, toName, toType]) => [
              { entity_id: from, canonical_name: fromName, entity_type: fromType },
              { entity_id: to, canonical_name: toName, entity_type: toType },
            ]),
            edges: RELATED.map(([from, , , relation_type, to]) => ({ from_entity_id: from, to_entity_id: to, relation_type })),
          },
        });
        const id = await makeSession({ topic: 'Watering' }, person.token);
        await page.route(`**/api/v1/think-sessions/${id}/cards`, (route) => route.fulfill({ json: { cards: [relatedCard], query_id: 'q-related' } }));
        const label = (type) => msg(locale, `graph.relation_label_${type}`);
        const written = RELATED.map(([, from, , type, , to]) => `${from} ${label(type)} ${to}`);
        try {
          await preferLocale(locale);
          await open(`/sessions/${id}`, { token: person.token, locale });
          await page.getByTestId('composer').fill('How should I water the roses?');
          await page.getByTestId('send-message').click();
          await assistantMessages().first().waitFor({ timeout: 20_000 });
          const card = page.getByTestId('context-card').first();
          for (const chip of written) await card.getByText(chip, { exact: true }).waitFor();
          // The map draws once the turn's extraction is in and the drawing has loaded: on two
          // busy cores that chain can take far longer than a glance.
          const map = page.getByTestId('live-map-card');
          await map.getByTestId('session-map-canvas').waitFor({ timeout: 45_000 });
          let drawn = [];
          await eventually(
            async () => {
              drawn = await map.locator('[data-edge-label]').allTextContents();
              return RELATED.every(([, , , type]) => drawn.includes(label(type)));
            },
            'the map names both relations',
            30_000,
          ).catch(async () => {
            const status = await map.getByTestId('map-status').innerText({ timeout: 1_000 }).catch(() => 'none');
            assert(false, `the map's relations read ${JSON.stringify(drawn)}, not ${RELATED.map(([, , , type]) => label(type)).join(', ')} (map status: ${status})`);
          });
          await card.getByRole('button', { name: msg(locale, 'session_context.why') }).focus();
          const why = await page.getByTestId('card-why').innerText();
          assert(why.includes(`${msg(locale, 'session_context.why_relations')} ${written.join(' | ')}`), `"Why this card" in ${locale}: ${why}`);
          await page.mouse.move(0, 0);
          await screenshotter(page, RESULTS, locale)('session-relations');
          await assertClean();
        } finally {
          await page.unroute(`**/api/v1/think-sessions/${id}/cards`);
          await page.unroute('**/api/v1/auth/me');
        }
      },
      { needsFake: true },
    );
  }

  await check(
    'sessions: an error with user_message_id, then Try again, sends retry_for_message_id and shows one user message',
    async () => {
      await defaultKnobs();
      const person = await account({ openai: true });
      const id = await makeSession({ topic: 'Retry' }, person.token);
      const stored = await call(API, 'POST', `/think-sessions/${id}/messages`, { token: person.token, body: { role: 'user', content: 'Is the plan sound?' } });
      const userId = stored.json?.message_id;
      assert(userId, `stored message ${stored.text}`);
      await page.route(`**/api/v1/think-sessions/${id}/generate`, (route) =>
        route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream' }, body: sse([['chunk', 'Half an answer'], ['error', JSON.stringify({ error: 'boom', user_message_id: userId })]]) }),
      );
      await open(`/sessions/${id}`, { token: person.token });
      await page.getByTestId('composer').fill('Is the plan sound?');
      await page.getByTestId('send-message').click();
      await page.getByTestId('turn-error').waitFor();
      await page.getByTestId('turn-error').getByText(t('turn_failed_title')).waitFor();
      await page.unroute(`**/api/v1/think-sessions/${id}/generate`);
      const before = generateBodies.length;
      await page.getByTestId('turn-retry').click();
      await eventually(async () => generateBodies.length > before, 'the retry was sent');
      const retry = generateBodies[before];
      assert(retry.retry_for_message_id === userId && retry.message === 'Is the plan sound?', `retry body ${JSON.stringify(retry)}`);
      await assistantMessages().first().waitFor({ timeout: 20_000 });
      await eventually(async () => (await page.getByTestId('turn-error').count()) === 0, 'the error bubble left');
      assert((await userMessages().count()) === 1, `one user message, got ${await userMessages().count()}`);
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    'sessions: idle limit: a 30 s pause bridged by keep-alive completes; a held body shows the error bubble',
    async () => {
      await defaultKnobs();
      await control('POST', '/reset');
      const person = await account({ openai: true });
      const id = await makeSession({ topic: 'Slow' }, person.token);
      await open(`/sessions/${id}`, { token: person.token });
      await page.getByTestId('composer').waitFor();
      const piece = (delta, finish = null) =>
        `data: ${JSON.stringify({ id: 'slow', object: 'chat.completion.chunk', created: 1, model: 'gpt', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      // for the streamed answer only: background work of earlier accounts (extractions, not streamed) passes it by
      await control('POST', '/script', {
        method: 'POST',
        path: '/v1/chat/completions',
        body_contains: '"stream":true',
        reply: { event_stream: true, chunks: [piece({ content: 'Slowly ' }), `${piece({ content: 'but surely.' })}${piece({}, 'stop')}data: [DONE]\n\n`], chunk_delay_ms: 30_000 },
      });
      const started = Date.now();
      await page.getByTestId('composer').fill('Take your time');
      await page.getByTestId('send-message').click();
      await assistantMessages().filter({ hasText: 'but surely.' }).waitFor({ timeout: 60_000 });
      const took = Date.now() - started;
      assert(took > 29_000, `the turn took ${took} ms`);
      assert((await page.getByTestId('turn-error').count()) === 0, 'no error');

      await page.route(`**/api/v1/think-sessions/${id}/generate`, () => undefined);
      await page.getByTestId('composer').fill('Held');
      await page.getByTestId('send-message').click();
      await page.getByTestId('turn-error').waitFor({ timeout: 40_000 });
      await page.unroute(`**/api/v1/think-sessions/${id}/generate`);
      await assertClean();
    },
    { needsFake: true },
  );

  // The drawing places the map's nodes itself; the map notes where they settled (a change of
  // the map lays it out again: the click is repeated at the new place) until the node's popover
  // opens on it.
  const clickNode = async (id, name) => {
    for (let attempt = 0; attempt < 6; attempt += 1) {
      const points = await eventually(async () => {
        const raw = await page.getByTestId('session-map').getAttribute('data-node-points');
        const parsed = raw ? JSON.parse(raw) : null;
        return parsed && parsed[id] ? parsed : null;
      }, `node ${id} was drawn`);
      const box = await page.getByTestId('session-map-canvas').boundingBox();
      await page.mouse.click(box.x + points[id].x, box.y + points[id].y);
      const shown = await page.getByTestId('map-node-popover').waitFor({ timeout: 1000 }).then(() => true, () => false);
      if (shown && (await page.getByTestId('map-node-popover').locator('strong').innerText()) === name) return;
      await page.keyboard.press('Escape');
      await sleep(500);
    }
    throw new Error(`no popover for ${id}`);
  };

  await check(
    'sessions: rename and remove a map node; end the session',
    async () => {
      const person = await account({ openai: true });
      const roses = await call(API, 'POST', '/entities', { token: person.token, body: { canonical_name: 'Roses', entity_type: 'concept' } });
      const roseId = roses.json?.entity_id ?? roses.json?.entity?.entity_id;
      assert(roseId, `entity ${roses.text}`);
      await knobs({
        stream_pieces: ['Noted.'],
        structured_answer: { nodes: [{ entity_id: roseId, canonical_name: 'Roses', entity_type: 'concept' }, { entity_id: 'e-tulips', canonical_name: 'Tulips', entity_type: 'concept' }], edges: [] },
      });
      const id = await makeSession({ topic: 'Garden' }, person.token);
      await open(`/sessions/${id}`, { token: person.token });
      await page.getByTestId('composer').fill('Roses and tulips');
      await page.getByTestId('send-message').click();
      await assistantMessages().first().waitFor({ timeout: 20_000 });
      await page.getByTestId('session-topics').getByRole('link', { name: 'Tulips' }).waitFor({ timeout: 15_000 });
      await page.getByTestId('session-map-canvas').waitFor();
      const popover = page.getByTestId('map-node-popover');
      await clickNode(roseId, 'Roses');
      await popover.getByRole('button', { name: `${t('map_rename')} "Roses"` }).click();
      await popover.getByRole('textbox').fill('Garden roses');
      await popover.getByRole('textbox').press('Enter');
      await page.getByTestId('session-topics').getByRole('link', { name: 'Garden roses' }).waitFor();
      await eventually(async () => {
        const json = (await call(API, 'GET', `/entities/${roseId}`, { token: person.token })).json;
        return (json?.canonical_name ?? json?.entity?.canonical_name) === 'Garden roses';
      }, 'the entity was renamed');
      // a node of the model's own is renamed in the map; nothing is sent to the graph's entities
      const entityWrites = [];
      const onRequest = (request) => {
        if (request.method() === 'PUT' && new URL(request.url()).pathname.endsWith('/entities/e-tulips')) entityWrites.push(request.url());
      };
      page.on('request', onRequest);
      await clickNode('e-tulips', 'Tulips');
      await popover.getByRole('button', { name: `${t('map_rename')} "Tulips"` }).click();
      await popover.getByRole('textbox').fill('Red tulips');
      await popover.getByRole('textbox').press('Enter');
      await page.getByTestId('session-topics').getByRole('link', { name: 'Red tulips' }).waitFor();
      // the next turn brings a new node; the map answered afterwards still names it "Tulips"
      await knobs({
        stream_pieces: ['And lilies.'],
        structured_answer: { nodes: [{ entity_id: 'e-lilies', canonical_name: 'Lilies', entity_type: 'concept' }], edges: [] },
      });
      const storedMap = page.waitForResponse(
        async (response) =>
          response.request().method() === 'GET' &&
          new URL(response.url()).pathname.endsWith(`/think-sessions/${id}/graph`) &&
          JSON.stringify(await response.json().catch(() => null)).includes('e-lilies'),
        { timeout: 30_000 },
      );
      await page.getByTestId('composer').fill('Lilies too');
      await page.getByTestId('send-message').click();
      await assistantMessages().filter({ hasText: 'And lilies.' }).waitFor({ timeout: 20_000 });
      const answered = await storedMap;
      assert(JSON.stringify(await answered.json()).includes('"Tulips"'), 'the stored map keeps the model\'s name');
      await page.getByTestId('session-topics').getByRole('link', { name: 'Lilies' }).waitFor({ timeout: 15_000 });
      await sleep(300);
      assert((await page.getByTestId('session-topics').getByRole('link', { name: 'Red tulips' }).count()) === 1, 'the new name stays');
      assert((await page.getByTestId('session-topics').getByRole('link', { name: 'Tulips', exact: true }).count()) === 0, 'the old name is gone');
      page.off('request', onRequest);
      assert(entityWrites.length === 0, `no entity write for the model's node: ${entityWrites.join(', ')}`);
      await clickNode('e-tulips', 'Red tulips');
      await popover.getByRole('button', { name: `${t('map_remove')} "Red tulips"` }).click();
      await eventually(async () => (await page.getByTestId('session-topics').getByRole('link').count()) === 2, 'two topics left');
      // the page drops the node at once; the service's answer may come later on a loaded machine
      let nodes = [];
      await eventually(async () => {
        nodes = (await call(API, 'GET', `/think-sessions/${id}/graph`, { token: person.token })).json?.nodes ?? [];
        return nodes.length === 2;
      }, 'the service hid the node').catch(() => assert(false, `the service hid the node: ${JSON.stringify(nodes)}`));

      await page.getByTestId('end-session').click();
      await page.getByRole('alertdialog').getByRole('button', { name: t('end_session') }).click();
      await eventually(async () => (await page.getByTestId('session-page').getAttribute('data-session-status')) !== 'active', 'the page shows the ended view', 15_000);
      assert((await getSession(id, person.token)).status !== 'active', 'the session ended');
      await assertClean();
    },
    { needsFake: true },
  );

  // The page open and focused on a session whose map holds two vault concepts; another window
  // renames one over the API once the page has read it for the rename opened on its node. The
  // rename typed then (English, and Japanese through an input method) is refused: the field
  // stays open with the words and says that the concept changed, with the other name; "Save my
  // version" stores the words over it.
  await check(
    'sessions: a map concept renamed elsewhere while its rename is open: the words typed then (English, and Japanese by an input method) are refused, stay in the field beside the other name, and "Save my version" stores them',
    async () => {
      const person = await account({ openai: true });
      const cdp = await page.context().newCDPSession(page);
      const make = async (name) => (await call(API, 'POST', '/entities', { token: person.token, body: { canonical_name: name, entity_type: 'concept' } })).json.entity_id;
      const rows = [
        { start: 'Roses', other: 'Roses (other window)', words: 'Roses in June', type: () => page.keyboard.type(' in June') },
        {
          start: '椿',
          other: '椿(別の窓)',
          words: '椿の花',
          type: async () => {
            for (const text of ['の', 'のは', 'のはな']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
            await cdp.send('Input.insertText', { text: 'の花' });
          },
        },
      ];
      for (const row of rows) row.id = await make(row.start);
      const renames = [];
      const watch = (request) => request.method() === 'PUT' && rows.some((row) => new URL(request.url()).pathname.endsWith(`/entities/${row.id}`)) && renames.push(request.postDataJSON());
      page.on('request', watch);
      try {
        await knobs({ stream_pieces: ['Noted.'], structured_answer: { nodes: rows.map((row) => ({ entity_id: row.id, canonical_name: row.start, entity_type: 'concept' })), edges: [] } });
        const id = await makeSession({ topic: 'Garden' }, person.token);
        await open(`/sessions/${id}`, { token: person.token });
        await page.getByTestId('composer').fill('Roses and camellias');
        await page.getByTestId('send-message').click();
        await assistantMessages().first().waitFor({ timeout: 20_000 });
        for (const row of rows) await page.getByTestId('session-topics').getByRole('link', { name: row.start, exact: true }).waitFor({ timeout: 15_000 });
        const popover = page.getByTestId('map-node-popover');
        for (const row of rows) {
          renames.length = 0;
          await clickNode(row.id, row.start);
          const read = page.waitForResponse((response) => response.request().method() === 'GET' && new URL(response.url()).pathname.endsWith(`/entities/${row.id}`));
          await popover.getByRole('button', { name: t('map_rename_named', { name: row.start }) }).click();
          await read;
          const renamed = await call(API, 'PUT', `/entities/${row.id}`, { token: person.token, body: { canonical_name: row.other } });
          assert(renamed.status === 200, `the other window's rename: ${renamed.status} ${renamed.text}`);
          const field = popover.getByRole('textbox', { name: t('map_rename_label', { name: row.start }) });
          await field.press('End');
          await row.type();
          await page.keyboard.press('Enter');
          const notice = popover.getByTestId('stored-change');
          await notice.getByText(en('common.stored_changed')).waitFor();
          assert((await field.inputValue()) === row.words, `${row.start}: the words stay in the field: ${await field.inputValue()}`);
          assert(await field.evaluate((element) => element === document.activeElement), `${row.start}: the caret is back in the field`);
          const stored = async () => (await call(API, 'GET', `/entities/${row.id}`, { token: person.token })).json?.canonical_name;
          assert((await stored()) === row.other, `${row.start}: the other window's name stays stored: ${await stored()}`);
          await notice.getByRole('button', { name: en('common.stored_show_other') }).click();
          await notice.getByTestId('stored-other').getByText(row.other).waitFor();
          await notice.getByRole('button', { name: en('common.stored_save_mine') }).click();
          await eventually(async () => (await stored()) === row.words, `${row.start}: "Save my version" stores the words`);
          await popover.waitFor({ state: 'detached' });
          await page.getByTestId('session-topics').getByRole('link', { name: row.words, exact: true }).waitFor();
          assert(
            renames.length === 2 && renames[0].expected_revision === 1 && renames[1].expected_revision === 2,
            `${row.start}: the renames named the revision read as the rename opened, then the one the refusal answered: ${JSON.stringify(renames)}`,
          );
        }
        await assertClean();
      } finally {
        page.off('request', watch);
        await cdp.detach().catch(() => undefined);
      }
    },
    { needsFake: true },
  );

  await check('sessions: a title stored elsewhere: opened again (Back) the header shows it and a rename builds on it; as the window comes back the header shows the next one, also after words typed in the open field were stored as the window was left (English and Japanese)', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const id = await makeSession({ topic: 'Pricing' });
        const elsewhere = async (topic) => {
          const answer = await call(API, 'PATCH', `/think-sessions/${id}`, { token, body: { topic } });
          assert(answer.status === 200, `the other window's save: ${answer.status} ${answer.text}`);
        };
        const title = page.getByTestId('session-title');
        const field = page.getByTestId('session-title-input');
        await open(`/sessions/${id}`, { token, locale });
        await title.getByText('Pricing').waitFor();
        await page.locator('#desktop-sidebar-nav').getByRole('link', { name: msg(locale, 'nav.library') }).click();
        await page.waitForURL((url) => url.pathname === '/library');
        // the library is shown (the session's page has gone)
        await page.getByRole('heading', { level: 1, name: msg(locale, 'library.title') }).waitFor();
        await title.waitFor({ state: 'detached' });
        await elsewhere('Pricing for spring');
        await page.goBack();
        await title.getByText('Pricing for spring', { exact: true }).waitFor();
        await title.click();
        await field.press('End');
        await cdp.send('Input.imeSetComposition', { text: 'はる', selectionStart: 2, selectionEnd: 2 });
        await cdp.send('Input.insertText', { text: 'と春' });
        await field.press('Enter');
        await eventually(async () => (await getSession(id)).topic === 'Pricing for springと春', `${locale}: the rename builds on the stored title`);
        await awayAndBack(page, () => elsewhere('Pricing for summer'));
        await title.getByText('Pricing for summer', { exact: true }).waitFor();
        // words typed in the open field are stored as the window is left, before the other window's save
        await title.click();
        await field.press('End');
        await page.keyboard.type(' and fall');
        await awayAndBack(page, async () => {
          await eventually(async () => (await getSession(id)).topic === 'Pricing for summer and fall', `${locale}: leaving the window stores the words`);
          await elsewhere('Pricing for winter');
        });
        await title.getByText('Pricing for winter', { exact: true }).waitFor();
        assert((await page.getByTestId('stored-change').count()) === 0, `${locale}: nothing held back`);
      }
    } finally {
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });

  await check(
    'sessions: the header renames and changes the purpose; the mode switch; a passage pinned as an assumption; delete',
    async () => {
      await defaultKnobs();
      const person = await account({ openai: true });
      const id = await makeSession({ topic: 'Header test' }, person.token);
      const stored = await call(API, 'POST', `/think-sessions/${id}/messages`, { token: person.token, body: { role: 'assistant', content: 'Roses need six hours of sun every day.' } });
      assert(stored.json?.message_id, `message ${stored.text}`);
      await open(`/sessions/${id}?returnTo=%2Fsessions%3Fstatus%3Dactive`, { token: person.token });
      await page.getByTestId('session-title').click();
      await page.getByTestId('session-title-input').fill('   ');
      await page.getByTestId('session-title-input').press('Enter');
      await page.getByTestId('session-title').click();
      await page.getByTestId('session-title-input').fill('Renamed session');
      await page.getByTestId('session-title-input').press('Escape');
      await page.getByTestId('session-title').getByText('Header test').waitFor();
      await page.getByTestId('session-title').click();
      await page.getByTestId('session-title-input').fill('Renamed session');
      await page.getByTestId('session-title-input').press('Enter');
      await eventually(async () => (await getSession(id, person.token)).topic === 'Renamed session', 'the title was saved');

      await page.getByTestId('session-menu').click();
      await page.getByRole('menuitemradio', { name: t('purpose_learning') }).click();
      await eventually(async () => (await getSession(id, person.token)).purpose === 'learning', 'the purpose was saved');
      await page.getByTestId('session-header').getByText(` · ${t('purpose_learning')}`).waitFor();

      await page.getByTestId('mode-organize').click();
      await page.getByTestId('mode-notice').getByText(t('mode_switched', { mode: t('mode_organize') })).waitFor();
      assert((await getSession(id, person.token)).session_mode === 'organize', 'the mode was saved');

      // select a passage of the assistant's message and pin it
      await page.locator('[data-testid="session-message"][data-role="assistant"] [data-bubble="true"] p').first().evaluate((element) => {
        const text = element.firstChild;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 'Roses need six hours'.length);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
      });
      await page.getByTestId('pin-assumption').click();
      await page.getByText(t('assumption_pinned')).waitFor();
      const pinned = (await getSession(id, person.token)).pinned_assumptions ?? [];
      assert(pinned.some((item) => item.text === 'Roses need six hours' && item.origin_ref?.id === stored.json.message_id), `pinned ${JSON.stringify(pinned)}`);

      await page.getByTestId('session-menu').click();
      await page.getByTestId('delete-session').click();
      await page.getByRole('alertdialog').getByRole('button', { name: t('delete_session') }).click();
      await eventually(async () => pathOf() === '/sessions?status=active', `back to the return path (${pathOf()})`);
      assert((await call(API, 'GET', `/think-sessions/${id}`, { token: person.token })).status === 404, 'the session is gone');
      await assertClean();
    },
    { needsFake: true },
  );

  await check(
    'sessions: Enter in the title gives the focus back to it; a title the service refuses stays in its field with the error, a press on the sidebar\'s "Sessions" asks, and after "Stay" the same press stores it',
    async () => {
      const person = await account({ openai: true });
      const id = await makeSession({ topic: 'Refused rename' }, person.token);
      await open(`/sessions/${id}`, { token: person.token });
      const field = page.getByTestId('session-title-input');
      await page.getByTestId('session-title').click();
      await page.keyboard.type('Kept rename');
      await page.keyboard.press('Enter');
      await page.getByTestId('session-title').getByText('Kept rename').waitFor();
      await eventually(() => page.getByTestId('session-title').evaluate((el) => el === document.activeElement), 'the title has the focus after Enter');
      await eventually(async () => (await getSession(id, person.token)).topic === 'Kept rename', 'the first title is stored');

      await page.keyboard.press('Enter');
      await page.keyboard.type('Refused then stored');
      await failedSaveBeforeSidebarLink(page, {
        url: `**/api/v1/think-sessions/${id}`,
        method: 'PATCH',
        field,
        words: 'Refused then stored',
        link: page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.sessions') }),
        stay: en('common.stay'),
        landed: (url) => url.pathname === '/sessions',
        label: 'session title',
      });
      assert((await getSession(id, person.token)).topic === 'Refused then stored', 'the title is stored once saves work');
      await assertClean();
    },
    { needsFake: true },
  );

  // A map of ten themes as a model names them, and the cards of a vault that has
  // many notes on the subject: enough for the side column to run long.
  const TEN_NODES = [
    ['e-roses', 'Roses', 'concept'],
    ['e-sun', 'Sunlight', 'concept'],
    ['e-alice', 'Alice Moreau', 'person'],
    ['e-garden', 'Community garden', 'organization'],
    ['e-soil', 'Soil acidity', 'concept'],
    ['e-compost', 'Compost', 'concept'],
    ['e-lyon', 'Lyon', 'place'],
    ['e-fair', 'Spring plant fair', 'event'],
    ['e-book', 'The Rose Expert', 'work'],
    ['e-drip', 'Drip irrigation', 'technology'],
  ].map(([entity_id, canonical_name, entity_type]) => ({ entity_id, canonical_name, entity_type }));
  // two groups of five themes, each talked over together: the groups settle apart and
  // the themes of a group close to one another, where captions crowd
  const TEN_EDGES = [];
  for (const group of [TEN_NODES.slice(0, 5), TEN_NODES.slice(5)]) {
    for (let a = 0; a < group.length; a += 1) {
      for (let b = a + 1; b < group.length; b += 1) {
        TEN_EDGES.push({ from_entity_id: group[a].entity_id, to_entity_id: group[b].entity_id, relation_type: ['associated_with', 'supports', 'influenced', 'depends_on'][(a + b) % 4] });
      }
    }
  }
  const manyCards = Array.from({ length: 10 }, (_, i) => ({
    card_id: `card-${i}`,
    result_type: 'chunk',
    doc_id: `note-${i}`,
    doc_type: 'note',
    title: `Garden notes ${i + 1}: roses, light and soil`,
    snippet: 'Roses want six hours of direct sun and a soil that drains well. The bed by the east wall gets morning light only, so the climbing varieties may do better there than the hybrid teas.',
    score: 0.9 - i * 0.05,
    source: 'hybrid',
    is_pinned: false,
    evidence_tier: i % 3 === 0 ? 'high' : 'medium',
    evidence_tier_reason: 'Matched the topic and the last message',
    why: { fts: { matched_terms: ['roses', 'sun'] } },
  }));

  await check(
    'sessions: at 1440 × 900 the live map shows in the first screen of the side column; expanded it sits above the top bar with every caption clear; Escape gives the focus back to "Expand"; the review draws the stored map',
    async () => {
      const person = await account({ openai: true });
      await knobs({ stream_pieces: ['Let us map the garden.'], structured_answer: { nodes: TEN_NODES, edges: TEN_EDGES } });
      const id = await makeSession({ topic: 'Garden map' }, person.token);
      await page.route(`**/api/v1/think-sessions/${id}/cards`, (route) => route.fulfill({ json: { cards: manyCards, query_id: 'q-map' } }));
      await page.setViewportSize({ width: 1440, height: 900 });
      try {
        await open(`/sessions/${id}`, { token: person.token });
        await page.getByTestId('composer').fill('Where should the roses go?');
        await page.getByTestId('send-message').click();
        await assistantMessages().first().waitFor({ timeout: 20_000 });
        await page.getByTestId('map-status').getByText(`10 themes · ${TEN_EDGES.length} connections`).waitFor({ timeout: 15_000 });
        await page.getByTestId('context-card').nth(9).waitFor();
        await page.evaluate(() => window.scrollTo(0, 0));
        const card = page.getByTestId('live-map-card');
        const column = await page.getByTestId('session-side-column').boundingBox();
        const map = await card.boundingBox();
        assert(map.y - column.y < 500 && map.y + map.height <= 900, `the map card spans ${Math.round(map.y)} to ${Math.round(map.y + map.height)} px (side column from ${Math.round(column.y)})`);

        // expanded by the keyboard: the layer lies above the top bar, its controls reachable
        const expand = card.getByRole('button', { name: t('map_expand') });
        await expand.focus();
        await page.keyboard.press('Enter');
        const layer = page.getByRole('dialog', { name: t('map_expand') });
        await layer.waitFor();
        assert((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === t('map_zoom_in'), 'expanding focuses the first control');
        // nothing of the page (top bar, sidebar) lies over the layer: its corners and every control answer to it
        const frame = await layer.boundingBox();
        const points = [
          ['the top left corner', frame.x + 4, frame.y + 4],
          ['the top right corner', frame.x + frame.width - 4, frame.y + 4],
          ['the bottom left corner', frame.x + 4, frame.y + frame.height - 4],
        ];
        for (const name of [t('map_zoom_in'), t('map_zoom_out'), t('map_reset'), t('map_minimize')]) {
          const box = await layer.getByRole('button', { name }).boundingBox();
          points.push([`the top of "${name}"`, box.x + box.width / 2, box.y + 2], [`"${name}"`, box.x + box.width / 2, box.y + box.height / 2]);
        }
        const covered = await page.evaluate(
          (list) => list.filter(([, x, y]) => !document.elementFromPoint(x, y)?.closest('[role="dialog"]')).map(([what, x, y]) => `${what} at ${Math.round(x)},${Math.round(y)} under ${document.elementFromPoint(x, y)?.className}`),
          points,
        );
        assert(covered.length === 0, `covered: ${covered.join('; ')}`);
        // every theme keeps its caption, and no relation caption covers one
        const drawing = layer.getByTestId('session-map-canvas');
        await eventually(async () => (await layer.getAttribute('data-node-points')) !== null, 'the expanded map settled', 20_000);
        await page.waitForTimeout(400);
        assert((await drawing.getAttribute('data-captions-shown')) === '10', `captions shown: ${await drawing.getAttribute('data-captions-shown')}`);
        const overlaps = await drawing.evaluate((element) => {
          const origin = element.getBoundingClientRect();
          const boxes = JSON.parse(element.dataset.captionBoxes ?? '[]');
          const found = [];
          for (const label of element.parentElement.querySelectorAll('[data-edge-label]')) {
            if (!label.textContent || getComputedStyle(label).visibility === 'hidden' || getComputedStyle(label).opacity === '0') continue;
            const r = label.getBoundingClientRect();
            const [x0, y0, x1, y1] = [r.left - origin.left, r.top - origin.top, r.right - origin.left, r.bottom - origin.top];
            for (const [id, a, b, c, d] of boxes) if (x0 < c && a < x1 && y0 < d && b < y1) found.push(`${label.textContent} over ${id}`);
          }
          return { boxes: boxes.length, found };
        });
        assert(overlaps.boxes === 10 && overlaps.found.length === 0, `caption boxes ${overlaps.boxes}; covered: ${overlaps.found.join(', ')}`);
        await page.screenshot({ path: `${RESULTS}/session-map-expanded.png` });
        await page.keyboard.press('Escape');
        await layer.waitFor({ state: 'detached' });
        assert((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === t('map_expand'), `Escape leaves the focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);

        // the ended session's review draws the map the session stored
        await call(API, 'POST', `/think-sessions/${id}/end`, { token: person.token, body: {} });
        await page.unroute(`**/api/v1/think-sessions/${id}/cards`);
        await open(`/sessions/${id}`, { token: person.token });
        const section = page.getByTestId('section-map');
        await section.getByText(en('session_review.session_map_hint')).waitFor({ timeout: 15_000 });
        await eventually(async () => (await section.locator('button[aria-expanded]').first().innerText()).includes('10'), 'the header counts the themes');
        await eventually(async () => (await section.getByTestId('session-map-canvas').getAttribute('data-ready')) === 'true', 'the stored map is drawn', 20_000);
        await section.locator('canvas').first().waitFor();
        await section.getByTestId('map-status').getByText(`10 themes · ${TEN_EDGES.length} connections`).waitFor();
        await assertClean();
      } finally {
        await page.unroute(`**/api/v1/think-sessions/${id}/cards`).catch(() => undefined);
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    },
    { needsFake: true },
  );

  await check(
    'sessions: after three turns at 1440 × 900 the page scrolls and the map card\'s header stays clear of the top bar; the composer shows no scroll bar until its text passes 160 px; axe-core finds unique landmarks and headings in order',
    async () => {
      const person = await account();
      const id = await makeSession({ topic: 'Three turns' }, person.token);
      const answer = (n) => Array.from({ length: 5 }, (_, i) => `Part ${i + 1} of answer ${n}: where the roses go depends on the light, the soil and the wind of the garden.`).join('\n\n');
      for (const n of [1, 2, 3]) {
        for (const [role, content] of [['user', `Question ${n}: where should the roses go?`], ['assistant', answer(n)]]) {
          const stored = await call(API, 'POST', `/think-sessions/${id}/messages`, { token: person.token, body: { role, content } });
          assert(stored.status === 201 || stored.status === 200, `message ${stored.status}: ${stored.text}`);
        }
      }
      await page.setViewportSize({ width: 1440, height: 900 });
      try {
        await open(`/sessions/${id}`, { token: person.token });
        await assistantMessages().nth(2).waitFor();
        await page.getByTestId('live-map-card').waitFor();

        // a text area shows a scroll bar when its text overflows it and it may scroll
        const composer = page.getByTestId('composer');
        const lines = (count) => Array.from({ length: count }, (_, i) => `Line ${i + 1}`).join('\n');
        for (const [text, scrolls] of [['', false], ['One line', false], [lines(3), false], [lines(12), true]]) {
          await composer.fill(text);
          const seen = await composer.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, height: el.offsetHeight, overflow: getComputedStyle(el).overflowY }));
          const scrollBar = seen.scroll > seen.client && seen.overflow !== 'hidden' && seen.overflow !== 'visible';
          assert(scrollBar === scrolls && (!scrolls || seen.height === 160), `the composer holding ${JSON.stringify(text.slice(0, 24))}: ${JSON.stringify(seen)}`);
        }
        await composer.fill('');

        // scrolled to the end, nothing of the top bar lies over the header "Session map"
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await eventually(() => page.evaluate(() => window.scrollY > 200), 'the page scrolls after three turns');
        const header = page.getByTestId('live-map-card').getByRole('button', { name: t('map_title') });
        let seen = null;
        await eventually(async () => {
          seen = await header.evaluate((el) => {
            const box = el.getBoundingClientRect();
            // the top bar sits right before the main region
            const bar = document.getElementById('main-content')?.previousElementSibling?.getBoundingClientRect();
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + 1);
            return { top: Math.round(box.top), barBottom: Math.round(bar?.bottom ?? 0), atItsTop: hit === el || el.contains(hit) };
          });
          return seen.atItsTop && seen.top >= seen.barBottom;
        }, 'the header is clear').catch(() => assert(false, `the map card's header under the top bar: ${JSON.stringify(seen)}`));
        await page.screenshot({ path: `${RESULTS}/session-three-turns-scrolled.png` });

        const found = await axeViolations(page, ['landmark-unique', 'heading-order']);
        assert(found.length === 0, `axe-core on the active session: ${JSON.stringify(found)}`);
        await assertClean();
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    },
  );

  await check(
    'sessions: at 390, 768 and 1440 px wide the composer\'s text area keeps most of the conversation\'s width (its controls go under it when they do not fit beside it), and at 390 px the headers of the ended review (its sheet, the evidence panel) fit their width',
    async () => {
      const person = await account();
      const active = await makeSession({ topic: 'Narrow windows' }, person.token);
      const ended = await makeSession({ topic: 'Narrow review' }, person.token);
      for (const [role, content] of [['user', 'Where should the roses go?'], ['assistant', 'Somewhere with morning sun.']]) {
        const stored = await call(API, 'POST', `/think-sessions/${ended}/messages`, { token: person.token, body: { role, content } });
        assert(stored.status === 201 || stored.status === 200, `message ${stored.status}: ${stored.text}`);
      }
      const closed = await call(API, 'POST', `/think-sessions/${ended}/end`, { token: person.token, body: {} });
      assert(closed.status === 200, `ending answered ${closed.status}: ${closed.text}`);
      try {
        for (const width of [390, 768, 1440]) {
          await page.setViewportSize({ width, height: 900 });
          await open(`/sessions/${active}`, { token: person.token });
          const composer = page.getByTestId('composer');
          await composer.fill('Where should the roses go?');
          await page.getByTestId('send-message').waitFor();
          const seen = await composer.evaluate((el) => {
            const width = (element) => Math.round(element?.getBoundingClientRect().width ?? 0);
            const main = document.getElementById('main-content');
            const send = document.querySelector('[data-testid="send-message"]').getBoundingClientRect();
            return {
              field: width(el),
              column: width(document.querySelector('[data-testid="message-list"]')),
              main: main ? main.clientWidth : 0,
              sendInside: send.right <= document.documentElement.clientWidth && send.left >= 0,
              overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
            };
          });
          // beside a side column (wide windows) the conversation is the main region's left part
          const region = width > 1024 ? seen.column : Math.min(seen.column, seen.main);
          assert(seen.field >= 0.6 * region, `at ${width} px the composer is ${seen.field} px of ${region} px: ${JSON.stringify(seen)}`);
          assert(seen.sendInside && seen.overflow <= 0, `at ${width} px the send button or the page overflows: ${JSON.stringify(seen)}`);
          if (width === 390) await page.screenshot({ path: `${RESULTS}/session-composer-390.png` });
        }

        await page.setViewportSize({ width: 390, height: 900 });
        await open(`/sessions/${ended}`, { token: person.token });
        const review = page.getByTestId('ended-review');
        await review.getByTestId('review-done').waitFor({ timeout: 15_000 });
        await review.getByTestId('context-panel').locator('header').waitFor();
        const wide = await review.evaluate((el) =>
          [...el.querySelectorAll('[data-testid="review-head"], header')]
            .filter((head) => head.scrollWidth > head.clientWidth)
            .map((head) => `${head.tagName} "${head.textContent.slice(0, 40)}": ${head.scrollWidth} px in ${head.clientWidth} px`),
        );
        assert(wide.length === 0, `at 390 px the review's headers overflow: ${wide.join('; ')}`);
        await page.screenshot({ path: `${RESULTS}/session-review-390.png` });
        await review.getByTestId('context-panel').screenshot({ path: `${RESULTS}/session-review-evidence-390.png` });
        await assertClean();
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    },
  );

  // ---------------------------------------------------------------- context panel, voice, review

  const helpers = { makeSession, getSession, countSessions, sessionIdOf, generateBodies, assistantMessages, userMessages, knobs, defaultKnobs, sse, t };
  figures.push(...(await sessionContextChecks(ctx, helpers)));
  figures.push(...(await sessionReviewChecks(ctx, helpers)));

  // ---------------------------------------------------------------- figures

  await check(
    'sessions figures: a turn streamed at 300 chunks/s refreshes at most once per frame; 500 messages show their newest 100',
    async () => {
      await defaultKnobs();
      await control('POST', '/reset');
      const person = await account({ openai: true });
      const id = await makeSession({ topic: 'Fast stream' }, person.token);
      await open(`/sessions/${id}`, { token: person.token });
      await page.getByTestId('composer').waitFor();
      const pieces = Array.from({ length: 600 }, (_, i) => `word${i} `);
      await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', reply: { openai_stream: pieces, chunk_delay_ms: 3 } });
      await page.evaluate(() => {
        const seen = { commits: 0, frames: 0, long: [], running: true };
        window.__turnFigures = seen;
        new PerformanceObserver((list) => list.getEntries().forEach((entry) => seen.long.push(entry.duration))).observe({ type: 'longtask' });
        new MutationObserver((records) => {
          if (records.some((record) => record.target instanceof Node && (record.target instanceof Element ? record.target : record.target.parentElement)?.closest?.('[data-testid="streaming-answer"]'))) seen.commits += 1;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        const frame = () => {
          if (document.querySelector('[data-testid="streaming-answer"]')) seen.frames += 1;
          if (seen.running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      await page.getByTestId('composer').fill('Go fast');
      await page.getByTestId('send-message').click();
      await assistantMessages().filter({ hasText: 'word599' }).waitFor({ timeout: 30_000 });
      const seen = await page.evaluate(() => {
        window.__turnFigures.running = false;
        return window.__turnFigures;
      });
      const over = seen.long.filter((ms) => ms > 50);
      figures.push(
        `session turn, 600 chunks at about 300/s: ${seen.commits} refreshes in ${seen.frames} frames, ${over.length} tasks over 50 ms${over.length ? ` (longest ${Math.max(...over).toFixed(0)} ms)` : ''}`,
      );
      assert(seen.commits <= seen.frames + 2, `refreshes ${seen.commits} over ${seen.frames} frames`);

      const long = await makeSession({ topic: 'Long history' }, person.token);
      for (let i = 0; i < 500; i += 10) {
        await Promise.all(
          Array.from({ length: 10 }, (_, j) =>
            call(API, 'POST', `/think-sessions/${long}/messages`, { token: person.token, body: { role: (i + j) % 2 ? 'assistant' : 'user', content: `Message ${i + j} with **some** markdown` } }),
          ),
        );
      }
      await page.goto(`${page.url().split('/sessions/')[0]}/__e2e/blank`);
      await page.evaluate(() => {
        window.__longTasks = [];
        new PerformanceObserver((list) => list.getEntries().forEach((entry) => window.__longTasks.push(entry.duration))).observe({ type: 'longtask', buffered: true });
      });
      const started = Date.now();
      await page.goto(page.url().replace('/__e2e/blank', `/sessions/${long}`));
      await eventually(async () => (await page.getByTestId('session-message').count()) >= 100, '100 messages painted', 20_000, 50);
      const painted = Date.now() - started;
      const olderTasks = await page.evaluate(() => {
        window.__older = [];
        new PerformanceObserver((list) => list.getEntries().forEach((entry) => window.__older.push(entry.duration))).observe({ type: 'longtask' });
      });
      void olderTasks;
      for (let round = 0; round < 4; round += 1) {
        const before = await page.getByTestId('session-message').count();
        await page.getByTestId('load-older').click();
        await eventually(async () => (await page.getByTestId('session-message').count()) > before, `older page ${round + 1}`);
      }
      assert((await page.getByTestId('session-message').count()) === 500, 'all 500 messages after four older pages');
      assert((await page.getByTestId('load-older').count()) === 0, 'no more older messages');
      const olderLong = await page.evaluate(() => window.__older.filter((ms) => ms > 50));
      figures.push(
        `session of 500 messages: newest 100 painted ${painted} ms after navigation; loading the 4 older pages: ${olderLong.length} tasks over 50 ms${olderLong.length ? ` (longest ${Math.max(...olderLong).toFixed(0)} ms)` : ''}`,
      );
      await assertClean();
    },
    { needsFake: true },
  );

  // ---------------------------------------------------------------- screenshots

  for (const locale of LOCALES) {
    await check(
      `screenshots in ${locale}: sessions list, start dialog, active session with map`,
      async () => {
        const shot = screenshotter(page, RESULTS, locale);
        const person = await account({ openai: true });
        await preferLocale(locale);
        const roses = await call(API, 'POST', '/entities', { token: person.token, body: { canonical_name: 'Roses', entity_type: 'concept' } });
        const roseId = roses.json?.entity_id ?? roses.json?.entity?.entity_id ?? 'e-roses';
        await knobs({
          stream_pieces: ['Roses need six hours of sun. ', 'Which part of the garden gets the most light?'],
          structured_answer: {
            nodes: [
              { entity_id: roseId, canonical_name: 'Roses', entity_type: 'concept' },
              { entity_id: 'e-sun', canonical_name: 'Sunlight', entity_type: 'concept' },
              { entity_id: 'e-alice', canonical_name: 'Alice', entity_type: 'person' },
            ],
            edges: [
              { from_entity_id: roseId, to_entity_id: 'e-sun', relation_type: 'needs' },
              { from_entity_id: 'e-alice', to_entity_id: roseId, relation_type: 'grows' },
            ],
          },
        });
        const ended = await makeSession({ topic: 'Spring planting', purpose: 'decision' }, person.token);
        await call(API, 'POST', `/think-sessions/${ended}/messages`, { token: person.token, body: { role: 'user', content: 'Tulips or roses?' } });
        await call(API, 'POST', `/think-sessions/${ended}/end`, { token: person.token, body: {} });
        const id = await makeSession({ topic: 'Garden plan' }, person.token);
        await open('/sessions', { token: person.token, locale });
        await page.getByTestId('session-card').first().waitFor();
        await page.waitForFunction(() => document.querySelectorAll('[data-testid="skeleton"]').length === 0);
        await shot('sessions-list');
        await page.getByTestId('new-session').click();
        await page.getByTestId('start-dialog').waitFor();
        await page.getByTestId('start-topic').fill(msg(locale, 'sessions.topic_placeholder').slice(0, 30));
        await page.getByTestId('start-advanced').click();
        // the topic field with the focus ring of every text field
        await page.getByTestId('start-topic').focus();
        await shot('sessions-start-dialog');
        await page.keyboard.press('Escape');
        await open(`/sessions/${id}`, { token: person.token, locale });
        await page.getByTestId('composer').fill('Where should the roses go?');
        await page.getByTestId('send-message').click();
        await assistantMessages().first().waitFor({ timeout: 20_000 });
        await page.getByTestId('session-topics').waitFor({ timeout: 15_000 });
        await page.getByTestId('session-map-canvas').waitFor();
        await sleep(1200);
        await shot('session-active');
        await page.getByTestId('live-map-card').getByRole('button', { name: msg(locale, 'sessions.map_expand') }).click();
        const layer = page.getByRole('dialog', { name: msg(locale, 'sessions.map_expand') });
        await eventually(async () => (await layer.getAttribute('data-node-points')) !== null, 'the expanded map settled', 20_000);
        await shot('session-map-expanded');
        await page.keyboard.press('Escape');
        await layer.waitFor({ state: 'detached' });
        await page.unroute('**/api/v1/auth/me');
        await assertClean();
      },
      { needsFake: true },
    );
  }

  return figures;
}
