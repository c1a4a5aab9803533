// Browser tests of the graph page against the real backend, on a graph seeded
// through the entity and relation routes. Run by e2e.mjs, which hands over its
// helpers.
import { eventually, screenshotter } from './e2e-support.mjs';

export async function graphChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, assertClean, pathOf, origin, preferLocale } = ctx;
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

  return figures;
}
