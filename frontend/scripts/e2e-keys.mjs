// One key script through every field that stores what is typed, and every field whose keys
// act (Enter, Escape), as a table of pages and fields: real keys at the field's end and start
// (Space then Backspace), a word typed and taken back, compositions of the input method
// (devtools input-method events) committed, ended by Enter as Chromium sends it (the key while
// the composition is open) and as WebKit sends it (the key, keyCode 229, just after the
// commit), and cancelled by Escape, then the field left as the person leaves it. A key that
// ends a composition only ends it: after each, the field shows what the keys made with the
// caret where they left it, still open. The service must store exactly what the keys made.
// Each row says only how to reach its field with stored words, how the field is left, and how
// to read back what was stored; the expected text comes from the starting words and the
// script. A new field joins the table. Run by e2e.mjs, which hands over its helpers.
import { eventually, holdRoute } from './e2e-support.mjs';

/** The script, the same for every field: where the caret goes, the keys, and compositions. */
const SCRIPT = [
  ['to', 'end'],
  ['press', 'Space'],
  ['press', 'Backspace'],
  ['to', 'start'],
  ['press', 'Space'],
  ['press', 'Backspace'],
  ['to', 'end'],
  ['type', ' word'],
  ...Array.from({ length: 5 }, () => ['press', 'Backspace']),
  ['to', 'start'],
  // what the input method shows while the person types, then what it commits
  ['compose', ['にわ', 'にわの'], '庭の'],
  // the same ended by a key: the key only ends the composition, the field stays as it is
  ['to', 'end'],
  ['compose', ['に', 'にわ'], '庭', 'Enter'],
  ['to', 'start'],
  ['compose', ['さ', 'さい', 'さいご'], '', 'Escape'],
  ['to', 'end'],
  ['compose', ['み', 'みず'], '水', 'Enter (WebKit)'],
];

/** What the script makes of `start`: the text and the caret a field holds after each step. */
export function keysSteps(start) {
  let text = start;
  let caret = start.length;
  const insert = (words) => {
    text = text.slice(0, caret) + words + text.slice(caret);
    caret += words.length;
  };
  return SCRIPT.map(([kind, what, committed]) => {
    if (kind === 'to') caret = what === 'end' ? text.length : 0;
    else if (kind === 'type') insert(what);
    else if (kind === 'compose') insert(committed);
    else if (what === 'Space') insert(' ');
    else if (caret > 0) {
      text = text.slice(0, caret - 1) + text.slice(caret);
      caret -= 1;
    }
    return { text, caret };
  });
}

/** The text a field shows: an input's value, an editable element's text. */
const textOf = (field) => field.evaluate((element) => ('value' in element ? element.value : element.textContent));
/** The text of each field `field` finds now, read at once (a field closing meanwhile is not waited for). */
const textsNow = (field) => field.evaluateAll((elements) => elements.map((element) => ('value' in element ? element.value : element.textContent)));
/** Where the caret is in the text a field shows (null when it is not in the field). */
const caretOf = (field) =>
  field.evaluate((element) => {
    if ('value' in element) return element === document.activeElement ? element.selectionStart : null;
    const selection = window.getSelection();
    if (!selection?.focusNode || !element.contains(selection.focusNode)) return null;
    const before = document.createRange();
    before.setStart(element, 0);
    before.setEnd(selection.focusNode, selection.focusOffset);
    return before.toString().length;
  });
/** A stored rich-text body as plain text. */
const plain = (html) =>
  String(html ?? '')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');

export async function keysChecks(ctx) {
  const { check, assert, page, open, account, call, API, en, assertClean, backend, control } = ctx;
  const withFake = Boolean(backend.control);
  const { token } = await account({ openai: withFake });

  const api = async (method, path, body) => {
    const answer = await call(API, method, path, { token, body });
    assert(answer.status >= 200 && answer.status < 300, `${method} ${path} answered ${answer.status}: ${answer.text}`);
    return answer.json;
  };
  const noteEditor = () => page.locator('[data-testid="note-editor"] .ProseMirror');
  const heading = () => page.locator('main h1').first();
  const getOutput = async (id) => (await api('GET', `/outputs/${id}`)).output;
  /** An output made with `brief`, with a version holding `version` when given, opened in the workspace. */
  const openOutput = async (brief, version) => {
    const { output } = await api('POST', '/outputs', { output_type: 'standard', title: 'Garden plan', ...brief });
    if (version) await api('POST', `/outputs/${output.output_id}/versions`, { citations: [], ...version });
    await open(`/writer/${output.output_id}`, { token });
    await page.getByTestId('guide-bar').waitFor();
    return output.output_id;
  };
  const openNote = async (body) => {
    const { note_id: id } = await api('POST', '/notes', { title: 'Garden notes', tags: [], ...body });
    await open(`/notes/${id}`, { token });
    await noteEditor().waitFor();
    return id;
  };
  /** A session with three messages, ended; its review's insights as the fake model writes them, with `friction`. */
  const endedSessionWith = async (friction) => {
    const { session_id: id } = await api('POST', '/think-sessions', { topic: 'Roses in the shade', purpose: 'general' });
    for (const [role, content] of [
      ['user', 'Can roses grow in my shaded yard?'],
      ['assistant', 'They need about six hours of sun. What light does the yard get?'],
      ['user', 'About four hours in summer.'],
    ]) {
      await api('POST', `/think-sessions/${id}/messages`, { role, content });
    }
    await api('POST', `/think-sessions/${id}/end`, {});
    const triplet = {
      assumptions: [],
      tensions: [],
      next_steps: [],
      pain_signals: [{ id: 'p1', text: friction, origin_ref: { type: 'message', id: 'm1' }, evidence_refs: [] }],
      principle_candidate: null,
    };
    // queued a few times: the answer is the insights' own, whatever else asks the model meanwhile
    await control('POST', '/script', { method: 'POST', path: '/v1/chat/completions', body_contains: 'insight triplet', times: 4, reply: { openai_chat: JSON.stringify(triplet) } });
    try {
      await api('POST', `/think-sessions/${id}/generate-insights`, { auto_save_note: false });
    } finally {
      await control('POST', '/reset');
    }
    return id;
  };
  const openSettingsDialog = async (model) => {
    await api('PUT', '/providers/local', { endpoint_url: `${backend.fake}/v1`, model });
    await open('/settings?section=providers', { token });
    await page.getByRole('button', { name: en('settings.edit_provider_label', { provider: en('settings.provider_name_local') }) }).click();
    return page.getByTestId('provider-dialog');
  };
  const provider = async (name) => (await api('GET', '/providers')).find((p) => p.name === name);
  const sessionIdOf = () => decodeURIComponent(new URL(page.url()).pathname.split('/')[2] ?? '');
  /** Two concepts joined by an accepted relation, so that the graph shows them; answers their ids. */
  const graphOf = async (...names) => {
    const ids = [];
    for (const name of names) ids.push((await api('POST', '/entities', { canonical_name: name, entity_type: 'concept' })).entity_id);
    const { relation_id: relation } = await api('POST', '/relations', { from_entity_id: ids[0], relation_type: 'supports', to_entity_id: ids[1], confidence: 0.9 });
    await api('PUT', `/relations/${relation}/status`, { status: 'accepted' });
    return ids;
  };

  // Each row: its field's starting words (`start`), `lines` for a field of many lines (the
  // caret goes to its start and end with Ctrl), `needsFake` when it needs the fake model or
  // its server, and `open(start)`, which reaches the page with those words stored and the
  // caret in the field, and answers the `field`, how it is left (`leave`), how the `stored`
  // words are read back, and, for a field that closes when it is left, what the page `shows`
  // in its place and the page's `reads` of the item, held until the check has looked. `stores`
  // maps the field's text to what is stored when the two differ (a tag joins the list).
  const ROWS = [
    {
      name: 'the note title (Edit, then Tab)',
      start: 'Roses and soil バラと土',
      open: async (start) => {
        const id = await openNote({ title: start, body: '<p>Body words.</p>' });
        await page.getByRole('button', { name: en('notes.edit_title') }).click();
        return {
          field: page.getByRole('textbox', { name: en('notes.title_label') }),
          leave: () => page.keyboard.press('Tab'),
          stored: async () => (await api('GET', `/notes/${id}`)).title,
          shows: () => heading().innerText(),
          reads: `**/api/v1/notes/${id}`,
        };
      },
    },
    {
      name: 'the note body (rich text, then a click on the page)',
      start: 'Roses need sun and soil バラには日光と土',
      lines: true,
      open: async (start) => {
        const id = await openNote({ body: `<p>${start}</p>` });
        await noteEditor().click();
        return {
          field: noteEditor(),
          leave: async () => {
            await heading().click();
            await page.locator('[data-testid="save-status"][data-status="saved"]').waitFor();
          },
          stored: async () => plain((await api('GET', `/notes/${id}`)).body),
        };
      },
    },
    {
      name: "the note's tag typed after a stored tag (Tab adds it)",
      start: 'soil',
      open: async (start) => {
        const id = await openNote({ tags: ['roses'], body: '<p>Body words.</p>' });
        const details = ['details_tags', 'details_language', 'details_actions', 'details_info'].map((key) => en(`notes.${key}`)).join(' · ');
        await page.getByRole('button', { name: `${en('notes.show')} ${details}`, exact: true }).click();
        const tags = page.getByTestId('note-details').getByTestId('tags-input');
        const field = tags.getByRole('textbox');
        await field.click();
        await page.keyboard.type(start);
        return {
          field,
          leave: async () => {
            await page.keyboard.press('Tab');
            await page.locator('[data-testid="save-status"][data-status="saved"]').waitFor();
          },
          stored: async () => (await api('GET', `/notes/${id}`)).tags.join(', '),
          stores: (text) => `roses, ${text}`,
          shows: async () => (await tags.locator(':scope > span').allTextContents()).map((tag) => tag.replace(/^#/, '')).join(', '),
        };
      },
    },
    {
      name: "the writer's title (Tab)",
      start: 'Roses and soil バラと土',
      open: async (start) => {
        const id = await openOutput({ title: start });
        await page.locator('#output-title').click();
        return { field: page.locator('#output-title'), leave: () => page.keyboard.press('Tab'), stored: async () => (await getOutput(id)).title };
      },
    },
    {
      name: "the writer's goal (Tab)",
      start: 'Explain roses and soil バラと土',
      lines: true,
      open: async (start) => {
        const id = await openOutput({ goal: start });
        await page.getByTestId('goal-field').click();
        return { field: page.getByTestId('goal-field'), leave: () => page.keyboard.press('Tab'), stored: async () => (await getOutput(id)).goal };
      },
    },
    {
      name: "the writer's tag typed after a stored tag (Tab adds it)",
      start: 'soil',
      open: async (start) => {
        const id = await openOutput({ tags: ['roses'] });
        await page.locator('#output-tags').click();
        await page.keyboard.type(start);
        const tags = page.getByTestId('brief').getByTestId('tags-input');
        return {
          field: page.locator('#output-tags'),
          leave: () => page.keyboard.press('Tab'),
          stored: async () => (await getOutput(id)).tags.join(', '),
          stores: (text) => `roses, ${text}`,
          shows: async () => (await tags.locator(':scope > span').allTextContents()).map((tag) => tag.replace(/^#/, '')).join(', '),
        };
      },
    },
    {
      name: "the writer's outline section title (Tab, then Ctrl+S stores a version)",
      start: 'Roses and soil バラと土',
      open: async (start) => {
        const id = await openOutput({}, { outline: [{ id: 'a', title: start, level: 1, description: null }], body: 'Roses need sun.' });
        await page.getByTestId('step-3').click();
        const field = page.getByTestId('outline-title').first();
        await field.click();
        return {
          field,
          leave: async () => {
            await page.keyboard.press('Tab');
            await page.keyboard.press('Control+s');
            await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
          },
          stored: async () => (await getOutput(id)).latest_version?.outline?.[0]?.title,
        };
      },
    },
    {
      name: "the writer's draft (Edit source, then \"Save draft\")",
      start: 'Roses need sun and soil バラには日光と土.',
      lines: true,
      open: async (start) => {
        const id = await openOutput({}, { outline: [{ id: 'a', title: 'Roses', level: 1, description: null }], body: start });
        await page.getByTestId('step-4').click();
        await page.getByTestId('edit-source').click();
        const field = page.getByTestId('draft-editor');
        await field.click();
        return {
          field,
          leave: async () => {
            await page.getByTestId('save-draft').click();
            await page.getByTestId('save-state').getByText(en('outputs.saved'), { exact: true }).waitFor();
          },
          stored: async () => (await getOutput(id)).latest_version?.body,
        };
      },
    },
    {
      name: 'Capture from the sidebar ("Save note")',
      start: 'Compost thought 堆肥のメモ',
      lines: true,
      open: async (start) => {
        const before = new Set(((await api('GET', '/notes?limit=100')).items ?? []).map((n) => n.note_id));
        await open('/library', { token });
        await page.getByTestId('capture-button').click();
        const field = page.locator('#capture-text');
        await field.click();
        await page.keyboard.type(start);
        return {
          field,
          // the field held nothing but what the capture sent: the sheet closes with it
          leave: async () => {
            await page.getByTestId('capture-sheet').getByRole('button', { name: en('inbox.save_note') }).click();
            await page.getByTestId('capture-sheet').waitFor({ state: 'detached' });
          },
          stored: async () => {
            const made = ((await api('GET', '/notes?limit=100')).items ?? []).filter((n) => !before.has(n.note_id));
            return made.length === 1 ? plain((await api('GET', `/notes/${made[0].note_id}`)).body) : `${made.length} new notes`;
          },
        };
      },
    },
    {
      name: 'a comment on a passage of a note (Enter)',
      start: 'Check this 確認',
      open: async (start) => {
        const id = await openNote({ body: '<p>Alpha beta gamma delta epsilon.</p>' });
        await noteEditor().click();
        // the passage selected as a mouse selection would
        await page.evaluate(() => {
          const paragraph = document.querySelector('[data-testid="note-editor"] .ProseMirror p').firstChild;
          const at = paragraph.data.indexOf('gamma');
          const range = document.createRange();
          range.setStart(paragraph, at);
          range.setEnd(paragraph, at + 'gamma'.length);
          window.getSelection().removeAllRanges();
          window.getSelection().addRange(range);
        });
        const toolbar = en('widgets.annotation_tools');
        await page.getByRole('toolbar', { name: toolbar }).getByRole('button', { name: en('widgets.annotate_action', { action: en('widgets.add_comment'), toolbar }) }).click();
        const field = page.getByRole('dialog', { name: en('notes.comment_prompt') }).getByRole('textbox');
        await field.waitFor();
        await page.keyboard.type(start);
        return {
          field,
          leave: () => page.keyboard.press('Enter'),
          stored: async () => {
            const comments = (await api('GET', `/annotations?doc_id=${id}`)).items.filter((a) => a.type === 'comment' && a.anchor?.quote === 'gamma');
            return comments.length === 1 ? comments[0].comment : `${comments.length} comments`;
          },
        };
      },
    },
    {
      name: 'a session title (a click on it, then Tab)',
      start: 'Roses in the shade 日陰のバラ',
      open: async (start) => {
        const { session_id: id } = await api('POST', '/think-sessions', { topic: start, purpose: 'general' });
        await open(`/sessions/${id}`, { token });
        await page.getByTestId('session-title').click();
        return {
          field: page.getByTestId('session-title-input'),
          leave: () => page.keyboard.press('Tab'),
          stored: async () => (await api('GET', `/think-sessions/${id}`)).topic,
          shows: () => page.getByTestId('session-title').innerText(),
          reads: `**/api/v1/think-sessions/${id}`,
        };
      },
    },
    {
      name: "a friction point of an ended session's review (Tab)",
      start: 'Too little light in the yard 庭の光が足りない',
      lines: true,
      needsFake: true,
      open: async (start) => {
        const id = await endedSessionWith(start);
        await open(`/sessions/${id}`, { token });
        const field = page.getByTestId('friction-text');
        await field.click();
        return {
          field,
          leave: () => page.keyboard.press('Tab'),
          stored: async () => (await api('GET', `/think-sessions/${id}`)).insight_triplet?.pain_signals?.[0]?.text,
        };
      },
    },
    ...['title', 'body'].map((part) => ({
      name: `an insight's ${part} ("Save")`,
      start: part === 'title' ? 'Water in the morning 朝の水やり' : 'Roses like water in the morning 朝の水やり',
      lines: part === 'body',
      open: async (start) => {
        const { doc_id: id } = await api('POST', '/insights', { title: 'Water in the morning', body: 'Roses like it.', status: 'draft', [part]: start });
        await open(`/insights/${id}`, { token });
        const field = page.getByRole('textbox', { name: en(`insight_detail.${part}_label`) });
        await field.click();
        return { field, leave: () => page.getByTestId('insight-save').click(), stored: async () => (await api('GET', `/insights/${id}`))[part] };
      },
    })),
    ...['name', 'description'].map((part) => ({
      name: `a template's ${part} (Edit, then "Save changes")`,
      start: part === 'name' ? 'Orchard plan 果樹園の計画' : 'Which trees go where 果樹の配置',
      lines: part === 'description',
      open: async (start) => {
        const { template_id: id } = await api('POST', '/templates', { locale: 'en', name: 'Orchard plan', description: null, sections: [{ id: 'a', title: 'Trees', prompt: 'Which trees?' }], [part]: start });
        await open(`/templates/${id}`, { token });
        await page.getByTestId('edit-template').click();
        const field = page.locator(`#template-${part}`);
        await field.click();
        return {
          field,
          leave: () => page.getByTestId('save-template').click(),
          stored: async () => (await api('GET', `/templates/${id}`))[part],
          shows: async () => {
            await page.getByTestId('template-edit').waitFor({ state: 'detached' });
            return (part === 'name' ? heading() : page.locator('main header p').first()).innerText();
          },
          reads: `**/api/v1/templates/${id}`,
        };
      },
    })),
    {
      name: 'a template section\'s instructions (Edit, then "Save changes")',
      start: 'Which trees go where 果樹の配置',
      lines: true,
      open: async (start) => {
        const { template_id: id } = await api('POST', '/templates', { locale: 'en', name: 'Orchard plan', description: null, sections: [{ id: 'a', title: 'Trees', prompt: start }] });
        await open(`/templates/${id}`, { token });
        await page.getByTestId('edit-template').click();
        const field = page.locator('#section-prompt-a');
        await field.click();
        return {
          field,
          leave: async () => {
            await page.getByTestId('save-template').click();
            await page.getByTestId('template-edit').waitFor({ state: 'detached' });
          },
          stored: async () => (await api('GET', `/templates/${id}`)).sections[0]?.prompt,
        };
      },
    },
    ...['name', 'description'].map((part) => ({
      name: `a project's ${part} (Edit on the projects page, then "Save")`,
      start: part === 'name' ? 'Garden work 庭仕事' : 'Beds and paths 花壇と小道',
      lines: part === 'description',
      open: async (start) => {
        const project = await api('POST', '/projects', { name: 'Garden work', description: 'Beds', [part]: start });
        const id = project.project_id;
        await open('/projects', { token });
        await page.getByRole('button', { name: `${en('projects.edit')}: ${project.name}` }).click();
        const form = page.getByTestId('project-form');
        const field = form.getByLabel(en(`projects.${part}_label`));
        await field.click();
        return {
          field,
          leave: async () => {
            await form.getByTestId('project-submit').click();
            await form.waitFor({ state: 'detached' });
          },
          stored: async () => (await api('GET', `/projects/${id}`))[part],
          shows: () => page.getByTestId('project-card').filter({ has: page.locator(`a[href*="${id}"]`) }).locator(part === 'name' ? '[data-testid="project-card-title"]' : 'p').first().innerText(),
          reads: '**/api/v1/projects?*',
        };
      },
    })),
    {
      name: "the start dialog's topic (\"New session\")",
      start: 'Pricing for schools 学校の価格',
      needsFake: true,
      open: async (start) => {
        await open('/sessions?start=1', { token });
        const field = page.getByTestId('start-topic');
        await field.waitFor();
        await field.click();
        await page.keyboard.type(start);
        return {
          field,
          leave: async () => {
            await page.getByTestId('start-blank').click();
            await page.getByTestId('session-page').waitFor();
          },
          stored: async () => (await api('GET', `/think-sessions/${sessionIdOf()}`)).topic,
        };
      },
    },
    {
      name: 'the composer of a session (Enter sends)',
      start: 'Roses in the shade 日陰のバラ',
      needsFake: true,
      open: async (start) => {
        const { session_id: id } = await api('POST', '/think-sessions', { topic: 'Garden', purpose: 'general' });
        await open(`/sessions/${id}`, { token });
        const field = page.getByTestId('composer');
        await field.click();
        await page.keyboard.type(start);
        const sent = () => page.locator('[data-testid="session-message"][data-role="user"] [data-bubble="true"]');
        return {
          field,
          leave: () => page.keyboard.press('Enter'),
          stored: async () => {
            const { messages } = await api('GET', `/think-sessions/${id}/messages?limit=20&offset=0`);
            const mine = messages.filter((message) => message.role === 'user');
            return mine.length === 1 ? mine[0].content : `${mine.length} messages sent`;
          },
          shows: async () => ((await sent().count()) === 1 ? sent().innerText() : `${await sent().count()} messages shown`),
        };
      },
    },
    {
      name: 'the quick search of the top bar (Enter searches)',
      start: 'roses in shade 日陰',
      open: async (start) => {
        await open('/library', { token });
        const field = page.getByTestId('quick-search-input');
        await field.click();
        await page.keyboard.type(start);
        return {
          field,
          leave: async () => {
            await page.keyboard.press('Enter');
            await page.waitForURL((url) => url.pathname === '/search');
          },
          stored: async () => new URL(page.url()).searchParams.get('q'),
          shows: async () => new URL(page.url()).searchParams.get('q'),
        };
      },
    },
    {
      name: "the graph's search (Enter searches)",
      start: 'Roses バラ',
      open: async (start) => {
        await graphOf('Roses', 'Soil');
        await open(`/graph?q=${encodeURIComponent(start)}`, { token });
        const field = page.locator('#graph-search');
        await field.click();
        return { field, leave: () => page.keyboard.press('Enter'), stored: async () => new URL(page.url()).searchParams.get('q') };
      },
    },
    {
      name: "a concept's name in the graph's panel (Edit, then Enter)",
      start: 'Garden roses 庭のバラ',
      open: async (start) => {
        const [id] = await graphOf(start, 'Soil');
        await open('/graph', { token });
        const panel = page.getByTestId('entity-panel');
        await page.getByTestId('graph-key-concepts').getByRole('button', { name: start }).first().click();
        await panel.getByRole('button', { name: `${en('graph.edit')}: ${start}` }).click();
        const field = panel.getByRole('textbox', { name: en('graph.name') });
        await field.waitFor();
        return {
          field,
          leave: () => page.keyboard.press('Enter'),
          stored: async () => (await api('GET', `/entities/${id}`)).canonical_name,
        };
      },
    },
    {
      name: "a concept's name in a session's map (Rename, then Enter)",
      start: 'Garden roses 庭のバラ',
      needsFake: true,
      open: async (start) => {
        const { entity_id: id } = await api('POST', '/entities', { canonical_name: start, entity_type: 'concept' });
        await control('POST', '/knobs', { stream_pieces: ['Noted.'], structured_answer: { nodes: [{ entity_id: id, canonical_name: start, entity_type: 'concept' }], edges: [] } });
        const { session_id: session } = await api('POST', '/think-sessions', { topic: 'Garden', purpose: 'general' });
        await open(`/sessions/${session}`, { token });
        await page.getByTestId('composer').fill('Roses in the shade');
        await page.getByTestId('send-message').click();
        const map = page.getByTestId('session-map');
        const popover = page.getByTestId('map-node-popover');
        // the drawing places the node itself and notes where it settled (a change lays it out again)
        await eventually(async () => {
          const points = JSON.parse((await map.getAttribute('data-node-points')) ?? 'null');
          if (!points?.[id]) return false;
          const box = await page.getByTestId('session-map-canvas').boundingBox();
          await page.mouse.click(box.x + points[id].x, box.y + points[id].y);
          return popover.waitFor({ timeout: 1000 }).then(() => true, () => false);
        }, 'the map shows the concept', 30_000);
        await popover.getByRole('button', { name: en('sessions.map_rename_named', { name: start }) }).click();
        const field = popover.getByRole('textbox');
        await field.waitFor();
        return {
          field,
          leave: () => page.keyboard.press('Enter'),
          stored: async () => (await api('GET', `/entities/${id}`)).canonical_name,
          shows: () => page.getByTestId('session-topics').getByRole('link').first().innerText(),
        };
      },
    },
    {
      name: "settings: the local server's model name (its dialog's \"Save\")",
      start: 'llama3.2-q4',
      needsFake: true,
      open: async (start) => {
        const dialog = await openSettingsDialog(start);
        const field = dialog.locator('#provider-local-model');
        await field.click();
        return {
          field,
          leave: async () => {
            await dialog.getByRole('button', { name: en('settings.save') }).click();
            await dialog.waitFor({ state: 'detached' });
          },
          stored: async () => (await provider('local')).model,
        };
      },
    },
    {
      name: "settings: a task's model in the model routing (its row's \"Save\")",
      start: 'qwen3-coder',
      needsFake: true,
      open: async (start) => {
        await api('PUT', '/providers/local', { endpoint_url: `${backend.fake}/v1`, model: 'llama3.2' });
        await api('PUT', '/providers/routing/chat', { provider: 'local', model: start });
        await open('/settings?section=model-routing', { token });
        const row = page.locator('li[data-task="chat"]');
        const field = row.getByRole('textbox', { name: en('settings.routing_model_label', { task: en('settings.task_chat') }) });
        await field.click();
        return {
          field,
          leave: async () => {
            await row.getByRole('button', { name: en('settings.save') }).click();
            await page.getByText(en('settings.routing_saved')).waitFor();
          },
          stored: async () => (await api('GET', '/providers/routing')).find((policy) => policy.task_type === 'chat')?.model,
        };
      },
    },
  ];

  const cdp = await page.context().newCDPSession(page);
  const KEY_CODES = { Enter: 13, Escape: 27 };
  /** A key as the input method's browser sends it: taken by the input method (229), or as itself. */
  const key = (type, name, code) => cdp.send('Input.dispatchKeyEvent', { type, key: name, code: name, windowsVirtualKeyCode: code, nativeVirtualKeyCode: code });
  /** A composition: its readings, then `committed` (an empty text cancels it), ended by `ending` when given. */
  const compose = async (readings, committed, ending) => {
    for (const text of readings) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
    const end = () => (committed ? cdp.send('Input.insertText', { text: committed }) : cdp.send('Input.imeSetComposition', { text: '', selectionStart: 0, selectionEnd: 0 }));
    const name = ending?.split(' ')[0];
    if (!ending) await end();
    else if (ending.endsWith('(WebKit)')) {
      // WebKit ends the composition first, then sends the key that ended it as keyCode 229
      await end();
      await key('rawKeyDown', name, 229);
      await key('keyUp', name, KEY_CODES[name]);
    } else {
      await key('rawKeyDown', name, 229);
      await end();
      await key('keyUp', name, KEY_CODES[name]);
    }
  };
  /**
   * Runs the script in the field that has the focus; after each composition ended by a key,
   * the field must still be there, holding what the keys made (`steps`) with the caret in place.
   */
  const runScript = async (field, lines, steps) => {
    const to = (where) => `${lines ? 'Control+' : ''}${where === 'end' ? 'End' : 'Home'}`;
    for (const [at, [kind, what, committed, ending]] of SCRIPT.entries()) {
      if (kind === 'to') await page.keyboard.press(to(what));
      else if (kind === 'press') await page.keyboard.press(what);
      else if (kind === 'type') await page.keyboard.type(what);
      else await compose(what, committed, ending);
      if (!ending) continue;
      const made = steps[at];
      const reading = what.at(-1);
      assert((await field.count()) === 1, `the composition ${reading} ended by ${ending} closed the field`);
      const [shown, caret] = [await textOf(field), await caretOf(field)];
      assert(
        shown === made.text && caret === made.caret,
        `after the composition ${reading} ended by ${ending} the field shows ${JSON.stringify(shown)} with the caret at ${caret}, the keys made ${JSON.stringify(made.text)} with it at ${made.caret}`,
      );
    }
  };

  for (const row of ROWS) {
    await check(
      `keys: ${row.name}: Space and Backspace at the end and the start, a word typed and taken back, compositions committed, ended by Enter (Chromium, WebKit) and cancelled by Escape, then the field left: the field and the service hold what the keys made`,
      async () => {
        const steps = keysSteps(row.start);
        const expected = steps.at(-1).text;
        const { field, leave, stored, stores = (text) => text, shows, reads } = await row.open(row.start);
        const focused = await field.evaluate((element) => element === document.activeElement || element.contains(document.activeElement));
        assert(focused, 'the caret is in the field before the keys');
        assert((await textOf(field)) === row.start, `the field opens on the stored words: ${JSON.stringify(await textOf(field))}`);
        await runScript(field, row.lines, steps);
        const typed = await textOf(field);
        assert(typed === expected, `the field shows ${JSON.stringify(typed)}, the keys made ${JSON.stringify(expected)}`);
        // the page's reads of the item are held until the check has seen what the page shows:
        // the words stored are on the page without waiting for a read that brings them back
        const held = reads ? await holdRoute(page, reads, { method: 'GET' }) : null;
        try {
          await leave();
          let last;
          await eventually(async () => (last = await stored()) === stores(expected), 'stored', 20_000).catch(() =>
            assert(false, `the service stores ${JSON.stringify(last)}, the keys made ${JSON.stringify(stores(expected))}`),
          );
          if (shows) {
            const shown = await shows();
            assert(shown === stores(expected), `once left, the page shows ${JSON.stringify(shown)}, the keys made ${JSON.stringify(stores(expected))}`);
          } else {
            // a field that stays once left holds the words (one that closes as its save answers is gone)
            const [kept] = await textsNow(field);
            assert(kept === undefined || kept === expected, `once left, the field shows ${JSON.stringify(kept)}, the keys made ${JSON.stringify(expected)}`);
          }
        } finally {
          await held?.stop();
        }
        await assertClean();
      },
      { needsFake: row.needsFake },
    );
  }

  // The start dialog's topic with a composition still open when its session is created (the
  // create held, then let go): the session takes the topic once the composition has ended, by
  // Enter or by Escape, and the page opens only then, its composer empty.
  for (const [locale, ending, committed] of [
    ['en', 'Enter', '最後'],
    ['ja', 'Escape', ''],
    ['ja', 'Enter (WebKit)', '最後'],
  ]) {
    await check(
      `keys (${locale}): the start dialog's topic holds a composition as its session is created; ended by ${ending}, the session takes the words it ends with, and its page opens after, with nothing in the composer`,
      async () => {
        await open('/sessions?start=1', { token, locale });
        const topic = page.getByTestId('start-topic');
        await topic.waitFor();
        await topic.click();
        await page.keyboard.type('Pricing 価格');
        const hold = await holdRoute(page, '**/api/v1/think-sessions', { method: 'POST' });
        const patches = [];
        const onRequest = (request) => {
          if (request.method() === 'PATCH' && /\/think-sessions\/[^/]+$/.test(new URL(request.url()).pathname)) patches.push(request.postDataJSON()?.topic);
        };
        page.on('request', onRequest);
        try {
          await page.getByTestId('start-blank').click();
          await eventually(() => hold.held() > 0, 'the create is held');
          await topic.click();
          await page.keyboard.press('End');
          await page.keyboard.type(' の');
          for (const text of ['さ', 'さい', 'さいご']) await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
          const answered = page.waitForResponse((response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/api/v1/think-sessions');
          hold.release();
          await (await answered).finished();
          // the page has taken the answer (two frames after it)
          for (let frame = 0; frame < 2; frame += 1) await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
          assert(!patches.some((sent) => sent?.includes('さいご')), `the reading was stored as the topic: ${JSON.stringify(patches)}`);
          assert((await page.getByTestId('start-dialog').count()) === 1, 'the dialog closed under the composition');
          const shown = await topic.evaluate((field) => ({ value: field.value, caret: field.selectionStart, focused: field === document.activeElement }));
          assert(shown.focused && shown.value === 'Pricing 価格 のさいご' && shown.caret === shown.value.length, `the topic holds the composition: ${JSON.stringify(shown)}`);
          await compose([], committed, ending);
          const typed = `Pricing 価格 の${committed}`;
          await page.getByTestId('session-page').waitFor();
          await eventually(async () => (await api('GET', `/think-sessions/${sessionIdOf()}`)).topic === typed, `the session's topic is ${typed}`);
          const composer = await page.getByTestId('composer').inputValue();
          assert(composer === '', `the composer holds ${JSON.stringify(composer)}`);
          assert(!patches.some((sent) => sent?.includes('さいご')), `the reading was stored as the topic: ${JSON.stringify(patches)}`);
        } finally {
          page.off('request', onRequest);
          await hold.stop();
        }
        await assertClean();
      },
      { needsFake: true },
    );
  }
  await cdp.detach().catch(() => undefined);
}
