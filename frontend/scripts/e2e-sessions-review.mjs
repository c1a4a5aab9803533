// Browser tests of an ended session's review (review sheet, insights, review
// tools, follow-up analysis, vault export) against the real backend. The
// session is made through the API (messages, then the end); the parts the
// backend fills with model output (the summary and insights, an improvement
// bundle, the reasoner's and the interviewer's answers) are answered by route
// interception, so that each state can be held as long as a check needs.
// Run by e2e-sessions.mjs with its helpers (the ctx of e2e.mjs and the session helpers).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, failedSaveBeforeSidebarLink, holdRoute, screenshotter } from './e2e-support.mjs';

const reviewCatalogue = (root, locale) => JSON.parse(readFileSync(join(root, 'src/i18n/messages/sessions/review', `${locale}.json`), 'utf8')).session_review;

const TRIPLET = {
  generated_at: '2026-12-15T09:00:00Z',
  assumptions: [
    {
      id: 'a1',
      kind: 'assumption',
      text: 'Roses need full sun',
      confidence: 'medium',
      evidence_links: [{ source_type: 'note', source_id: 'note-sun', chunk_id: null, doc_version_id: null, snippet_text: 'Six hours of sun a day' }],
    },
  ],
  tensions: [{ id: 't1', kind: 'tension', text: 'Shade garden versus roses', confidence: 'low', evidence_links: [] }],
  next_steps: [{ id: 'n1', kind: 'next_step', text: 'Measure the sun hours', confidence: 'high', evidence_links: [] }],
  model_info: null,
  evidence_policy: 'default',
  output_evidence_strength: 'medium',
  output_evidence_notes: ['Few sources'],
  pain_signals: [{ id: 'p1', text: 'Too little light in the yard', origin_ref: { type: 'message', id: 'm-missing' }, evidence_refs: [], created_at: '2026-12-15T09:00:00Z', updated_at: '2026-12-15T09:00:00Z' }],
  principle_candidate: { text: 'Plant for the light you have', when_applies: ['choosing plants'], evidence_refs: [], status: 'candidate' },
};

const bundleFor = (sessionId, bundleId = 'bundle-1') => ({
  bundle_id: bundleId,
  session_id: sessionId,
  generated_at: '2026-12-15T09:05:00Z',
  model_context: { routing_task_types: [], prompt_versions: {} },
  stage_status: [
    { stage: 'S0_CONTEXT_BOOTSTRAP', status: 'ok', error: null },
    { stage: 'S2_REASONING_SYNTHESIS', status: 'partial', error: 'timeout' },
    { stage: 'S5_MEMORY_SUGGESTION_CANDIDATES', status: 'skipped', error: null },
  ],
  synthesis_result: { summary: 'Roses want **sun**.', reasoning_steps: ['Looked at the notes', { tool_input: 'sun hours roses', tool_output_summary: 'Two notes' }] },
  evidence_references: [{ source_type: 'note', source_id: 'n1', chunk_id: null, doc_version_id: null, snippet_text: 'Six hours of sun' }],
  insight_triplet: { assumptions: [{ text: 'Sun matters' }], tensions: [{ text: 'Shade or roses' }], next_steps: [{ text: 'Map the shade' }] },
  conflict_findings: [{ summary: 'Earlier note said roses like shade', details: '' }],
  memory_suggestion_candidates: [{ title: 'Light first', statement: 'Choose plants by light', reasoning: 'The session kept returning to light' }],
  graph_delta_candidates: {
    nodes: [
      { entity_id: 'ent-roses', canonical_name: 'Roses', entity_type: 'concept' },
      { entity_id: 'ent-shade', canonical_name: 'Shade', entity_type: 'concept' },
    ],
    edges: [{ from_entity_id: 'ent-roses', to_entity_id: 'ent-shade', relation_type: 'conflicts_with' }],
  },
  principle_note_candidates: [],
  follow_up_questions: ['How many hours of sun does the yard get?', 'How many hours of sun does the yard get?'],
  knowledge_gaps: ['Soil type'],
});

const REASON = {
  session_id: '',
  query: '',
  steps: [
    { step_number: 1, tool_used: 'focused_search', tool_input: 'sun', tool_output_summary: '2 hits', evidence_count: 2, uncertainty_signals: [] },
    { step_number: 2, tool_used: 'graph_path', tool_input: 'roses', tool_output_summary: '1 path', evidence_count: 1, uncertainty_signals: ['weak_graph_connectivity'] },
  ],
  evidence: Array.from({ length: 9 }, (_, i) => ({ doc_id: `d${i}`, doc_type: i ? 'note' : 'think_session', title: `Evidence ${i + 1}`, snippet: 'A snippet', chunk_id: null, score: 0.5, source: 'focused', evidence_tier: i % 2 ? 'high' : 'low', created_at: null })),
  graph_paths: [{ from_entity: 'Roses', relation_type: 'needs', to_entity: 'Sun', hop_distance: 1, evidence_quote: null, relation_id: 'r1' }],
  historical_claims: [{ claim_id: 'c1', claim_kind: 'belief', statement: 'Roses are hardy', confidence: 'high', verification_state: 'verified', asserted_at: '', superseded_at: null, superseded_by_id: null, reasoning: null }],
  opinion_influence: { principles_applied: ['Plant for the light'], preferences_considered: [] },
  synthesis_notes: 'The yard gets **four** hours of sun.',
  open_questions: ['Which roses tolerate shade?'],
  generated_at: '2026-12-15T09:10:00Z',
};

const INTERVIEW = {
  session_id: '',
  question: '',
  perspective_label: 'Concept: Roses',
  answer: 'Roses would ask for more sun.',
  evidence: [
    { source_type: 'note', source_id: 'n1', quoted_text: 'q'.repeat(250), doc_title: 'Roses need sun', relevance_note: 'States the need' },
    { source_type: 'think_session', source_id: 's1', quoted_text: 'Short quote', doc_title: null, relevance_note: 'Earlier talk' },
  ],
  confidence: 'insufficient_evidence',
  caveats: ['Only two sources'],
  generated_at: '2026-12-15T09:11:00Z',
};

// A stored session map, as the session graph answers it.
const SHOT_MAP = {
  nodes: [
    { entity_id: 'e-roses', canonical_name: 'Roses', entity_type: 'concept' },
    { entity_id: 'e-shade', canonical_name: 'Shade', entity_type: 'concept' },
    { entity_id: 'e-sun', canonical_name: 'Sun hours', entity_type: 'concept' },
    { entity_id: 'e-yard', canonical_name: 'Back yard', entity_type: 'place' },
    { entity_id: 'e-alice', canonical_name: 'Alice', entity_type: 'person' },
    { entity_id: 'e-book', canonical_name: 'The Rose Expert', entity_type: 'work' },
  ],
  edges: [
    { from_entity_id: 'e-roses', to_entity_id: 'e-sun', relation_type: 'depends_on' },
    { from_entity_id: 'e-shade', to_entity_id: 'e-yard', relation_type: 'located_in' },
    { from_entity_id: 'e-alice', to_entity_id: 'e-roses', relation_type: 'influenced' },
    { from_entity_id: 'e-book', to_entity_id: 'e-roses', relation_type: 'associated_with' },
    { from_entity_id: 'e-shade', to_entity_id: 'e-roses', relation_type: 'contradicts' },
  ],
};

/** Answers the figures these checks measured (none). */
export async function sessionReviewChecks(ctx, sessions) {
  void sessions;
  const { check: runCheck, assert, page, open, account, call, API, en, LOCALES, RESULTS, assertClean, sleep, origin, frontLocal } = ctx;
  const R = Object.fromEntries(LOCALES.map((locale) => [locale, reviewCatalogue(process.cwd(), locale)]));
  const rmsg = (locale, key, values = {}) => {
    const text = R[locale][key];
    assert(typeof text === 'string', `no review message ${locale}.${key}`);
    return text.replace(/\{(\w+)\}/g, (_, name) => String(values[name] ?? `{${name}}`));
  };
  const t = (key, values) => rmsg('en', key, values);

  const user = await account();
  const token = user.token;

  /** An ended session with a few messages, made through the API. */
  async function endedSession(topic = 'Roses in the shade') {
    const created = await call(API, 'POST', '/think-sessions', { token, body: { topic, purpose: 'general' } });
    assert(created.status === 201 || created.status === 200, `session answered ${created.status}: ${created.text}`);
    const id = created.json.session_id;
    for (const [role, content] of [
      ['user', 'Can roses grow in my shaded yard?'],
      ['assistant', 'They need about six hours of sun [1]. What light does the yard get?'],
      ['user', 'About four hours in summer.'],
    ]) {
      const made = await call(API, 'POST', `/think-sessions/${id}/messages`, { token, body: { role, content } });
      assert(made.status === 201 || made.status === 200, `message answered ${made.status}: ${made.text}`);
    }
    const ended = await call(API, 'POST', `/think-sessions/${id}/end`, { token, body: {} });
    assert(ended.status === 200, `end answered ${ended.status}: ${ended.text}`);
    return id;
  }

  /** Answers the session detail from the backend, changed by `change` (which sees the answer count). */
  async function routeDetail(id, change) {
    let count = 0;
    await page.route(new RegExp(`/api/v1/think-sessions/${id}(\\?.*)?$`), async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      count += 1;
      const response = await route.fetch({ url: route.request().url().replace(origin, frontLocal) });
      const body = await response.json();
      await route.fulfill({ response, json: change(body, count) });
    });
    return { count: () => count };
  }
  /**
   * When the page asked for the session's detail, by the page's own clock (milliseconds since
   * it loaded): the moments themselves, not when the check got to see each request, which on a
   * busy machine can come late by more than the gaps between them.
   */
  const detailAskedAt = (id) =>
    page.evaluate((pattern) => {
      const detail = new RegExp(pattern);
      return performance.getEntriesByType('resource').filter((entry) => detail.test(new URL(entry.name).pathname + new URL(entry.name).search)).map((entry) => entry.startTime);
    }, `/api/v1/think-sessions/${id}(\\?.*)?$`);
  const withInsights = (body) => ({ ...body, output_summary: 'The yard gets **four** hours of sun.', summary_status: 'done', insight_status: 'done', insight_triplet: TRIPLET });
  const routeBundle = (id, bundle) => page.route(`**/api/v1/think-sessions/${id}/improvement-bundle/latest`, (route) => route.fulfill({ json: bundle }));
  const section = (name) => page.getByTestId(`section-${name}`);
  const openSection = async (name) => {
    const toggle = section(name).locator('button[aria-expanded]').first();
    if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  };
  const unrouteAll = () => page.unrouteAll({ behavior: 'ignoreErrors' });
  // every check starts and ends without the routes of another, whether that one passed or not
  const check = (name, body, options) =>
    runCheck(
      name,
      async () => {
        await unrouteAll();
        try {
          await body();
        } finally {
          await unrouteAll();
        }
      },
      options,
    );

  await check('ended review: polls every 2 s while the summary is generating, stops once it is there, pauses while hidden', async () => {
    const id = await endedSession();
    const detail = await routeDetail(id, (body, n) =>
      n <= 3 ? { ...body, output_summary: null, summary_status: 'generating', insight_status: 'pending', insight_triplet: null } : withInsights(body),
    );
    await open(`/sessions/${id}`, { token });
    await page.getByTestId('ended-review').waitFor();
    await page.getByTestId('review-step').getByText(t('summary_generating')).waitFor();
    await page.getByTestId('review-summary').getByText('four', { exact: false }).waitFor({ timeout: 15_000 });
    // never faster than every 2 s; the middle gap says the pace, as one gap can stretch
    // on a busy machine
    const polls = (await detailAskedAt(id)).slice(0, 4);
    const gaps = polls.slice(1).map((time, i) => time - polls[i]);
    assert(gaps.length === 3 && gaps.every((gap) => gap > 1500), `poll gaps ${gaps.join(', ')} ms`);
    const middle = [...gaps].sort((a, b) => a - b)[1];
    assert(middle < 3500, `poll gaps ${gaps.join(', ')} ms`);
    // the review tools open once the summary arrives
    await eventually(async () => (await section('tools').locator('button[aria-expanded]').first().getAttribute('aria-expanded')) === 'true', 'review tools opened');
    const settled = detail.count();
    await sleep(4500);
    assert(detail.count() === settled, `kept polling: ${detail.count()} after ${settled}`);
    await page.getByTestId('insights-panel').waitFor();

    // a page that is hidden does not poll
    await unrouteAll();
    const hidden = await routeDetail(id, (body) => ({ ...body, output_summary: null, summary_status: 'generating' }));
    await open(`/sessions/${id}`, { token });
    await page.getByTestId('review-step').waitFor();
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await sleep(300);
    const before = hidden.count();
    await sleep(4500);
    assert(hidden.count() === before, `polled while hidden: ${hidden.count()} after ${before}`);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(() => hidden.count() > before, 'polling resumed', 5000);
    await unrouteAll();
    await assertClean();
  });

  const reviewed = await endedSession('Shade garden review');

  await check('ended review: a double click on "Save insights" saves once; a friction point edit is sent on leaving the field', async () => {
    await routeDetail(reviewed, withInsights);
    // the first save is held until both clicks are in
    const saving = await holdRoute(page, `**/api/v1/think-sessions/${reviewed}/save-insights-as-note`, {
      answer: (route) => route.fulfill({ json: { note_id: 'note-1', title: 'Insights' } }),
    });
    const edits = [];
    await page.route(`**/api/v1/think-sessions/${reviewed}/insights/pain-signals/*`, (route) => {
      edits.push({ url: route.request().url(), body: route.request().postDataJSON() });
      return route.fulfill({ json: { success: true } });
    });
    await open(`/sessions/${reviewed}`, { token });
    const save = page.getByTestId('save-insights');
    await save.waitFor();
    await save.dblclick();
    await eventually(() => saving.held() > 0, 'the save is held');
    saving.release();
    await page.getByText(t('insights_saved')).first().waitFor();
    await sleep(500);
    assert(saving.held() === 1, `saves: ${saving.held()}`);
    await saving.stop();

    const friction = page.getByTestId('friction-text');
    await friction.fill('   ');
    await page.getByTestId('review-summary').click();
    assert((await friction.inputValue()) === 'Too little light in the yard', 'a blank edit restores the stored text');
    assert(edits.length === 0, 'a blank edit sends nothing');
    await friction.fill('The yard gets only four hours of light');
    await page.getByTestId('review-summary').click();
    await eventually(() => edits.length === 1, 'friction edit sent');
    assert(edits[0].url.endsWith('/pain-signals/p1') && edits[0].body.text === 'The yard gets only four hours of light', JSON.stringify(edits));

    // "Jump to message" of a message the page does not hold
    await page.getByRole('button', { name: t('jump_to_message') }).click();
    await page.getByText(t('message_not_visible')).first().waitFor();

    // an evidence button opens its dialog, whose open button leads to the note with the way back
    await page.getByTestId('insight-card').first().getByRole('button', { name: t('view_evidence', { type: t('evidence_note') }) }).click();
    const dialog = page.getByRole('dialog', { name: t('evidence_source_title') });
    await dialog.getByText('Six hours of sun a day').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByTestId('insight-card').first().getByRole('button', { name: t('view_evidence', { type: t('evidence_note') }) }).click();
    await dialog.getByRole('button', { name: t('view_evidence', { type: t('evidence_note') }) }).click();
    await page.waitForURL((url) => url.pathname === '/notes/note-sun');
    assert(new URL(page.url()).searchParams.get('returnTo') === `/sessions/${reviewed}`, page.url());

    // "Create principle note" hands a draft to the new note page
    await page.goto(`${origin}/sessions/${reviewed}`);
    await page.getByRole('button', { name: `${t('create_principle_note')}: Plant for the light you have` }).click();
    await page.waitForURL((url) => url.pathname === '/notes/new');
    const query = new URL(page.url()).searchParams;
    assert(query.get('title') === 'Plant for the light you have' && query.get('from_session') === reviewed && query.get('draft_id')?.startsWith(`principle-${reviewed}-`), page.url());
    const draft = await page.evaluate((key) => JSON.parse(sessionStorage.getItem(key) ?? 'null'), `lumeth:note-draft:${query.get('draft_id')}`);
    assert(draft?.body.startsWith('## Principle\n\nPlant for the light you have') && draft.tags.join() === 'principle,session-review', JSON.stringify(draft));

    // a "#msg-" fragment opens the transcript and focuses that message
    const listed = await call(API, 'GET', `/think-sessions/${reviewed}/messages`, { token });
    const target = listed.json.messages[0].message_id;
    await page.goto(`${origin}/sessions/${reviewed}#msg-${target}`);
    await eventually(() => page.evaluate((id) => document.activeElement?.id === `msg-${id}`, target), 'the message of the fragment has the focus');
    assert((await section('transcript').locator('button[aria-expanded]').first().getAttribute('aria-expanded')) === 'true', 'transcript opened');
    await assertClean();
  });

  await check('ended review: words typed into a friction point and not saved yet hold the page: a reload asks and keeps them, and Back with the focus in the box saves them first', async () => {
    const held = await endedSession('Friction held against leaving');
    await routeDetail(held, withInsights);
    const edits = [];
    await page.route(`**/api/v1/think-sessions/${held}/insights/pain-signals/*`, (route) => {
      edits.push(route.request().postDataJSON());
      return route.fulfill({ json: { success: true } });
    });
    // the session is reached in the app, so that Back is the app's own move
    await open('/sessions', { token });
    await page.getByRole('link', { name: 'Friction held against leaving' }).first().click();
    await page.waitForURL((url) => url.pathname === `/sessions/${held}`);
    const friction = page.getByTestId('friction-text');
    await friction.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' all day');
    const typed = 'Too little light in the yard all day';
    assert((await friction.inputValue()) === typed, `typed: ${await friction.inputValue()}`);

    // a reload with the focus in the box asks first; staying keeps the words
    const asked = page.waitForEvent('dialog');
    await page.evaluate(() => setTimeout(() => window.location.reload(), 0));
    const dialog = await asked;
    assert(dialog.type() === 'beforeunload', `a ${dialog.type()} dialog`);
    await dialog.dismiss();
    assert((await friction.inputValue()) === typed && edits.length === 0, `kept, unsent: ${await friction.inputValue()} ${JSON.stringify(edits)}`);
    assert(await friction.evaluate((box) => box === document.activeElement), 'the box keeps the focus');

    // Back with the focus still in the box: the words are saved, then the page leaves
    await page.goBack();
    await page.waitForURL((url) => url.pathname === '/sessions');
    await eventually(() => edits.length === 1, 'the friction point is saved before the move');
    assert(edits[0].text === typed, JSON.stringify(edits));
    assert((await page.getByTestId('unsaved-changes').count()) === 0, 'nothing asks: the words were saved');
    await page.unroute(`**/api/v1/think-sessions/${held}/insights/pain-signals/*`);
    await assertClean();
  });

  await check('ended review: a friction point the service refuses keeps its words with the error; a press on a sidebar link asks, and after "Stay" the same press stores them', async () => {
    const refused = await endedSession('Friction refused');
    await routeDetail(refused, withInsights);
    const edits = [];
    await page.route(`**/api/v1/think-sessions/${refused}/insights/pain-signals/*`, (route) => {
      edits.push(route.request().postDataJSON());
      return route.fulfill({ json: { success: true } });
    });
    try {
      await open(`/sessions/${refused}`, { token });
      const friction = page.getByTestId('friction-text');
      await friction.click();
      await page.keyboard.press('End');
      await page.keyboard.type(' in winter');
      const typed = 'Too little light in the yard in winter';
      await failedSaveBeforeSidebarLink(page, {
        url: `**/api/v1/think-sessions/${refused}/insights/pain-signals/*`,
        method: 'PATCH',
        field: friction,
        words: typed,
        link: page.locator('#desktop-sidebar-nav').getByRole('link', { name: en('nav.library') }),
        stay: en('common.stay'),
        landed: (url) => url.pathname === '/library',
        label: 'friction point',
      });
      assert(edits.length === 1 && edits[0].text === typed, `stored once saves work: ${JSON.stringify(edits)}`);
    } finally {
      await page.unroute(`**/api/v1/think-sessions/${refused}/insights/pain-signals/*`);
    }
    await assertClean();
  });

  await check('review tools: run a review, keep and dismiss a draft, remove a concept, save a suggestion to knowledge', async () => {
    const drafts = [];
    for (const [i, title] of ['Draft to keep', 'Draft to dismiss'].entries()) {
      // tagged as the service tags the principle drafts it saves on its own
      const tags = ['session-auto', 'principle-candidate', `auto-principle-sig:${'ab'.repeat(31)}${i}${i}`];
      const made = await call(API, 'POST', '/insights', { token, body: { title, body: 'Body', status: 'draft', origin: 'session', source_session_ids: [reviewed], tags } });
      assert(made.status === 201 || made.status === 200, `insight answered ${made.status}: ${made.text}`);
      drafts.push(made.json.doc_id);
    }
    const off = await call(API, 'PUT', '/analytics/preferences', { token, body: { auto_promote_session_artifacts: false } });
    assert(off.status === 200, `preferences answered ${off.status}: ${off.text}`);
    await routeDetail(reviewed, withInsights);
    let bundle = null;
    await page.route(`**/api/v1/think-sessions/${reviewed}/improvement-bundle/latest`, (route) =>
      bundle ? route.fulfill({ json: bundle }) : route.fulfill({ status: 404, json: { error: { code: 'NOT_FOUND', message: 'Improvement bundle not found' } } }),
    );
    // the review is held until its running state has been seen
    const review = await holdRoute(page, `**/api/v1/think-sessions/${reviewed}/improvement-bundle`, {
      answer: (route) => {
        bundle = bundleFor(reviewed);
        return route.fulfill({ json: bundle });
      },
    });
    const hides = [];
    page.on('request', (request) => {
      if (request.url().includes('/graph/nodes/') && request.method() === 'POST') hides.push(request.url());
    });
    await open(`/sessions/${reviewed}`, { token });
    await openSection('tools');
    await page.getByTestId('review-no-bundle').getByText(t('generate_review')).waitFor();
    await page.getByTestId('generate-review').click();
    await eventually(() => review.held() === 1, 'the review is held');
    await page.getByTestId('generate-review').getByText(t('generating_review')).waitFor();
    await review.stop();
    await page.getByText(t('review_ready')).first().waitFor();
    await page.getByTestId('review-bundle').waitFor();
    await page.getByText(t('stage_reasoning')).waitFor();
    await page.getByText('Step 2: sun hours roses').waitFor();

    // drafts of this session: keep one, dismiss the other
    const rows = page.getByTestId('review-draft');
    await rows.filter({ hasText: 'Draft to keep' }).getByRole('button', { name: t('keep') }).click();
    await page.getByText(t('draft_kept')).first().waitFor();
    await rows.filter({ hasText: 'Draft to dismiss' }).getByRole('button', { name: t('dismiss') }).click();
    await page.getByText(t('draft_dismissed')).first().waitFor();
    await eventually(async () => (await rows.count()) === 0, 'draft rows gone');
    const kept = await call(API, 'GET', `/insights/${drafts[0]}`, { token });
    assert(kept.json.status === 'active', `kept draft status ${kept.json.status}`);
    const dropped = await call(API, 'GET', `/insights/${drafts[1]}`, { token });
    assert(dropped.json.status !== 'draft', `dismissed draft status ${dropped.json.status}`);

    // remove a concept: gone at once, the hide request sent
    const nodes = page.getByTestId('review-graph-node');
    assert((await nodes.count()) === 2, 'two concepts');
    await nodes.filter({ hasText: 'Shade' }).getByRole('button', { name: `${t('remove')}: Shade` }).click();
    await eventually(async () => (await nodes.count()) === 1, 'concept row removed');
    await page.getByText(t('removed')).first().waitFor();
    assert(hides.length === 1 && hides[0].endsWith('/graph/nodes/ent-shade/hide'), JSON.stringify(hides));
    await page.getByText(`${t('count_concepts')}: 2`, { exact: false }).waitFor();

    // automatic promotion off: the candidate is offered and filed through the real route
    const suggestion = page.getByTestId('review-suggestion');
    await suggestion.getByText('Light first').waitFor();
    const filed = page.waitForResponse((response) => response.url().endsWith('/improvement-bundle/file-back'));
    await suggestion.getByRole('button', { name: t('save_to_knowledge') }).click();
    const answer = await filed;
    assert(answer.status() === 201, `file-back answered ${answer.status()}`);
    const sent = answer.request().postDataJSON();
    assert(sent.session_id === reviewed && Array.isArray(sent.tags) && sent.kind === 'session_synthesis' && sent.suggestion_type === 'insight', JSON.stringify(sent));
    await page.getByText(t('saved_to_knowledge')).first().waitFor();
    await call(API, 'PUT', '/analytics/preferences', { token, body: { auto_promote_session_artifacts: true } });
    await unrouteAll();
    await assertClean();
  });

  await check('follow-up analysis: chips fill the reasoning query; reasoning and interview results', async () => {
    await routeDetail(reviewed, withInsights);
    await routeBundle(reviewed, bundleFor(reviewed));
    let reasonBody = null;
    await page.route(`**/api/v1/sessions/${reviewed}/reason`, async (route) => {
      reasonBody = route.request().postDataJSON();
      await sleep(300);
      await route.fulfill({ json: { ...REASON, session_id: reviewed, query: reasonBody.query } });
    });
    let interviewBody = null;
    await page.route(`**/api/v1/sessions/${reviewed}/interview`, async (route) => {
      interviewBody = route.request().postDataJSON();
      await route.fulfill({ json: { ...INTERVIEW, session_id: reviewed, question: interviewBody.question } });
    });
    await open(`/sessions/${reviewed}`, { token });
    await openSection('follow-up');
    const chips = page.getByTestId('follow-up-chip');
    await chips.first().waitFor();
    // repeated questions make one chip: question, gap, tension, next step
    assert((await chips.count()) === 4, `chips: ${await chips.count()}`);
    await chips.first().getByRole('button', { name: 'How many hours of sun does the yard get?', exact: true }).click();
    const form = page.getByTestId('reason-form');
    // the chip fills the query on the next render
    await eventually(async () => (await form.locator('textarea').inputValue()) === 'How many hours of sun does the yard get?', 'chip filled the query', 5000);
    await form.getByRole('button', { name: t('analyze_further') }).click();
    const result = page.getByTestId('reason-result');
    await result.waitFor();
    assert(reasonBody.query === 'How many hours of sun does the yard get?' && reasonBody.max_steps === 3 && reasonBody.include_opinion === true, JSON.stringify(reasonBody));
    await result.getByText('four', { exact: false }).waitFor();
    await result.getByRole('button', { name: new RegExp(t('tools_evidence')) }).click();
    assert((await result.getByTestId('reason-evidence').count()) === 6, 'six evidence items');
    await result.getByRole('button', { name: new RegExp(t('reasoning_steps')) }).click();
    await result.getByText(t('signal_weak_graph_connectivity')).waitFor();
    await result.getByText(t('opinion_applied')).waitFor();

    // interview by concept name: blank names keep the button disabled
    const interview = page.getByTestId('interview-form');
    await interview.getByRole('radio', { name: t('anchor_opinion') }).focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert((await interview.getByRole('radio', { name: t('anchor_concept_name') }).getAttribute('aria-checked')) === 'true', 'arrow keys move the choice');
    await interview.getByRole('textbox', { name: t('interview_question') }).fill('What would roses say?');
    const ask = interview.getByRole('button', { name: t('explore_perspectives') });
    assert(await ask.isDisabled(), 'blank concept name keeps the button disabled');
    await interview.getByRole('textbox', { name: t('concept_name') }).fill(' Roses ');
    await ask.click();
    const answer = page.getByTestId('interview-result');
    await answer.waitFor();
    assert(interviewBody.perspective.type === 'entity_by_name' && interviewBody.perspective.data.name === 'Roses', JSON.stringify(interviewBody));
    await answer.getByText(t('confidence_unknown')).waitFor();
    await answer.getByText(`${'q'.repeat(200)}...`).waitFor();
    await answer.getByRole('button', { name: t('show_more') }).click();
    await answer.getByText('q'.repeat(250)).waitFor();
    await unrouteAll();
    await assertClean();
  });

  await check('ended review: the evidence section resolves a conflict with "supersede" after its confirmation', async () => {
    const context = JSON.parse(readFileSync(join(process.cwd(), 'src/i18n/messages/sessions/context/en.json'), 'utf8')).session_context;
    await routeDetail(reviewed, withInsights);
    const ref = (id, text) => ({ source_type: 'note', source_id: id, chunk_id: null, doc_version_id: null, snippet_text: text });
    const conflictCard = {
      card_id: 'card-conflict-1',
      result_type: 'conflict',
      doc_id: 'conflict-1',
      doc_type: 'conflict',
      title: 'Roses and shade',
      snippet: 'Earlier you said roses like shade',
      score: null,
      source: 'conflict',
      is_pinned: false,
      why: null,
      conflict_payload: { conflict_type: 'session_vs_past', evidence_a: ref('n1', 'Roses like shade'), evidence_b: ref('n2', 'Roses need sun'), status: 'pending', coaching: null },
    };
    let resolved = false;
    await page.route(`**/api/v1/think-sessions/${reviewed}/cards`, (route) =>
      route.fulfill({ json: { cards: resolved ? [] : [conflictCard], query_id: 'q1' } }),
    );
    let action = null;
    await page.route(`**/api/v1/think-sessions/${reviewed}/conflicts/*/action`, (route) => {
      action = { url: route.request().url(), body: route.request().postDataJSON() };
      resolved = true;
      return route.fulfill({ json: { success: true } });
    });
    await open(`/sessions/${reviewed}`, { token });
    const card = section('evidence').getByTestId('conflict-card');
    await card.waitFor();
    await card.getByRole('button', { name: context.resolve_name.replace('{title}', conflictCard.title) }).click();
    await card.getByRole('radio', { name: new RegExp(context.choice_supersede) }).click();
    await card.getByText(context.confirm_alert).waitFor();
    await card.getByRole('textbox').fill('The yard changed');
    await card.getByRole('button', { name: context.confirm, exact: true }).click();
    await eventually(() => action, 'resolution sent');
    assert(action.url.endsWith(`/think-sessions/${reviewed}/conflicts/conflict-1/action`), action.url);
    assert(action.body.action === 'resolve' && action.body.resolution?.choice === 'supersede' && action.body.resolution?.note === 'The yard changed', JSON.stringify(action.body));
    await eventually(async () => (await section('evidence').getByTestId('conflict-card').count()) === 0, 'the resolved conflict leaves the panel');
    await unrouteAll();
    await assertClean();
  });

  await check('ended review: the session map section says what it shows, and that a session without a map has none', async () => {
    const id = await endedSession('A short talk');
    await routeDetail(id, withInsights);
    await open(`/sessions/${id}`, { token });
    const map = section('map');
    await map.getByText(t('session_map_hint')).waitFor();
    await map.getByTestId('map-status').getByText(ctx.en('sessions.map_empty_title'), { exact: true }).waitFor({ timeout: 15_000 });
    const header = await map.locator('button[aria-expanded]').first().innerText();
    assert(header.includes(t('session_map')) && !/\d/.test(header), `no count without themes: ${header}`);
    assert((await map.locator('canvas, [data-testid="session-map-canvas"]').count()) === 0, 'no drawing without themes');
    // the invitation of a live conversation has no place once it has ended
    assert((await map.getByText(ctx.en('sessions.map_empty_body')).count()) === 0, 'no "as ideas come up" in a review');
    await unrouteAll();
    await assertClean();
  });

  await check('desktop export: enabled with one local vault, disabled with two', async () => {
    await routeDetail(reviewed, withInsights);
    const connection = (n) => ({ connection_id: `c${n}`, vault_id: 'v', vault_path: `/tmp/v${n}`, vault_name: `Vault ${n}`, vault_flavor: 'plain', last_scan_at: null, note_count: 0, status: 'idle', error_message: null, created_at: '2026-12-15T09:00:00Z' });
    let connections = [connection(1)];
    await page.route('**/api/v1/local-vault/connections', (route) => route.fulfill({ json: connections }));
    let exported = null;
    await page.route('**/api/v1/local-vault/connections/*/export/session/*', (route) => {
      exported = route.request().url();
      return route.fulfill({ json: { relative_path: 'Lumeth/Sessions/roses.md', vault_path: '/tmp/v1' } });
    });
    await page.goto(`${origin}/__e2e/blank`);
    await page.evaluate((tk) => {
      localStorage.clear();
      localStorage.setItem('lumeth-locale', 'en');
      localStorage.setItem('e2e-desktop-token', tk);
      localStorage.setItem('lumeth-token', tk);
    }, token);
    await page.goto(`${origin}/sessions/${reviewed}`);
    await openSection('export');
    const button = page.getByTestId('vault-export-button');
    await button.waitFor();
    await eventually(async () => !(await button.isDisabled()), 'export enabled with one vault');
    await button.click();
    await page.getByText(t('exported_to', { path: 'Lumeth/Sessions/roses.md' })).first().waitFor();
    assert(exported?.endsWith(`/connections/c1/export/session/${reviewed}`), exported);
    connections = [connection(1), connection(2)];
    await page.reload();
    await openSection('export');
    await page.getByText(t('export_many')).waitFor();
    assert(await page.getByTestId('vault-export-button').isDisabled(), 'disabled with two vaults');
    await page.evaluate(() => localStorage.removeItem('e2e-desktop-token'));
    await unrouteAll();
  });

  for (const locale of LOCALES) {
    await check(`ended review screenshots in ${locale}: review sheet, insights, review tools, follow-up analysis`, async () => {
      const take = screenshotter(page, RESULTS, locale);
      await ctx.preferLocale(locale);
      await routeDetail(reviewed, withInsights);
      await routeBundle(reviewed, bundleFor(reviewed));
      await page.route(`**/api/v1/sessions/${reviewed}/reason`, (route) => route.fulfill({ json: { ...REASON, session_id: reviewed, query: 'Sun?' } }));
      await page.route(`**/api/v1/think-sessions/${reviewed}/graph`, (route) => route.fulfill({ json: SHOT_MAP }));
      await open(`/sessions/${reviewed}`, { token, locale });
      await page.getByTestId('insights-panel').waitFor();
      await openSection('tools');
      await page.getByTestId('review-bundle').waitFor();
      await openSection('follow-up');
      await page.getByTestId('follow-up-chip').first().waitFor();
      await eventually(async () => (await section('map').getByTestId('session-map-canvas').getAttribute('data-ready')) === 'true', 'the map is drawn');
      await eventually(async () => (await section('map').getByTestId('session-map').getAttribute('data-node-points')) !== null, 'the map settled', 20_000);
      await page.getByRole('button', { name: rmsg(locale, 'analyze_further') }).count();
      await page.mouse.move(0, 0);
      await sleep(250);
      await take('session-review');
      await page.unroute('**/api/v1/auth/me');
      await unrouteAll();
      await assertClean();
    });
  }
  return [];
}
