// Browser tests of the graph page against the real backend, on a graph seeded
// through the entity and relation routes. Run by e2e.mjs, which hands over its
// helpers.
import { axeViolations, eventually, holdRoute, screenshotter } from './e2e-support.mjs';

export async function graphChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, pathOf, origin, preferLocale, control, backend } = ctx;
  const figures = [];
  const user = await account();
  const token = user.token;

  const entity = async (name, type = 'concept') => {
    const made = await call(API, 'POST', '/entities', { token, body: { canonical_name: name, entity_type: type } });
    assert(made.status === 201 || made.status === 200, `entity ${name}: ${made.status} ${made.text}`);
    return made.json.entity_id;
  };
  const relation = async (from, type, to, confidence = 0.9) => {
    const made = await call(API, 'POST', '/relations', { token, body: { from_entity_id: from, relation_type: type, to_entity_id: to, confidence } });
    assert(made.status === 201 || made.status === 200, `relation ${type}: ${made.status} ${made.text}`);
    // accepted relations pass the page's default "strong connections" filter
    const accepted = await call(API, 'PUT', `/relations/${made.json.relation_id}/status`, { token, body: { status: 'accepted' } });
    assert(accepted.status === 200, `accepting ${type}: ${accepted.status} ${accepted.text}`);
    return made.json.relation_id;
  };

  const ids = {};
  ids.ada = await entity('Ada Lovelace', 'person');
  ids.babbage = await entity('Charles Babbage', 'person');
  ids.engine = await entity('Analytical Engine', 'technology');
  ids.unicode = await entity('unicode', 'concept');
  ids.london = await entity('London', 'place');
  ids.society = await entity('Royal <b>Society</b>', 'organization');
  const parallel = [
    await relation(ids.ada, 'collaborated_with', ids.babbage),
    await relation(ids.ada, 'influenced_by', ids.babbage, 0.8),
    await relation(ids.babbage, 'mentored', ids.ada, 0.7),
  ];
  await relation(ids.babbage, 'founded', ids.engine);
  await relation(ids.ada, 'uses', ids.engine);
  await relation(ids.babbage, 'based_in', ids.london);
  await relation(ids.society, 'located_in', ids.london);
  await relation(ids.unicode, 'part_of', ids.engine, 0.8);

  // A vault as a model's first extraction leaves it: concepts whose relations are all
  // inferred, every one scoring under the default 0.6, one of them with the high confidence
  // that the summary counts as strong.
  const weak = await account();
  const weakIds = [];
  for (const name of ['Compost', 'Soil life', 'Mulch', 'Worms', 'Leaf mould']) {
    const made = await call(API, 'POST', '/entities', { token: weak.token, body: { canonical_name: name, entity_type: 'concept' } });
    assert(made.status === 201 || made.status === 200, `entity ${name}: ${made.status} ${made.text}`);
    weakIds.push(made.json.entity_id);
  }
  for (const [i, confidence] of [0.5, 0.55, 0.62, 0.9].entries()) {
    const made = await call(API, 'POST', '/relations', { token: weak.token, body: { from_entity_id: weakIds[0], relation_type: 'related_to', to_entity_id: weakIds[i + 1], confidence } });
    assert(made.status === 201 || made.status === 200, `weak relation: ${made.status} ${made.text}`);
  }

  const canvas = () => page.getByTestId('graph-canvas');
  const summary = () => page.getByTestId('graph-summary');
  const openGraph = async (path = '/graph') => {
    await open(path, { token });
    await page.getByRole('heading', { level: 1, name: en('graph.title') }).waitFor();
  };
  const conceptChip = (name) => page.getByTestId('graph-key-concepts').getByRole('button', { name: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`) });

  await check('graph: the seeded graph is drawn by the worker loaded from /assets/, with no policy violation', async () => {
    const workers = [];
    page.on('worker', (worker) => workers.push(worker.url()));
    const started = Date.now();
    await openGraph();
    await summary().getByText('6 concepts', { exact: true }).waitFor();
    await eventually(async () => (await canvas().getAttribute('data-first-frame')) !== null, 'the canvas drew a first frame', 20_000);
    const firstFrame = Date.now() - started;
    await eventually(async () => (await canvas().getAttribute('data-layout-worker')) === 'true', 'the layout ran in the worker', 20_000);
    assert(workers.some((url) => new URL(url).pathname.startsWith('/assets/layout.worker')), `worker urls: ${workers.join(', ')}`);
    const drawn = await canvas().getAttribute('data-edges-drawn');
    assert(drawn === '8', `edges drawn: ${drawn}`);
    // captions are text, never markup
    assert((await page.locator('[data-edge-label] b, [data-testid="graph-key-concepts"] b').count()) === 0, 'no markup made from names');
    await page.screenshot({ path: `${RESULTS}/graph-drawn.png` });
    figures.push(`graph: first frame ${firstFrame} ms after opening (small graph), layout ${await canvas().getAttribute('data-layout-ms')} ms`);
    await assertClean();
  });

  // The vault's relations as the service gives them: types of its vocabulary, related_to among them.
  const worded = await account();
  {
    const make = async (name, type) => (await call(API, 'POST', '/entities', { token: worded.token, body: { canonical_name: name, entity_type: type } })).json.entity_id;
    for (const [from, fromType, type, to, toType] of [
      ['Rose garden', 'place', 'related_to', 'Compost', 'concept'],
      ['Margaret Ellis', 'person', 'supports', 'Drip irrigation', 'technology'],
      ['Mulch', 'concept', 'enables', 'Soil life', 'concept'],
    ]) {
      const made = await call(API, 'POST', '/relations', { token: worded.token, body: { from_entity_id: await make(from, fromType), relation_type: type, to_entity_id: await make(to, toType), confidence: 0.9 } });
      assert(made.status === 201 || made.status === 200, `relation ${type}: ${made.status} ${made.text}`);
      await call(API, 'PUT', `/relations/${made.json.relation_id}/status`, { token: worded.token, body: { status: 'accepted' } });
    }
  }
  for (const locale of ['en', 'ja']) {
    await check(`graph: the edges name their relations in the interface language, related_to too (${locale})`, async () => {
      const labels = ['related_to', 'supports', 'enables'].map((type) => msg(locale, `graph.relation_label_${type}`));
      await preferLocale(locale);
      try {
        await open('/graph', { token: worded.token, locale });
        await page.getByRole('heading', { level: 1, name: msg(locale, 'graph.title') }).waitFor();
        let drawn = [];
        await eventually(async () => {
          drawn = await page.locator('[data-edge-label]').allTextContents();
          return labels.every((label) => drawn.includes(label));
        }, 'the edges are named', 45_000).catch(() => assert(false, `the edges read ${JSON.stringify(drawn)}, not ${labels.join(', ')}`));
        await screenshotter(page, RESULTS, locale)('graph-relations');
        await assertClean();
      } finally {
        await page.unroute('**/api/v1/auth/me');
      }
    });
  }

  await check('graph: the programs draw bold and italic captions, the selected ring and shadow, dashed edges, the contrasts marker and the active anchor', async () => {
    const styled = await account();
    const who = styled.token;
    const make = async (name, type = 'concept') => (await call(API, 'POST', '/entities', { token: who, body: { canonical_name: name, entity_type: type } })).json.entity_id;
    const link = async (from, type, to) => {
      const made = await call(API, 'POST', '/relations', { token: who, body: { from_entity_id: from, relation_type: type, to_entity_id: to, confidence: 0.9 } });
      assert(made.status === 201 || made.status === 200, `relation ${type}: ${made.status} ${made.text}`);
      await call(API, 'PUT', `/relations/${made.json.relation_id}/status`, { token: who, body: { status: 'accepted' } });
    };
    const hub = await make('Hub');
    const near = await make('Near one');
    const opposite = await make('Opposite');
    const topic = await make('Anchor topic');
    const hidden = await make('Hidden one');
    await link(hub, 'similar_to', near);
    await link(hub, 'contradicts', opposite);
    await link(topic, 'anchors', near);
    await link(hub, 'uses', hidden);
    const pinned = await call(API, 'POST', `/entities/${topic}/graph-anchor`, { token: who });
    assert(pinned.status < 300, `pin: ${pinned.status} ${pinned.text}`);
    const hid = await call(API, 'PATCH', `/entities/${hidden}/visibility`, { token: who, body: { hidden: true } });
    assert(hid.status < 300, `hide: ${hid.status} ${hid.text}`);

    await open('/graph', { token: who });
    await page.getByRole('heading', { level: 1, name: en('graph.title') }).waitFor();
    await page.getByRole('button', { name: new RegExp(`^${en('graph.filters')}`) }).click();
    await page.getByRole('button', { name: en('graph.show_display_options') }).click();
    await page.getByRole('button', { name: en('graph.show_hidden') }).click();
    const data = async (name) => canvas().getAttribute(`data-${name}`);
    await eventually(async () => (await data('layout-iterations')) !== null && (await data('italic-captions')) === '1', 'the hidden concept is captioned in italics', 20_000);
    assert((await data('bold-captions')) === '1', `the pinned topic is bold: ${await data('bold-captions')}`);
    assert((await data('dashed-edges')) === '1', `"similar_to" is dashed: ${await data('dashed-edges')}`);
    assert((await data('contrasts-markers')) === '1', `"contradicts" ends in its marker: ${await data('contrasts-markers')}`);
    assert((await data('accent-edges')) === '0', 'no active anchor without a selection');
    assert(!(await data('ringed')), 'nothing ringed');

    // a pixel probe: the selected colour around the node, before and after selecting it
    const accentAround = async (id) => {
      const [x, y] = (await data('ringed-at'))?.split(',').map(Number) ?? [NaN, NaN];
      assert(Number.isFinite(x) && Number.isFinite(y), `a position for ${id}`);
      // the canvas alone (scrolled into view), cut to 60 px around the node
      const png = await canvas().screenshot({ path: `${RESULTS}/graph-selected-ring.png` });
      return page.evaluate(async ({ b64, x, y }) => {
        const image = new Image();
        image.src = `data:image/png;base64,${b64}`;
        await image.decode();
        const c = document.createElement('canvas');
        c.width = 60;
        c.height = 60;
        const g = c.getContext('2d');
        g.drawImage(image, x - 30, y - 30, 60, 60, 0, 0, 60, 60);
        const { data: px } = g.getImageData(0, 0, 60, 60);
        let n = 0;
        // #E35B4A and its shadow over the paper: red well above green and blue
        for (let i = 0; i < px.length; i += 4) if (px[i] > 150 && px[i] - px[i + 1] > 60 && px[i] - px[i + 2] > 60) n += 1;
        return n;
      }, { b64: png.toString('base64'), x, y });
    };
    await conceptChip('Hub').click();
    await eventually(async () => (await data('ringed')) === hub, `the hub is ringed (${await data('ringed')})`, 20_000);
    // the view moves (the layout around the hub, the zoom to it): probe until it has settled
    let ringed = 0;
    await eventually(async () => {
      ringed = (await data('ringed-at')) === null ? 0 : await accentAround(hub);
      return ringed > 80;
    }, 'the ring and shadow draw in the selected colour', 20_000, 500);
    // the view around the hub leaves the pinned topic out: the one bold caption is the hub's
    assert((await data('bold-captions')) === '1', `the selected hub is bold: ${await data('bold-captions')}`);
    // the anchoring relation of the selected entity takes the selected colour
    await conceptChip('Near one').click();
    await eventually(async () => (await data('ringed')) === near, 'the near one is ringed');
    await eventually(async () => (await data('accent-edges')) === '1', `the active anchor is in the selected colour (${await data('accent-edges')})`);
    await page.locator('body').press('Escape');
    await page.locator('body').press('Escape');
    await eventually(async () => !(await data('ringed')), 'no ring once nothing is selected', 20_000);
    await eventually(async () => (await data('accent-edges')) === '0', 'no active anchor once nothing is selected');
    figures.push(`graph: the selected ring and shadow cover ${ringed} pixels in the selected colour`);
    await page.screenshot({ path: `${RESULTS}/graph-styles.png` });
    await assertClean();
  });

  const params = () => Object.fromEntries(new URL(page.url()).searchParams);
  const hash = () => new URL(page.url()).hash;
  const choose = async (label, option) => {
    await page.getByRole('combobox', { name: label }).click();
    await page.getByRole('option', { name: option, exact: true }).click();
  };
  const panel = () => page.getByTestId('entity-panel');
  const inspector = () => page.getByTestId('relation-inspector');

  await check('graph: every filter writes the address, focus needs a selection, and Back restores the filters', async () => {
    await openGraph();
    await summary().getByText('6 concepts', { exact: true }).waitFor();
    await page.getByTestId('graph-filters-toggle').click();
    await choose(en('graph.filter_by_type'), en('graph.type_plural_person'));
    await eventually(() => params().type === 'person', 'type written');
    await choose(en('graph.filter_by_language'), 'English');
    await eventually(() => params().lang === 'en', 'lang written');
    await page.getByRole('button', { name: en('graph.time_30d') }).click();
    await eventually(() => params().time === '30d', 'time written');
    await page.getByRole('button', { name: en('graph.show_display_options') }).click();
    await page.getByRole('button', { name: en('graph.strong_connections') }).click();
    await eventually(() => params().quality === 'all', 'quality written');
    await page.getByRole('button', { name: en('graph.simplified') }).click();
    await eventually(() => params().density === 'full', 'density written');
    assert(await page.getByRole('button', { name: en('graph.focus_mode'), exact: true }).isDisabled(), 'focus mode needs a selected entity');
    await conceptChip('Ada Lovelace').click();
    await panel().waitFor();
    await page.getByRole('button', { name: en('graph.focus_mode'), exact: true }).click();
    await eventually(() => params().focus === 'on', 'focus written');
    await page.getByRole('group', { name: en('graph.focus_mode') }).getByRole('button', { name: '2 steps' }).click();
    await eventually(() => params().focusDepth === '2', 'focus depth written');
    await page.getByRole('toolbar', { name: en('graph.toolbar') }).getByRole('button', { name: en('graph.tool_timeline') }).click();
    await eventually(() => hash() === '#timeline', 'fragment written');
    // the origin button cycles; no seeded relation has a source origin, so nothing is left to draw
    await page.getByRole('button', { name: 'Origin: All origins' }).click();
    await eventually(() => params().origin === 'source', 'origin written');
    await page.getByTestId('graph-no-filter-matches').waitFor();
    const chips = await page.getByTestId('graph-active-filters').innerText();
    for (const text of ['Type: People', 'Language: English', 'Origin: Sources', 'Connections: All connections', 'Detailed', 'Timeline', 'Time: 30 days']) {
      assert(chips.includes(text), `chip ${text} in ${chips}`);
    }
    // the selection left the drawing: focus mode went off with it
    await eventually(() => params().focus === undefined && params().focusDepth === undefined, 'focus off without a shown selection');
    const before = pathOf() + hash();
    await page.goto(`${origin}/search`);
    await page.goBack();
    await page.getByTestId('graph-active-filters').waitFor();
    assert(pathOf() + hash() === before, `Back restores ${before}, got ${pathOf() + hash()}`);
    assert((await page.getByTestId('graph-active-filters').innerText()).includes('Origin: Sources'), 'chips restored');
    await page.getByRole('button', { name: en('graph.clear_filters'), exact: true }).click();
    await eventually(() => pathOf() === '/graph' && hash() === '', `cleared: ${pathOf()}${hash()}`);
    await assertClean();
  });

  await check('graph: "Ünïcödé" finds "unicode"; "/" focuses the search and Escape leaves it; Escape clears the selection', async () => {
    await openGraph();
    await summary().getByText('6 concepts', { exact: true }).waitFor();
    await page.locator('body').press('/');
    const search = page.getByRole('searchbox', { name: en('graph.search_aria') });
    assert(await search.evaluate((el) => el === document.activeElement), '"/" focuses the search');
    await search.fill('Ünïcödé');
    await search.press('Enter');
    await eventually(() => params().q === 'Ünïcödé', 'q written');
    await eventually(async () => (await conceptChip('unicode').getAttribute('data-match')) === 'true', 'unicode matches');
    assert((await conceptChip('London').getAttribute('data-match')) === null, 'London does not match');
    assert((await page.getByTestId('graph-no-matches').count()) === 0, 'no "no results" placeholder');
    await search.fill('draft');
    await search.press('Escape');
    assert((await search.inputValue()) === 'Ünïcödé', 'Escape restores the committed text');
    assert(!(await search.evaluate((el) => el === document.activeElement)), 'Escape leaves the field');
    await conceptChip('London').click();
    await panel().waitFor();
    await page.locator('body').press('Escape');
    await panel().waitFor({ state: 'detached' });
    await assertClean();
  });

  await check('graph: a vault whose connections are all weak keeps its toolbar and summary, says which quality the filter asks for (never that nothing is strong, which the summary may contradict) and shows them in one click; an empty vault shows the empty state with its headings in order', async () => {
    const strong = await call(API, 'GET', '/graph?depth=2&min_confidence=0.22&min_quality=0.6', { token: weak.token });
    const all = await call(API, 'GET', '/graph?depth=2&include_rejected=true', { token: weak.token });
    const scores = all.json.edges.map((edge) => edge.quality_score);
    assert(strong.json.nodes.length === 0 && all.json.nodes.length === 5, `strong view ${strong.json.nodes.length} nodes, all ${all.json.nodes.length}`);
    assert(scores.every((score) => score > 0.4 && score < 0.6), `scores ${scores}`);

    // the message names the quality of the request the page sent
    const asked = page.waitForRequest((request) => new URL(request.url()).pathname === '/api/v1/graph' && new URL(request.url()).searchParams.has('min_quality'));
    await open('/graph', { token: weak.token });
    await page.getByRole('heading', { level: 1, name: en('graph.title') }).waitFor();
    const quality = Number(new URL((await asked).url()).searchParams.get('min_quality'));
    const hidden = page.getByTestId('graph-filter-hides-all');
    await hidden.getByText(en('graph.quality_filter_hides_all', { quality }), { exact: true }).waitFor();
    assert((await page.getByText(en('graph.empty_title')).count()) === 0, 'not "Your graph is empty"');
    await page.getByRole('toolbar', { name: en('graph.toolbar') }).waitFor();
    await summary().getByText('0 concepts', { exact: true }).waitFor();
    await hidden.getByRole('button', { name: en('graph.show_all_connections') }).click();
    await eventually(() => params().quality === 'all', 'quality written');
    await summary().getByText('5 concepts', { exact: true }).waitFor();
    // the same vault, all shown: the summary counts the confident one as strong
    await summary().getByText('1 strong connection', { exact: true }).waitFor();
    await eventually(async () => (await canvas().getAttribute('data-edges-drawn')) === '4', 'the four weak connections are drawn');
    assert((await page.getByTestId('graph-active-filters').innerText()).includes(`Connections: ${en('graph.all_connections')}`), 'the quality chip shows');

    // a vault without a single concept: the empty state, which leads to a new note
    const empty = await account();
    await open('/graph', { token: empty.token });
    await page.getByText(en('graph.empty_title')).waitFor();
    await page.getByRole('link', { name: en('graph.create_note') }).waitFor();
    assert((await page.getByRole('toolbar', { name: en('graph.toolbar') }).count()) === 0, 'no toolbar in an empty vault');
    const order = await axeViolations(page, ['heading-order']);
    assert(order.length === 0, `axe-core on the empty graph: ${JSON.stringify(order)}`);
    await assertClean();
  });

  await check('graph: Enter on a Key concepts chip opens the entity panel with the focus on its close button', async () => {
    const focusOnClose = () =>
      page.evaluate(() => ({ label: document.activeElement?.getAttribute('aria-label'), inPanel: Boolean(document.activeElement?.closest('[data-testid="entity-panel"]')) }));
    /** Enter on the chip of `name`, its details held: the focus is on the close button of the placeholder, and stays there once they come. */
    const openHeld = async (name) => {
      // the details arrive after the panel's placeholder, as on a busy machine
      const details = await holdRoute(page, /\/api\/v1\/entities\/[^/?]+$/, { method: 'GET' });
      try {
        await conceptChip(name).focus();
        await page.keyboard.press('Enter');
        await eventually(() => details.held() > 0, `the details of ${name} are held`);
        await eventually(async () => {
          const focused = await focusOnClose();
          return focused.inPanel && focused.label === en('graph.close_concept') && focused;
        }, `${name}: the focus is on the close button of the placeholder`);
        details.release();
        await panel().getByRole('heading', { name }).waitFor();
      } finally {
        await details.stop();
      }
      const focused = await focusOnClose();
      assert(focused.inPanel && focused.label === en('graph.close_concept'), `${name}: once the details came, the focus is on ${JSON.stringify(focused)}`);
    };
    await openGraph();
    await openHeld('London');
    // and the next concept chip moves it to the new panel's close button
    await openHeld('Charles Babbage');
    await page.keyboard.press('Enter');
    await panel().waitFor({ state: 'detached' });
    await assertClean();
  });

  await check('graph: the entity panel renames and retypes, hides and shows, merges and deletes', async () => {
    const temp = await entity('Temporary Idea');
    const dup = await entity('Engine copy', 'technology');
    await relation(temp, 'supports', ids.engine);
    await relation(dup, 'part_of', ids.engine);
    await openGraph();
    await conceptChip('Temporary Idea').click();
    await panel().getByRole('heading', { name: 'Temporary Idea' }).waitFor();
    // rename and retype
    await panel().getByRole('button', { name: `${en('graph.edit')}: Temporary Idea` }).click();
    await panel().getByRole('textbox', { name: en('graph.name') }).fill('Settled <i>Idea</i>');
    await choose(en('graph.type'), en('graph.type_work'));
    await panel().getByRole('button', { name: en('graph.save') }).click();
    await panel().getByRole('heading', { name: 'Settled <i>Idea</i>' }).waitFor();
    const stored = await call(API, 'GET', `/entities/${temp}`, { token });
    assert(stored.json.canonical_name === 'Settled <i>Idea</i>' && stored.json.entity_type === 'work', `stored: ${stored.text}`);
    assert((await panel().locator('i').count()) === 0, 'the name stays text');
    // hide: the panel closes; shown again with hidden entities displayed
    await panel().getByRole('button', { name: en('graph.manage') }).click();
    await panel().getByRole('button', { name: en('graph.hide_concept') }).click();
    await panel().waitFor({ state: 'detached' });
    await eventually(async () => (await conceptChip('Settled').count()) === 0, 'hidden concept leaves the graph');
    await page.getByTestId('graph-filters-toggle').click();
    await page.getByRole('button', { name: en('graph.show_display_options') }).click();
    await page.getByRole('button', { name: en('graph.show_hidden') }).click();
    await conceptChip('Settled').click();
    await panel().getByText(en('graph.hidden'), { exact: true }).waitFor();
    await panel().getByRole('button', { name: en('graph.manage') }).click();
    await panel().getByRole('button', { name: en('graph.show_concept') }).click();
    await eventually(async () => (await panel().getByText(en('graph.hidden'), { exact: true }).count()) === 0, 'shown again, panel open');
    // delete
    await panel().getByRole('button', { name: en('graph.delete_concept') }).click();
    await panel().getByRole('button', { name: en('graph.delete'), exact: true }).click();
    await panel().waitFor({ state: 'detached' });
    assert((await call(API, 'GET', `/entities/${temp}`, { token })).status === 404, 'deleted');
    // merge the copy into the engine
    await conceptChip('Engine copy').click();
    await panel().getByRole('button', { name: en('graph.manage') }).click();
    await panel().getByRole('button', { name: en('graph.merge'), exact: true }).click();
    await panel().getByRole('textbox', { name: en('graph.merge_search') }).fill('Analytical');
    await panel().getByTestId('merge-panel').getByRole('button', { name: /^Analytical Engine/ }).click();
    await panel().getByRole('button', { name: en('graph.continue') }).click();
    await panel().getByTestId('merge-panel').getByRole('button', { name: en('graph.merge'), exact: true }).click();
    await panel().waitFor({ state: 'detached' });
    assert((await call(API, 'GET', `/entities/${dup}`, { token })).status === 404, 'merged away');
    await assertClean();
  });

  await check('graph: a concept renamed in the entity panel by Enter or "Save" (English and Japanese), or its rename given up by Escape, leaves the focus on its name, where one more Enter or Space changes nothing', async () => {
    const id = await entity('Rename me');
    // a concept with a strong connection is drawn, with its chip among the key concepts
    await relation(id, 'supports', ids.engine);
    const cdp = await page.context().newCDPSession(page);
    try {
      await openGraph();
      await conceptChip('Rename me').click();
      await panel().getByRole('heading', { name: 'Rename me' }).waitFor();
      const field = panel().getByRole('textbox', { name: en('graph.name') });
      const rows = [
        ['Enter', () => page.keyboard.type(' soon'), 'Rename me soon'],
        ['"Save"', async () => {
          for (const text of ['き', 'きょ', 'きょう']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
          await cdp.send('Input.insertText', { text: '今日' });
        }, 'Rename me soon今日'],
        ['Escape', () => page.keyboard.type(' never'), 'Rename me soon今日'],
      ];
      let name = 'Rename me';
      for (const [how, type, after] of rows) {
        await panel().getByRole('button', { name: `${en('graph.edit')}: ${name}` }).click();
        await field.press('End');
        await type();
        if (how === '"Save"') await panel().getByRole('button', { name: en('graph.save') }).click();
        else await page.keyboard.press(how);
        const heading = panel().getByRole('heading', { name: after, exact: true });
        await heading.waitFor();
        try {
          await eventually(() => heading.evaluate((element) => element === document.activeElement), `${how}: the focus rests on the name`);
        } catch {
          throw new Error(`${how}: the focus rests on the name "${after}", not on ${await page.evaluate(() => (document.activeElement === document.body ? 'the page body' : document.activeElement?.outerHTML.slice(0, 80)))}`);
        }
        await eventually(async () => (await call(API, 'GET', `/entities/${id}`, { token })).json?.canonical_name === after, `${how}: stored "${after}"`);
        const renames = [];
        const watch = (request) => request.method() === 'PUT' && request.url().includes(`/entities/${id}`) && renames.push(request.url());
        page.on('request', watch);
        await page.keyboard.press('Enter');
        await page.keyboard.press('Space');
        page.off('request', watch);
        assert((await field.count()) === 0 && renames.length === 0, `${how}: one more Enter or Space changes nothing`);
        assert(await heading.evaluate((element) => element === document.activeElement), `${how}: the focus stays on the name`);
        name = after;
      }
      await assertClean();
    } finally {
      await cdp.detach().catch(() => undefined);
      await call(API, 'DELETE', `/entities/${id}`, { token });
    }
  });

  // The panel open and focused on a concept, another window renames it over the API (nothing on
  // the page reads it); the person's first rename of the visit, typed with real keys (English,
  // and Japanese through an input method), names the revision the panel read: refused, the
  // words stay in the field, the notice shows the other name, and "Save my version" stores them.
  await check('graph: a concept renamed elsewhere while its panel is open and focused: a rename typed then (English, and Japanese by an input method) is refused, keeps its words beside the other name, and "Save my version" stores them', async () => {
    const cdp = await page.context().newCDPSession(page);
    const rows = [
      { start: 'Shade roses', other: 'Shade roses (other window)', words: 'Shade roses in June', type: () => page.keyboard.type(' in June') },
      {
        start: '日陰のバラ',
        other: '日陰のバラ(別の窓)',
        words: '日陰のバラ六月',
        type: async () => {
          for (const text of ['ろ', 'ろく', 'ろくが', 'ろくがつ']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
          await cdp.send('Input.insertText', { text: '六月' });
        },
      },
    ];
    const made = [];
    const renames = [];
    const watch = (request) => request.method() === 'PUT' && made.some((id) => new URL(request.url()).pathname.endsWith(`/entities/${id}`)) && renames.push(request.postDataJSON());
    page.on('request', watch);
    try {
      for (const row of rows) {
        const id = await entity(row.start);
        made.push(id);
        await relation(id, 'supports', ids.engine);
        renames.length = 0;
        await openGraph();
        await conceptChip(row.start).click();
        await panel().getByRole('heading', { name: row.start, exact: true }).waitFor();
        const renamed = await call(API, 'PUT', `/entities/${id}`, { token, body: { canonical_name: row.other } });
        assert(renamed.status === 200, `the other window's rename: ${renamed.status} ${renamed.text}`);
        await panel().getByRole('button', { name: `${en('graph.edit')}: ${row.start}` }).click();
        const field = panel().getByRole('textbox', { name: en('graph.name') });
        await field.press('End');
        await row.type();
        await page.keyboard.press('Enter');
        const notice = panel().getByTestId('stored-change');
        await notice.getByText(en('common.stored_changed')).waitFor();
        assert((await field.inputValue()) === row.words, `${row.start}: the words stay in the field: ${await field.inputValue()}`);
        const stored = async () => (await call(API, 'GET', `/entities/${id}`, { token })).json?.canonical_name;
        assert((await stored()) === row.other, `${row.start}: the other window's name stays stored: ${await stored()}`);
        await notice.getByRole('button', { name: en('common.stored_show_other') }).click();
        await notice.getByTestId('stored-other').getByText(row.other).waitFor();
        await notice.getByRole('button', { name: en('common.stored_save_mine') }).click();
        await eventually(async () => (await stored()) === row.words, `${row.start}: "Save my version" stores the words`);
        const heading = panel().getByRole('heading', { name: row.words, exact: true });
        await heading.waitFor();
        await eventually(() => heading.evaluate((element) => element === document.activeElement), `${row.start}: the focus rests on the name`);
        assert(
          renames.length === 2 && renames[0].expected_revision === 1 && renames[1].expected_revision === 2,
          `${row.start}: the renames named the revision the panel read, then the one the refusal answered: ${JSON.stringify(renames)}`,
        );
      }
      await assertClean();
    } finally {
      page.off('request', watch);
      await cdp.detach().catch(() => undefined);
      for (const id of made) await call(API, 'DELETE', `/entities/${id}`, { token });
    }
  });

  await check('graph: alias suggestions from the fake model; accepting one adds it', async () => {
    await call(API, 'POST', '/providers/openai/configure', { token, body: { api_key: 'sk-e2e-good' } });
    const answer = JSON.stringify({ suggestions: [{ alias: 'Countess of Lovelace', language_code: 'en', rationale: 'Her title' }, { alias: 'ADA LOVELACE', language_code: 'en' }] });
    await control('POST', '/reset', {});
    await control('POST', '/knobs', { structured_answer: JSON.parse(answer) });
    // random fake embeddings would rank every suggestion as dissimilar: without embeddings none is dropped
    await control('POST', '/script', { method: 'POST', path: '/v1/embeddings', times: 40, reply: { status: 503, json: { error: { message: 'busy' } } } });
    try {
      await openGraph();
      await conceptChip('Ada Lovelace').click();
      await panel().getByRole('button', { name: en('graph.manage') }).click();
      const direct = await call(API, 'GET', `/entities/${ids.ada}/alias-suggestions?limit=6`, { token });
      if (!(direct.status === 200 && direct.json.suggestions.length > 0)) {
        const seen = await call(backend.control, 'GET', '/requests?path=/v1/chat/completions');
        const last = seen.json.filter((r) => r.body.includes('alias')).map((r) => r.body.slice(0, 3000));
        throw new Error(`alias suggestions answered ${direct.status}: ${direct.text}; the fake saw ${seen.json.length}: ${last.join('\n----\n')}`);
      }
      await panel().getByRole('button', { name: en('graph.find_alternative_names') }).click();
      const suggestion = panel().getByTestId('alias-suggestion');
      await suggestion.first().waitFor();
      await panel().getByRole('button', { name: 'Accept alternative name: Countess of Lovelace' }).click();
      await eventually(async () => {
        const detail = await call(API, 'GET', `/entities/${ids.ada}`, { token });
        return detail.json.aliases.some((alias) => alias.alias_text === 'Countess of Lovelace');
      }, 'alias stored');
      await panel().getByText('Countess of Lovelace').first().waitFor();
      await assertClean();
    } finally {
      await control('POST', '/reset', {});
    }
  }, { needsFake: true });

  await check('graph: the inspector walks three parallel relations; reject closes it, accept keeps it', async () => {
    await openGraph();
    await eventually(async () => (await canvas().getAttribute('data-edges-drawn')) !== null, 'drawn');
    // The captions move with the layout and with the fit that follows it: a click while they
    // move (a slow machine) can land on the canvas, which clears the selection instead.
    await eventually(async () => (await canvas().getAttribute('data-layout-ms')) !== null, 'layout done', 60_000, 100);
    const seenIds = new Set();
    for (let i = 0; i < 3; i += 1) {
      const label = page.locator('[data-edge-label]').filter({ hasText: /·\d\/3$/ });
      await eventually(async () => (await label.count()) === 1, 'one caption of the pair is shown');
      let box = null;
      await eventually(async () => {
        const now = JSON.stringify(await label.boundingBox());
        const still = now === box;
        box = now;
        return still;
      }, 'the caption at rest', 10_000, 250);
      await label.click();
      await inspector().waitFor();
      const pressedButton = inspector().getByTestId('parallel-connections').getByRole('button', { pressed: true });
      await eventually(async () => !seenIds.has(await pressedButton.innerText()), `connection ${i + 1} of 3 shown`);
      seenIds.add(await pressedButton.innerText());
    }
    assert(seenIds.size === 3, `walked ${[...seenIds].join(' | ')}`);
    await inspector().getByText(`${en('graph.parallel_connections')} (3)`).waitFor();
    await inspector().getByRole('button', { name: /^Accept relation: / }).click();
    await page.waitForTimeout(300);
    assert(await inspector().isVisible(), 'accepting keeps the inspector');
    await inspector().getByRole('button', { name: /^Reject relation: / }).click();
    await inspector().waitFor({ state: 'detached' });
    const statuses = await Promise.all(parallel.map(async (id) => (await call(API, 'GET', `/relations/${id}`, { token })).json.status));
    assert(statuses.filter((status) => status === 'rejected').length === 1, `statuses ${statuses}`);
    await assertClean();
  });

  await check('graph: bridges between two entities, and a cut-short search is never "no path"', async () => {
    await openGraph();
    await page.getByRole('toolbar', { name: en('graph.toolbar') }).getByRole('button', { name: en('graph.tool_bridges') }).click();
    const bridges = page.getByTestId('bridges-panel');
    await bridges.getByText(en('graph.bridges_pick')).waitFor();
    await choose(en('graph.select_first'), 'Ada Lovelace');
    await choose(en('graph.select_second'), 'London');
    await bridges.getByRole('button', { name: en('graph.discover_bridges'), exact: true }).last().click();
    const path = bridges.getByTestId('bridge-paths').locator('li').first();
    await path.waitFor();
    const text = await path.innerText();
    assert(text.includes('#1') && text.includes('Charles Babbage') && text.includes('London'), `path: ${text}`);
    await page.route('**/api/v1/graph/bridges', (route) =>
      route.fulfill({ json: { paths: [], entity_a: { entity_id: ids.ada }, entity_b: { entity_id: ids.london }, search_truncated: true } }),
    );
    await bridges.getByRole('button', { name: en('graph.discover_bridges'), exact: true }).last().click();
    await bridges.getByText(en('graph.bridges_truncated_empty')).waitFor();
    assert((await bridges.getByText(en('graph.bridges_none')).count()) === 0, 'not "no path"');
    await page.unroute('**/api/v1/graph/bridges');
    await assertClean();
  });

  await check('graph: the thought timeline pages with "Load more"', async () => {
    const first = await call(API, 'GET', '/graph/timeline?limit=15&offset=0', { token });
    assert(first.status === 200, `timeline ${first.status}`);
    if (first.json.total <= 15) {
      for (let i = 0; i < 16 - first.json.total + 1; i += 1) await relation(await entity(`Topic ${i}`), 'uses', ids.engine);
    }
    const total = (await call(API, 'GET', '/graph/timeline?limit=15&offset=0', { token })).json.total;
    assert(total > 15, `timeline total ${total}`);
    await openGraph('/graph#timeline');
    const timeline = page.getByTestId('timeline-panel');
    await timeline.getByTestId('timeline-event').first().waitFor();
    const firstPage = await timeline.getByTestId('timeline-event').count();
    assert(firstPage <= 15, `first page ${firstPage}`);
    await timeline.getByRole('button', { name: en('graph.load_more') }).click();
    await eventually(async () => (await timeline.getByTestId('timeline-event').count()) > firstPage, 'more events');
    await assertClean();
  });

  await check('graph: the cleanup drawer analyzes on the fake model with the job stream refused, applies the plan and undoes it', async () => {
    const analyst = await account({ openai: true });
    const who = analyst.token;
    const made = [];
    for (const name of ['Turing Machine', 'turing machine', 'Alan Turing']) {
      const answer = await call(API, 'POST', '/entities', { token: who, body: { canonical_name: name, entity_type: 'concept' } });
      assert(answer.status === 201 || answer.status === 200, `entity ${answer.status}`);
      made.push(answer.json.entity_id);
    }
    // an empty graph shows only its empty state: one relation makes the page
    const linked = await call(API, 'POST', '/relations', { token: who, body: { from_entity_id: made[2], relation_type: 'uses', to_entity_id: made[0], confidence: 0.9 } });
    await call(API, 'PUT', `/relations/${linked.json.relation_id}/status`, { token: who, body: { status: 'accepted' } });
    const off = await call(API, 'PUT', '/graph/refactor/auto-apply', { token: who, body: { enabled: false } });
    assert(off.status === 200, `auto-apply ${off.status}: ${off.text}`);
    const curated = { summary: 'Tidy <b>up</b>', actions: [{ action_type: 'merge', verdict: 'approve', reason: 'Same name', confidence: 0.9, details: { target: 'E1', source: 'E2' } }] };
    await control('POST', '/reset', {});
    await control('POST', '/knobs', { structured_answer: curated });
    // the job stream is refused: the drawer reads the job itself
    await page.route('**/api/v1/jobs/events', (route) => route.fulfill({ status: 503, json: { error: { message: 'refused' } } }));
    try {
      await open('/graph#refactor', { token: who });
      const drawer = page.getByTestId('refactor-drawer');
      await drawer.getByTestId('quality-badge').waitFor();
      await drawer.getByRole('button', { name: en('graph.analyze_graph') }).click();
      await drawer.getByText('Tidy <b>up</b>').waitFor({ timeout: 30_000 });
      assert((await drawer.locator('b').count()) === 0, 'the summary stays text');
      await drawer.getByRole('button', { name: 'Apply 1 action' }).click();
      await drawer.getByTestId('refactor-result').getByText(`✓ 1 ${en('graph.succeeded')}`).waitFor();
      const merged = await call(API, 'GET', '/entities?limit=10', { token: who });
      assert(merged.json.items.length === 2, `the duplicate merged: ${merged.text}`);
      await drawer.getByTestId('refactor-result').getByRole('button', { name: en('graph.undo_all') }).click();
      await drawer.getByRole('button', { name: en('graph.analyze_graph') }).waitFor();
      const restored = await call(API, 'GET', '/entities?limit=10', { token: who });
      assert(restored.json.items.length === 3, `the duplicate back: ${restored.text}`);
      const trend = await call(API, 'GET', '/graph/refactor/quality-trend?days=30', { token: who });
      if (trend.json.length >= 2) await drawer.getByTestId('quality-sparkline').waitFor();
      await assertClean();
    } finally {
      await page.unroute('**/api/v1/jobs/events');
      await control('POST', '/reset', {});
    }
  }, { needsFake: true });

  await check('graph: the cleanup drawer shows its error state when the analysis cannot start', async () => {
    await page.route('**/api/v1/graph/refactor', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 500, json: { error: { message: 'down' } } }) : route.continue(),
    );
    try {
      await openGraph('/graph#refactor');
      const drawer = page.getByTestId('refactor-drawer');
      await drawer.getByRole('button', { name: en('graph.analyze_graph') }).click();
      await drawer.getByText(en('graph.error_analysis')).waitFor();
      await drawer.getByRole('button', { name: en('graph.retry_analysis') }).waitFor();
    } finally {
      await page.unroute('**/api/v1/graph/refactor');
    }
  });

  await check('graph: each tool panel (cleanup, connections, timeline) takes the focus when it opens and Escape closes it; the focus goes back to its button, or to the page title when the address opened it', async () => {
    const toolbar = page.getByRole('toolbar', { name: en('graph.toolbar') });
    const focused = (testId) =>
      page.evaluate((panel) => {
        const element = document.activeElement;
        return {
          tag: element?.tagName.toLowerCase(),
          name: element?.getAttribute('aria-label') || element?.textContent?.trim(),
          inPanel: Boolean(element?.closest(`[data-testid="${panel}"]`)),
        };
      }, testId);
    const focusIs = (testId, want, what) =>
      eventually(async () => {
        const now = await focused(testId);
        return Object.entries(want).every(([key, value]) => now[key] === value) && now;
      }, what);
    const title = { tag: 'h1', name: en('graph.title'), inPanel: false };
    // the tool's fragment, its panel and its button
    const tools = [
      ['refactor', 'refactor-drawer', 'graph.tool_refactor'],
      ['bridges', 'bridges-panel', 'graph.tool_bridges'],
      ['timeline', 'timeline-panel', 'graph.tool_timeline'],
    ];
    for (const [fragment, testId, buttonName] of tools) {
      const panel = page.getByTestId(testId);
      const button = toolbar.getByRole('button', { name: en(buttonName) });
      const fromButton = async () => (await button.focus(), page.keyboard.press('Enter'));
      const toolButton = { tag: 'button', name: en(buttonName), inPanel: false };
      // an open menu inside the panel takes the first Escape for itself; the panel stays
      const menuFirst = async () => {
        await panel.getByRole('combobox', { name: en('graph.select_first') }).click();
        await page.getByRole('listbox').waitFor();
        await page.keyboard.press('Escape');
        await page.getByRole('listbox').waitFor({ state: 'detached' });
        // the menu lets go of the keyboard once its layer is gone, a frame after its list
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        assert((await panel.count()) === 1 && new URL(page.url()).hash === `#${fragment}`, `Escape in the open menu leaves the ${fragment} panel open: ${page.url()}`);
      };
      // how the panel is opened, what happens inside it first, the key that closes it (Enter presses the close button, which has the focus), where the focus lands
      const cases = [
        ['the address', () => openGraph(`/graph?quality=all#${fragment}`), null, 'Escape', title],
        ['its button', fromButton, null, 'Escape', toolButton],
        ['its button', fromButton, null, 'Enter', toolButton],
        ...(fragment === 'bridges' ? [['its button, with a menu opened inside', fromButton, menuFirst, 'Escape', toolButton]] : []),
      ];
      for (const [opener, openIt, inside, key, back] of cases) {
        await openIt();
        await panel.waitFor();
        await focusIs(testId, { inPanel: true }, `${fragment} opened from ${opener}: the focus moves into the panel`);
        assert(new URL(page.url()).hash === `#${fragment}`, `the address names the open panel: ${page.url()}`);
        if (inside) await inside();
        await page.keyboard.press(key);
        await panel.waitFor({ state: 'detached', timeout: 10_000 }).catch(async () => {
          throw new Error(`${fragment} opened from ${opener}: ${key} did not close it (focus: ${JSON.stringify(await focused(testId))})`);
        });
        assert(new URL(page.url()).hash === '', `${key} leaves the fragment: ${page.url()}`);
        await focusIs(testId, back, `${fragment} opened from ${opener} and closed by ${key}: the focus goes back to ${back.name}`);
      }
    }
    assert(params().quality === 'all', `the other filters stay: ${page.url()}`);
    await assertClean();
  });

  const SHOT_PLAN = {
    plan_id: 'plan-shot',
    vault_id: 'vault',
    job_id: 'job',
    status: 'ready',
    summary: 'Two names for one engine, a weak link and a relation type to tidy.',
    snapshot_hash: 'hash',
    model_id: 'gpt-5.4',
    prompt_version: 'v1',
    action_count: 5,
    auto_applied_count: 0,
    auto_apply_plan_id: null,
    auto_applied_action_ids: [],
    created_at: '2026-12-01T10:00:00Z',
    expires_at: '2026-12-08T10:00:00Z',
    actions: [
      { action_id: 'a1', action_type: 'merge', verdict: 'approve', reason: '"Analytical Engine" and "analytical engine" name one machine', confidence: 0.93, details: { target: 'E1', source: 'E2' } },
      { action_id: 'a2', action_type: 'reject_relation', verdict: 'approve', reason: 'London is not part of the engine', confidence: 0.71, details: { relation_id: 'R1' } },
      { action_id: 'a3', action_type: 'suggest_relation', verdict: 'approve', reason: 'Ada Lovelace wrote the notes on the engine', confidence: 0.64, details: { from: 'E3', to: 'E1', relation_type: 'wrote_about' } },
      { action_id: 'a4', action_type: 'normalize_relation_type', verdict: 'approve', reason: 'One wording for mentoring', confidence: 0.82, details: { relation_ids: ['R2', 'R3'], target_type: 'mentored' } },
      { action_id: 'a5', action_type: 'hide_entity', verdict: 'review', reason: 'A stray concept with no mentions', confidence: 0.42, details: { entity_id: 'E9' } },
    ],
  };

  const CLEAN_PLAN = { ...SHOT_PLAN, plan_id: 'plan-clean', summary: 'No issues found. Your graph looks clean!', action_count: 0, actions: [] };
  /** Answers the next analysis of the cleanup drawer with `plan`, through a finished job. */
  const routePlan = async (job, plan) => {
    await page.route('**/api/v1/graph/refactor', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 202, json: { job_id: job } }) : route.continue(),
    );
    await page.route(`**/api/v1/jobs/${job}`, (route) => route.fulfill({ json: { job: { job_id: job, status: 'completed' } } }));
    await page.route('**/api/v1/graph/refactor/latest', (route) => route.fulfill({ json: plan }));
  };
  const unroutePlan = async (job) => {
    await page.unroute('**/api/v1/graph/refactor');
    await page.unroute(`**/api/v1/jobs/${job}`);
    await page.unroute('**/api/v1/graph/refactor/latest');
  };

  await check('graph: the cleanup drawer with nothing to clean says so once, without an apply button', async () => {
    await routePlan('clean-job', CLEAN_PLAN);
    try {
      await openGraph('/graph#refactor');
      const drawer = page.getByTestId('refactor-drawer');
      await drawer.getByRole('button', { name: en('graph.analyze_graph') }).click();
      await drawer.getByText(en('graph.no_issues')).waitFor();
      const text = await drawer.innerText();
      const times = text.split('No issues found').length - 1;
      assert(times === 1, `"No issues found" ${times} times: ${text}`);
      assert((await drawer.getByRole('button', { name: /^Apply/ }).count()) === 0, 'no apply button');
      await assertClean();
    } finally {
      await unroutePlan('clean-job');
    }
  });

  for (const locale of LOCALES) {
    await check(`graph: screenshots in ${locale}: the entity panel, bridges, the timeline and the cleanup drawer with a plan, each checked by axe-core`, async () => {
      const take = screenshotter(page, RESULTS, locale);
      // no select list still closing over the page, and transitions settled, before axe-core measures colours
      const shot = async (name) => {
        await page.waitForFunction(() => !document.querySelector('[data-radix-popper-content-wrapper], [role="listbox"]'));
        await page.waitForTimeout(300);
        await take(name);
      };
      const m = (path, values) => msg(locale, path, values);
      await preferLocale(locale);
      await open('/graph', { token, locale });
      await page.getByRole('heading', { level: 1, name: m('graph.title') }).waitFor();
      await conceptChip('Charles Babbage').click();
      await panel().getByRole('heading', { name: 'Charles Babbage' }).waitFor();
      await panel().getByTestId('entity-relation').first().waitFor();
      await shot('graph-entity');
      await page.locator('body').press('Escape');
      const toolbar = page.getByRole('toolbar', { name: m('graph.toolbar') });
      await toolbar.getByRole('button', { name: m('graph.tool_bridges') }).click();
      await choose(m('graph.select_first'), 'Ada Lovelace');
      await choose(m('graph.select_second'), 'London');
      await page.getByTestId('bridges-panel').getByRole('button', { name: m('graph.discover_bridges'), exact: true }).last().click();
      await page.getByTestId('bridge-paths').locator('li').first().waitFor();
      await shot('graph-bridges');
      await toolbar.getByRole('button', { name: m('graph.tool_timeline') }).click();
      await page.getByTestId('timeline-panel').getByTestId('timeline-event').first().waitFor();
      await shot('graph-timeline');

      // the cleanup drawer with a plan: the same stored plan in every language
      const planJob = `shot-${locale}`;
      await routePlan(planJob, SHOT_PLAN);
      try {
        await toolbar.getByRole('button', { name: m('graph.tool_refactor') }).click();
        const drawer = page.getByTestId('refactor-drawer');
        await drawer.getByRole('button', { name: m('graph.analyze_graph') }).click();
        await drawer.getByTestId('action-group-merge').waitFor();
        await drawer.getByTestId('action-group-normalize_relation_type').waitFor();
        await shot('graph-cleanup-plan');
      } finally {
        await unroutePlan(planJob);
      }
      // and a plan with nothing to clean
      await routePlan(`${planJob}-clean`, CLEAN_PLAN);
      try {
        await toolbar.getByRole('button', { name: m('graph.tool_refactor') }).click();
        await toolbar.getByRole('button', { name: m('graph.tool_refactor') }).click();
        const drawer = page.getByTestId('refactor-drawer');
        await drawer.getByRole('button', { name: m('graph.analyze_graph') }).click();
        await drawer.getByText(m('graph.no_issues')).waitFor();
        await shot('graph-cleanup-clean');
      } finally {
        await unroutePlan(`${planJob}-clean`);
      }

      // a vault whose connections are all weak, under the default strong-connections filter
      await open('/graph', { token: weak.token, locale });
      await page.getByTestId('graph-filter-hides-all').getByText(m('graph.quality_filter_hides_all', { quality: 0.6 })).waitFor();
      await shot('graph-filter-hides-all');
      await assertClean();
    }).finally(() => page.unroute('**/api/v1/auth/me'));
  }

  /** A graph view of `nodes` entities and `edges` relations between them, made the same way every run. */
  const fixture = (nodeCount, edgeCount) => {
    let seed = 42;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const types = ['person', 'organization', 'concept', 'place', 'event', 'work', 'technology', 'other'];
    const nodes = Array.from({ length: nodeCount }, (_, i) => ({
      entity_id: `n${i}`,
      canonical_name: `Concept ${i}`,
      entity_type: types[i % types.length],
      ds_kind: 'entity',
      language_code: 'en',
      mention_count: 1 + (i % 9),
      is_hidden: false,
      is_graph_anchor: false,
      hop_distance: null,
      origin_types: ['note'],
    }));
    const edges = Array.from({ length: edgeCount }, (_, i) => ({
      relation_id: `r${i}`,
      from_entity_id: `n${Math.floor(next() * nodeCount)}`,
      to_entity_id: `n${Math.floor(next() * nodeCount)}`,
      relation_type: ['uses', 'supports', 'part_of', 'cites'][i % 4],
      status: i % 3 === 0 ? 'accepted' : 'inferred',
      confidence: 0.5 + next() / 2,
      evidence_count: i % 4,
      merged_relation_count: 1,
      created_at: '2026-11-01T00:00:00Z',
      quality_score: next(),
      origin_types: ['note'],
    }));
    return { nodes, edges };
  };

  for (const [label, nodeCount, edgeCount] of [
    ['the service cap', 1000, 500],
    ['5k nodes and 20k edges', 5000, 20000],
  ]) {
    await check(`graph: performance at ${label} (intercepted view)`, async () => {
      const body = JSON.stringify(fixture(nodeCount, edgeCount));
      await page.route('**/api/v1/graph?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body }));
      await page.addInitScript(() => {
        if (window.__graphLongTasks) return;
        window.__graphLongTasks = [];
        try {
          new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.__graphLongTasks.push({ start: entry.startTime, duration: entry.duration });
          }).observe({ type: 'longtask', buffered: true });
        } catch {
          // no long-task timing here
        }
      });
      try {
        await openGraph();
        await eventually(async () => (await canvas().getAttribute('data-first-frame')) !== null, 'first frame', 60_000);
        await eventually(async () => (await canvas().getAttribute('data-layout-ms')) !== null, 'layout done', 180_000, 500);
        const timing = await page.evaluate(() => {
          const answer = performance.getEntriesByType('resource').filter((entry) => /\/api\/v1\/graph\?/.test(entry.name)).pop();
          const canvasEl = document.querySelector('[data-testid="graph-canvas"]');
          const firstFrame = Number(canvasEl?.getAttribute('data-first-frame'));
          const long = (window.__graphLongTasks ?? []).filter((task) => task.start >= firstFrame && task.duration > 200);
          return {
            answerToFrame: answer ? Math.round(firstFrame - answer.responseEnd) : null,
            layoutMs: Number(canvasEl?.getAttribute('data-layout-ms')),
            worker: canvasEl?.getAttribute('data-layout-worker'),
            fallback: canvasEl?.getAttribute('data-layout-fallback'),
            iterations: Number(canvasEl?.getAttribute('data-layout-iterations')),
            drawn: Number(canvasEl?.getAttribute('data-edges-drawn')),
            longTasks: long.map((task) => Math.round(task.duration)),
          };
        });
        assert(timing.drawn <= 400, `edges drawn ${timing.drawn}`);
        assert(timing.worker === 'true', `the layout ran in the worker (fell back: ${timing.fallback})`);
        // panning: a left-button drag across the canvas while frames are timed
        const box = await canvas().boundingBox();
        await page.evaluate(() => {
          window.__frames = [];
          const tick = (time) => {
            window.__frames.push(time);
            if (window.__frames.length < 400 && !window.__framesStop) requestAnimationFrame(tick);
          };
          window.__framesStop = false;
          requestAnimationFrame(tick);
        });
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        for (let i = 0; i < 20; i += 1) await page.mouse.move(box.x + box.width / 2 - i * 10, box.y + box.height / 2 - i * 5);
        await page.mouse.up();
        const frames = await page.evaluate(() => {
          window.__framesStop = true;
          const list = window.__frames;
          const gaps = list.slice(1).map((time, i) => time - list[i]);
          return gaps.length > 0 ? Math.round(gaps.reduce((a, b) => a + b, 0) / gaps.length) : null;
        });
        figures.push(
          `graph at ${label}: answer to first frame ${timing.answerToFrame} ms; worker layout ${timing.layoutMs} ms for ${timing.iterations} iterations; ` +
            `main-thread tasks over 200 ms after the first frame: ${timing.longTasks.length ? timing.longTasks.join(', ') + ' ms' : 'none'}; ` +
            `frame time while panning ${frames} ms; edges drawn ${timing.drawn}`,
        );
        await assertClean();
      } finally {
        await page.unroute('**/api/v1/graph?*');
      }
    });
  }

  return figures;
}
