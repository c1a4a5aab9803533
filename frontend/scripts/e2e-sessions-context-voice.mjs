// Browser tests of a session's context cards and of its voice conversation,
// against the real backend. The realtime service's call endpoint is answered
// by route interception: a second page of the browser takes the offer, answers
// it with its own peer connection and plays the service's data-channel events.
// Run by e2e.mjs, which hands over its helpers.
import { eventually, holdRoute, screenshotter } from './e2e-support.mjs';

const REALTIME_CALL = 'https://api.openai.com/v1/realtime**';

export async function sessionsContextVoiceChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, msg, LOCALES, RESULTS, sleep, preferLocale } = ctx;
  const context = page.context();
  const user = await account({ openai: true });
  const token = user.token;

  const note = async (title, body) => {
    const made = await call(API, 'POST', '/notes', { token, body: { title, body } });
    assert(made.status === 201 || made.status === 200, `note ${title}: ${made.status} ${made.text}`);
    return made.json.note_id;
  };
  const ids = {
    strategy: await note('Pricing strategy', 'We should raise prices for the pro plan because churn is low and pricing power is strong.'),
    experiments: await note('Pricing experiments', 'Two pricing experiments on the pro plan showed that churn stayed low after the raise.'),
  };
  /** A session whose first message makes the two notes its cards. */
  const session = async (topic = 'Pricing') => {
    const made = await call(API, 'POST', '/think-sessions', {
      token,
      body: { topic, purpose: 'decision', session_mode: 'coaching', language_code: 'en' },
    });
    assert(made.status === 200 || made.status === 201, `session: ${made.status} ${made.text}`);
    const id = made.json.session_id;
    const said = await call(API, 'POST', `/think-sessions/${id}/messages`, { token, body: { role: 'user', content: 'Should we raise prices for the pro plan?' } });
    assert(said.status === 200 || said.status === 201, `message: ${said.status} ${said.text}`);
    // the notes are searchable once indexed
    await eventually(async () => (await cardsOf(id)).filter((c) => c.doc_id === ids.strategy || c.doc_id === ids.experiments).length === 2, 'both notes are cards', 20_000);
    return id;
  };
  const cardsOf = async (id) =>
    (await call(API, 'POST', `/think-sessions/${id}/cards`, { token, body: { pinned_doc_ids: [], excluded_doc_ids: [] } })).json.cards;

  const panel = () => page.getByTestId('context-panel');
  const card = (title) => panel().getByTestId('context-card').filter({ has: page.getByRole('button', { name: title, exact: true }) });
  const openSession = async (id, options = {}) => {
    await open(`/sessions/${id}`, { token, ...options });
    await panel().waitFor();
  };

  await check('session context: add (pin), unpin, exclude and undo, with the events and the excluded documents sent', async () => {
    const id = await session();
    const events = [];
    const cardBodies = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/v1/analytics/events')) events.push(JSON.parse(request.postData() ?? '{}'));
      if (request.method() === 'POST' && request.url().endsWith(`/think-sessions/${id}/cards`)) cardBodies.push(JSON.parse(request.postData() ?? '{}'));
    });
    await openSession(id);
    await card('Pricing strategy').waitFor();
    await card('Pricing experiments').waitFor();
    // the session itself is never among the cards
    assert((await panel().getByTestId('context-card').count()) === 2, 'two cards listed');

    await page.getByRole('button', { name: en('session_context.add_name', { title: 'Pricing strategy' }) }).click();
    await eventually(async () => (await card('Pricing strategy').getAttribute('data-pinned')) === 'true', 'the card shows as pinned');
    await card('Pricing strategy').getByText(en('session_context.badge_pinned'), { exact: true }).waitFor();
    await eventually(async () => (await cardsOf(id)).some((c) => c.doc_id === ids.strategy && c.is_pinned), 'the service keeps the pin');
    // a pinned card sorts first
    const first = await panel().getByTestId('context-card').first().getAttribute('data-doc-id');
    assert(first === ids.strategy, `the pinned card is listed first, not ${first}`);

    await page.getByRole('button', { name: en('session_context.unpin_name', { title: 'Pricing strategy' }) }).click();
    await eventually(async () => (await card('Pricing strategy').getAttribute('data-pinned')) === 'false', 'the card shows as unpinned');
    await eventually(async () => !(await cardsOf(id)).some((c) => c.doc_id === ids.strategy && c.is_pinned), 'the service drops the pin');

    // excluding two cards leaves the undo bar for the second only
    await page.getByRole('button', { name: en('session_context.exclude_name', { title: 'Pricing strategy' }) }).click();
    await card('Pricing strategy').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: en('session_context.exclude_name', { title: 'Pricing experiments' }) }).click();
    await card('Pricing experiments').waitFor({ state: 'detached' });
    const bar = page.getByTestId('card-undo');
    await bar.getByText(en('session_context.excluded')).waitFor();
    await eventually(
      () => cardBodies.some((body) => [ids.strategy, ids.experiments].every((doc) => body.excluded_doc_ids?.includes(doc))),
      'the cards are asked for without both excluded documents',
    );
    await bar.getByRole('button', { name: en('session_context.undo') }).click();
    await card('Pricing experiments').waitFor();
    assert((await card('Pricing strategy').count()) === 0, 'undo brings back the second card only');
    assert((await bar.innerText()).trim() === '', 'the undo bar closes');

    await eventually(
      () =>
        ['card_added_to_context', 'card_unpinned', 'card_excluded'].every((type) =>
          events.some((event) => event.event_type === type && event.metadata?.session_id === id),
        ),
      'the card events are recorded',
    );
    const excluded = events.find((event) => event.event_type === 'card_excluded');
    assert(excluded.metadata.language === 'en' && excluded.metadata.scope === 'workspace', `excluded event metadata ${JSON.stringify(excluded.metadata)}`);
    page.removeAllListeners('request');
  });

  await check('session context: a note opened into a session is pinned, and the page drops ?context= without asking though the composer holds words; leaving while a pin runs throws nothing', async () => {
    const { assertClean } = ctx;
    /** Holds the pins of session `id` back until the answer's release. */
    const holdPins = async (id) => (await holdRoute(page, `**/api/v1/think-sessions/${id}/cards/*/pin`)).release;
    const id = await session('Opened with a note');
    const question = page.getByTestId('unsaved-changes');
    let release = await holdPins(id);
    await open(`/sessions/${id}?context=${ids.strategy}`, { token });
    const composer = page.getByTestId('composer');
    await composer.pressSequentially('Half a thought');
    const pinned = page.waitForResponse((response) => response.url().includes(`/think-sessions/${id}/cards/`) && response.url().endsWith('/pin'));
    release();
    await pinned;
    await page.waitForURL((url) => url.pathname === `/sessions/${id}` && !url.searchParams.has('context'));
    await eventually(async () => (await card('Pricing strategy').getAttribute('data-pinned')) === 'true', 'the note opened with the session is pinned');
    assert((await question.count()) === 0, 'the page changing its own address asks nothing');
    assert((await composer.inputValue()) === 'Half a thought', 'the composer keeps its words');
    // the words are still unsaved: leaving asks
    await page.getByTestId('sidebar').getByRole('link', { name: en('nav.library') }).click();
    await question.waitFor();
    await question.getByRole('button', { name: en('common.stay') }).click();
    assert(new URL(page.url()).pathname === `/sessions/${id}`, `still on the session, not ${page.url()}`);
    await page.unroute(`**/api/v1/think-sessions/${id}/cards/*/pin`);

    // the page left while its pin runs: the pin's late answer finds no page, and throws nothing
    const other = await session('Left while pinning');
    release = await holdPins(other);
    await open(`/sessions/${other}?context=${ids.experiments}`, { token });
    await composer.waitFor();
    await page.getByTestId('sidebar').getByRole('link', { name: en('nav.library') }).click();
    await page.waitForURL((url) => url.pathname === '/library');
    const late = page.waitForResponse((response) => response.url().includes(`/think-sessions/${other}/cards/`) && response.url().endsWith('/pin'));
    release();
    await late;
    // what the answer sets off runs within the next task or two
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    await page.unroute(`**/api/v1/think-sessions/${other}/cards/*/pin`);
    await assertClean();
  });

  await check('session context: "Why this card" explains a card; "Save insight" saves the edited statement with the manual origin', async () => {
    const id = await session('Pricing insight');
    await openSession(id);
    await card('Pricing strategy').waitFor();
    await card('Pricing strategy').getByRole('button', { name: en('session_context.why') }).click();
    const why = page.getByTestId('card-why');
    await why.getByText(`${en('session_context.why_type')} ${en('session_context.type_note')}`, { exact: true }).waitFor();
    const explained = await why.innerText();
    assert(explained.includes(en('session_context.why_source')) && explained.includes(`${en('session_context.why_matched')} `) && explained.includes('prices'), `why: ${explained}`);

    const saved = page.waitForRequest((request) => request.method() === 'POST' && request.url().endsWith('/api/v1/insights'));
    await page.getByRole('button', { name: en('session_context.save_insight_name', { title: 'Pricing strategy' }) }).click();
    const dialog = page.getByTestId('save-insight-dialog');
    await dialog.getByRole('heading', { name: en('session_context.dialog_title') }).waitFor();
    await dialog.getByLabel(en('session_context.field_statement')).fill('Raise the pro plan price while churn stays low.');
    await dialog.getByRole('button', { name: en('session_context.save_insight'), exact: true }).click();
    const body = JSON.parse((await saved).postData() ?? '{}');
    assert(body.origin === 'manual', `origin ${body.origin}`);
    assert(body.status === 'active' && body.title === 'Pricing strategy', `insight body ${JSON.stringify(body)}`);
    assert(JSON.stringify(body.source_doc_ids) === JSON.stringify([ids.strategy]), `source documents ${JSON.stringify(body.source_doc_ids)}`);
    assert(body.evidence_snippets?.length === 1, 'the loaded snippet goes as evidence');
    await dialog.waitFor({ state: 'detached' });
    const list = await call(API, 'GET', '/insights?search=churn%20stays%20low', { token });
    assert(list.json?.insights?.some((insight) => insight.body === 'Raise the pro plan price while churn stays low.'), `the insight is stored: ${list.text.slice(0, 300)}`);
  });

  await check('session context: the "Save insight" dialog asks before a click on its backdrop or Escape drops edited words ("Stay" keeps them, "Leave" gives them up; English and Japanese); after "Save insight" by Enter, Enter and Enter again store no second insight: the card says it is saved and opens its insight', async () => {
    const id = await session('Pricing saved once');
    await openSession(id);
    const dialog = page.getByTestId('save-insight-dialog');
    const question = page.getByTestId('unsaved-changes');
    const statement = dialog.getByLabel(en('session_context.field_statement'));
    const title = dialog.getByLabel(en('session_context.field_title'));
    const saveFrom = page.getByRole('button', { name: en('session_context.save_insight_name', { title: 'Pricing experiments' }) });
    const openDialog = async () => {
      await saveFrom.click();
      await statement.waitFor();
    };
    // a press on the backdrop, outside the dialog: the window's top left corner
    const backdrop = () => page.mouse.click(6, 6);
    const cdp = await page.context().newCDPSession(page);
    const compose = async (steps, committed) => {
      for (const text of steps) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      await cdp.send('Input.insertText', { text: committed });
    };
    const insightsFrom = async () =>
      ((await call(API, 'GET', '/insights?limit=100', { token })).json?.insights ?? []).filter((insight) => insight.title?.startsWith('Pricing experiments'));
    try {
      // the words as the card gave them: the backdrop closes the dialog at once
      await openDialog();
      const snippet = await statement.inputValue();
      await backdrop();
      await dialog.waitFor({ state: 'detached' });
      assert((await question.count()) === 0, 'nothing edited: nothing asks');

      for (const [close, type, typed] of [
        [backdrop, () => page.keyboard.type(' and the team agrees'), ' and the team agrees'],
        [() => page.keyboard.press('Escape'), () => compose(['か', 'かく', 'かくにん'], '確認'), '確認'],
      ]) {
        await openDialog();
        await statement.press('Control+End');
        await type();
        await close();
        await question.waitFor();
        await question.getByRole('button', { name: en('common.stay') }).click();
        await question.waitFor({ state: 'detached' });
        assert((await statement.inputValue()) === snippet + typed, `"Stay" keeps the words: ${await statement.inputValue()}`);
        await eventually(() => statement.evaluate((element) => element === document.activeElement), 'after "Stay" the focus is in the field with the words');
        await close();
        await question.getByRole('button', { name: en('common.leave') }).click();
        await dialog.waitFor({ state: 'detached' });
      }
      assert((await insightsFrom()).length === 0, 'nothing was stored');

      // saved by Enter in the title, then Enter and Enter again
      await openDialog();
      assert((await statement.inputValue()) === snippet, 'the words given up are gone');
      await title.press('End');
      await compose(['け', 'けっ', 'けってい'], '決定');
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      const saved = card('Pricing experiments').getByTestId('card-insight-saved');
      await saved.waitFor();
      await eventually(() => saved.evaluate((element) => element === document.activeElement), 'the focus rests on the card\'s "Saved as insight"');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      assert((await dialog.count()) === 0, 'Enter opens no dialog again');
      await eventually(async () => (await insightsFrom()).length === 1, 'one insight is stored');
      const [stored] = await insightsFrom();
      assert(stored.title === 'Pricing experiments決定', `stored title ${stored.title}`);
      assert((await saveFrom.count()) === 0, 'the card no longer offers to save it');
      await page.getByRole('link', { name: en('session_context.open_insight_name', { title: 'Pricing experiments' }) }).click();
      await page.waitForURL((url) => url.pathname === `/insights/${stored.doc_id}`);
      await page.goBack();
      await card('Pricing experiments').getByTestId('card-insight-saved').waitFor();
      assert((await saveFrom.count()) === 0, 'back on the session, the card still says it is saved');
      assert((await insightsFrom()).length === 1, 'still one insight');
      await ctx.assertClean();
    } finally {
      await cdp.detach().catch(() => undefined);
    }
  });

  await check('session context: up to 1024 px the panel, topics and map sit in the References tray', async () => {
    const id = await session('Pricing narrow');
    await page.setViewportSize({ width: 900, height: 800 });
    try {
      await open(`/sessions/${id}`, { token });
      const toggle = page.getByRole('button', { name: new RegExp(`^${en('session_context.references')} \\(\\d+\\)$`) });
      await toggle.waitFor();
      assert((await toggle.getAttribute('aria-expanded')) === 'false', 'the tray starts closed');
      assert(!(await panel().isVisible()), 'the panel is hidden while the tray is closed');
      await toggle.click();
      await panel().locator(`[data-doc-id="${ids.strategy}"]`).waitFor();
      assert((await toggle.getAttribute('title')) === `${en('session_context.hide')} ${en('session_context.references')}`, 'the tooltip offers to hide');
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByTestId('session-side-column').waitFor();
      assert((await page.getByTestId('session-references-tray').count()) === 0, 'wide windows show the side column');
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  // ---------------------------------------------------------------- voice

  /** Answers the call endpoint from a second page and hands back its controls. */
  async function realtimePeer() {
    const peer = await context.newPage();
    await peer.goto(`${ctx.origin}/__e2e/blank`);
    await peer.evaluate(() => {
      window.__received = [];
    });
    const offers = [];
    await page.route(REALTIME_CALL, async (route) => {
      const request = route.request();
      const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'authorization, content-type', 'Access-Control-Allow-Methods': 'POST' };
      if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      offers.push({ url: request.url(), headers: request.headers() });
      const answer = await peer.evaluate(async (offer) => {
        const pc = new RTCPeerConnection();
        window.__pc = pc;
        pc.ondatachannel = (event) => {
          window.__dc = event.channel;
          event.channel.onmessage = (message) => window.__received.push(JSON.parse(message.data));
        };
        // an answer of audio: a quiet tone, as the service sends its voice
        const audio = new AudioContext();
        const tone = audio.createOscillator();
        const out = audio.createMediaStreamDestination();
        tone.connect(out);
        tone.start();
        await pc.setRemoteDescription({ type: 'offer', sdp: offer });
        for (const track of out.stream.getTracks()) pc.addTrack(track, out.stream);
        await pc.setLocalDescription(await pc.createAnswer());
        await new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') return resolve();
          pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
          setTimeout(resolve, 3000);
        });
        return pc.localDescription.sdp;
      }, request.postData() ?? '');
      await route.fulfill({ status: 201, headers: { ...cors, 'Content-Type': 'application/sdp' }, body: answer });
    });
    return {
      offers,
      emit: (event) => peer.evaluate((data) => window.__dc.send(typeof data === 'string' ? data : JSON.stringify(data)), event),
      received: () => peer.evaluate(() => window.__received),
      open: () => peer.evaluate(() => window.__dc?.readyState === 'open'),
      close: async () => {
        await page.unroute(REALTIME_CALL);
        await peer.close();
      },
    };
  }

  await check('session voice: a call through the page, a transcript becomes a message and an extraction, an interrupt truncates what was heard', async () => {
    const id = await session('Pricing voice');
    const peer = await realtimePeer();
    const stored = [];
    const extractions = [];
    const secrets = [];
    page.on('request', (request) => {
      const url = request.url();
      if (request.method() !== 'POST') return;
      if (url.endsWith(`/think-sessions/${id}/messages`)) stored.push(JSON.parse(request.postData() ?? '{}'));
      if (url.endsWith(`/think-sessions/${id}/extract-graph`)) extractions.push(JSON.parse(request.postData() ?? '{}'));
      if (url.endsWith('/api/v1/realtime/session')) secrets.push(JSON.parse(request.postData() ?? '{}'));
    });
    try {
      await openSession(id);
      await page.getByTestId('voice-toggle').click();
      const status = page.getByTestId('voice-status');
      await status.getByText(en('session_voice.status_listening')).waitFor({ timeout: 20_000 });
      await eventually(() => peer.open(), 'the data channel opens');
      assert(JSON.stringify(secrets) === JSON.stringify([{ voice: 'shimmer' }]), `client secret requests ${JSON.stringify(secrets)}`);
      assert(peer.offers.length === 1 && peer.offers[0].url.endsWith('/v1/realtime?model=gpt-realtime-1.5'), `offers ${JSON.stringify(peer.offers)}`);
      assert(peer.offers[0].headers.authorization === 'Bearer ek_fake_shimmer', `authorization ${peer.offers[0].headers.authorization}`);
      assert(peer.offers[0].headers['content-type'] === 'application/sdp', 'the offer is SDP');
      await eventually(async () => (await peer.received()).some((event) => event.type === 'session.update'), 'the configuration arrives');
      const update = (await peer.received()).find((event) => event.type === 'session.update');
      assert(update.session.input_audio_transcription.language === 'en', `language ${update.session.input_audio_transcription.language}`);
      assert(update.session.instructions.includes('The session topic is: Pricing voice.'), 'the instructions name the topic');
      assert(update.session.turn_detection.interrupt_response === false, 'no interrupt by speech without headphones');

      // the user's words become a message and feed the map
      await peer.emit({ type: 'input_audio_buffer.speech_started' });
      await page.getByTestId('voice-log').getByText('...').waitFor();
      await peer.emit({ type: 'conversation.item.input_audio_transcription.completed', transcript: '  Should we lower prices instead?  ' });
      await page.getByTestId('session-active').getByText('Should we lower prices instead?', { exact: true }).waitFor();
      await eventually(() => stored.some((body) => body.role === 'user' && body.content === 'Should we lower prices instead?'), 'the utterance is stored');
      await eventually(
        () => extractions.some((body) => body.role === 'user' && body.message === 'Should we lower prices instead?' && body.message_already_persisted === true),
        'the extraction runs for the utterance',
      );

      // the model answers; markup in a transcript is shown as text; unreadable messages change nothing
      await peer.emit({ type: 'response.created', response: { id: 'resp_1' } });
      await peer.emit({ type: 'response.output_item.added', item: { id: 'item_1', role: 'assistant' } });
      await peer.emit({ type: 'output_audio_buffer.started' });
      await peer.emit('not json at all');
      await peer.emit({ type: 'response.output_audio_transcript.delta', response_id: 'resp_1', delta: 'What <b>changed</b>' });
      await page.getByTestId('voice-log').getByText('What <b>changed</b>', { exact: true }).waitFor();
      await status.getByText(en('session_voice.status_speaking')).waitFor();
      const interrupt = page.getByTestId('voice-interrupt');
      await interrupt.waitFor();
      await sleep(1200);
      await interrupt.click();
      await eventually(async () => (await peer.received()).some((event) => event.type === 'conversation.item.truncate'), 'the truncation arrives');
      const received = await peer.received();
      const types = received.map((event) => event.type);
      const cancelAt = types.indexOf('response.cancel');
      assert(cancelAt > 0 && types[cancelAt + 1] === 'output_audio_buffer.clear' && types[cancelAt + 2] === 'conversation.item.truncate', `events ${types.join(', ')}`);
      const truncate = received[cancelAt + 2];
      assert(truncate.item_id === 'item_1' && truncate.content_index === 0, `truncate ${JSON.stringify(truncate)}`);
      assert(truncate.audio_end_ms >= 1000 && truncate.audio_end_ms < 10_000, `audio_end_ms ${truncate.audio_end_ms}`);
      await interrupt.waitFor({ state: 'detached' });

      // a finished answer of the model is stored too
      await peer.emit({ type: 'response.created', response: { id: 'resp_2' } });
      await peer.emit({ type: 'response.output_audio_transcript.done', response_id: 'resp_2', transcript: 'What would change for your current customers?' });
      await peer.emit({ type: 'response.done', response: { id: 'resp_2' } });
      await page.getByTestId('session-active').getByText('What would change for your current customers?').waitFor();
      await eventually(() => stored.some((body) => body.role === 'assistant'), 'the answer is stored');
      const messages = (await call(API, 'GET', `/think-sessions/${id}/messages?limit=20&offset=0`, { token })).json.messages.map((m) => `${m.role}:${m.content}`);
      assert(messages.includes('user:Should we lower prices instead?') && messages.includes('assistant:What would change for your current customers?'), `stored ${messages.join(' | ')}`);

      await page.getByTestId('voice-mic').click();
      await status.getByText(en('session_voice.status_ready')).waitFor();
      // the policy admits the call to the realtime service, and nothing went wrong in the page
      await ctx.assertClean();
    } finally {
      page.removeAllListeners('request');
      await peer.close();
    }
  }, { needsFake: true });

  // ---------------------------------------------------------------- screenshots

  const noWebRtc = () => {
    // the desktop's web view has no WebRTC
    delete window.RTCPeerConnection;
    delete window.webkitRTCPeerConnection;
  };

  /** A second page of the app as the desktop's web view runs it: without WebRTC. */
  async function pageWithoutWebRtc(path, locale, onRequest) {
    const other = await context.newPage();
    await other.addInitScript(noWebRtc);
    if (onRequest) other.on('request', onRequest);
    await other.route('**/api/v1/auth/me', async (route) => {
      try {
        const response = await route.fetch({ url: route.request().url().replace(ctx.origin, ctx.frontLocal) });
        await route.fulfill({ response, json: { ...(await response.json()), preferred_language: locale } });
      } catch {
        await route.continue().catch(() => undefined);
      }
    });
    await other.goto(`${ctx.origin}/__e2e/blank`);
    await other.evaluate(
      ([t, l]) => {
        localStorage.clear();
        localStorage.setItem('lumeth-token', t);
        localStorage.setItem('lumeth-locale', l);
        localStorage.setItem('lumeth-theme', 'light');
      },
      [token, locale],
    );
    await other.goto(`${ctx.origin}${path}`);
    return other;
  }

  await check('session voice without WebRTC: the toggle is disabled with its reason and no client secret is asked for', async () => {
    const id = await session('Pricing desktop');
    const secrets = [];
    const other = await pageWithoutWebRtc(`/sessions/${id}`, 'en', (request) => {
      if (request.url().endsWith('/api/v1/realtime/session')) secrets.push(request.url());
    });
    try {
      const toggle = other.getByTestId('voice-toggle');
      await toggle.waitFor();
      assert(await toggle.isDisabled(), 'the voice toggle is disabled');
      await other.getByTestId('voice-unavailable').getByText(en('session_voice.unavailable')).waitFor();
      await toggle.click({ force: true, timeout: 2000 }).catch(() => undefined);
      await sleep(500);
      assert(secrets.length === 0, `client secret requested ${secrets.length} times`);
    } finally {
      await other.close();
    }
  });

  for (const locale of LOCALES) {
    await check(`session context and voice screenshots in ${locale}: active session with the panel, "Why this card" giving the evidence reason in the interface language, the voice state without WebRTC`, async () => {
      const id = await session(`Pricing ${locale}`);
      await call(API, 'POST', `/think-sessions/${id}/cards/${ids.strategy}/pin`, { token });
      await preferLocale(locale);
      await open(`/sessions/${id}`, { token, locale });
      await page.getByTestId('context-panel').getByTestId('context-card').nth(1).waitFor();
      await page.mouse.move(0, 0);
      await sleep(300);
      await screenshotter(page, RESULTS, locale)('session-context');
      const shown = await page.getByTestId('context-panel').getByRole('heading', { level: 2 }).innerText();
      assert(shown.includes(msg(locale, 'session_context.title')), `panel title in ${locale}: ${shown}`);

      // the service gives a note's evidence reason as "User note": it reads in the interface language,
      // in "Why this card" and in the evidence badge's description
      const strategy = page.getByTestId('context-panel').locator(`[data-testid="context-card"][data-doc-id="${ids.strategy}"]`);
      const reason = msg(locale, 'session_context.tier_reason_user_note');
      await strategy.getByRole('button', { name: msg(locale, 'session_context.why') }).focus();
      const why = await page.getByTestId('card-why').innerText();
      assert(why.includes(`${msg(locale, 'session_context.why_evidence')} ${reason}`), `why this card in ${locale}: ${why}`);
      const badge = strategy.getByText(msg(locale, 'session_context.tier_high'), { exact: true });
      const described = await badge.evaluate((element) => document.getElementById(element.getAttribute('aria-describedby') ?? '')?.textContent ?? '');
      assert(described === reason, `the badge is described by "${described}" in ${locale}`);
      await screenshotter(page, RESULTS, locale)('session-context-why');

      const other = await pageWithoutWebRtc(`/sessions/${id}`, locale);
      try {
        await other.setViewportSize({ width: 1280, height: 800 });
        await other.getByTestId('voice-unavailable').getByText(msg(locale, 'session_voice.unavailable')).waitFor();
        await other.getByTestId('context-card').nth(1).waitFor();
        await other.mouse.move(0, 0);
        await sleep(300);
        await screenshotter(other, RESULTS, locale)('session-voice-unavailable');
      } finally {
        await other.close();
      }
    });
  }
  return [];
}
