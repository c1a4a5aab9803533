// A save builds on what its page read: every page that edits a stored item, as a table, against
// the real service, which refuses a save built on an older state than the one it stores. With
// the page open and focused, another window stores a change over the API (nothing on the page
// reads it); the person types on with real keys (English, and Japanese through an input
// method's composition) and saves: the save is refused, the newer state stays stored, the words
// stay in the field, the page says that the item changed and shows the other state, and "Save
// my version" stores the words on it. A field saved when it is left is also left by a switch to
// another window, after a change stored elsewhere. Each row says how to reach its field, how the
// person saves it, and how the other window writes and the check reads back over the API. And a
// page's own save is no change made elsewhere: words typed on in the writer's title and goal
// while their save runs are stored by the next leave. Run by e2e.mjs, which hands over its helpers.
import { awayAndBack, eventually, holdRoute } from './e2e-support.mjs';

/** Words typed in turn: as keys in English, as a composition (its reading, then what it commits) in Japanese. */
const WORDS = [
  { en: ' one', ja: ['いち', '一'] },
  { en: ' two', ja: ['に', '二'] },
  { en: ' three', ja: ['さん', '三'] },
];
const typedText = (locale, step) => (locale === 'ja' ? step.ja[1] : step.en);

export async function storedChecks(ctx) {
  const { check, assert, page, open, account, call, API, msg, assertClean, preferLocale } = ctx;

  const api = async (token, method, path, body) => {
    const answer = await call(API, method, path, { token, body });
    assert(answer.status >= 200 && answer.status < 300, `${method} ${path} answered ${answer.status}: ${answer.text}`);
    return answer.json;
  };

  // Each row: the item's starting words in each locale, `leftByWindow` for a field saved when it
  // is left, and `make(token, start, locale)`, which stores the item and opens its page, and
  // answers the path of the page's `reads` of it, how to reach the `field` for typing (opening
  // it where it opens on a press), how the person saves it, and how another window changes it
  // (`elsewhere`) and the check reads back what is `stored`, over the API.
  const ROWS = [
    {
      name: 'the insight (its body, "Save insight")',
      start: { en: 'Turn it weekly.', ja: '毎週切り返す。' },
      make: async (token, start, locale) => {
        const made = await api(token, 'POST', '/insights', { title: 'Compost', body: start, status: 'draft', source_doc_ids: [] });
        await open(`/insights/${made.doc_id}`, { token, locale });
        const field = page.getByRole('textbox', { name: msg(locale, 'insight_detail.body_label') });
        return {
          reads: `/api/v1/insights/${made.doc_id}`,
          field: async () => field,
          save: () => page.getByTestId('insight-save').click(),
          elsewhere: (body) => api(token, 'PATCH', `/insights/${made.doc_id}`, { body }),
          stored: async () => (await api(token, 'GET', `/insights/${made.doc_id}`)).body,
        };
      },
    },
    {
      name: 'the template (its name, "Edit", then "Save changes")',
      start: { en: 'Weekly review', ja: '週の振り返り' },
      make: async (token, start, locale) => {
        const made = await api(token, 'POST', '/templates', { name: start, description: null, sections: [{ id: 's1', title: 'Wins', prompt: '' }], default_prompt: null, locale });
        await open(`/templates/${made.template_id}`, { token, locale });
        const field = page.getByLabel(msg(locale, 'templates.field_name'));
        return {
          reads: `/api/v1/templates/${made.template_id}`,
          // the form closes once a save has stored all it holds; "Edit" opens it again on the template as the page knows it
          field: async () => {
            if ((await page.getByTestId('template-edit').count()) === 0) await page.getByTestId('edit-template').click();
            return field;
          },
          save: () => page.getByTestId('save-template').click(),
          elsewhere: (name) => api(token, 'PUT', `/templates/${made.template_id}`, { name }),
          stored: async () => (await api(token, 'GET', `/templates/${made.template_id}`)).name,
        };
      },
    },
    {
      name: 'the project (its name, "Edit" on its card, then "Save")',
      start: { en: 'Garden plan', ja: '庭の計画' },
      make: async (token, start, locale) => {
        const made = await api(token, 'POST', '/projects', { name: start });
        await open('/projects', { token, locale });
        const form = page.getByTestId('project-form');
        return {
          reads: '/api/v1/projects',
          // the form closes once its save has stored all it holds; the card's "Edit" opens it again on the project as the list shows it
          field: async () => {
            if ((await form.count()) === 0) await page.getByRole('button', { name: new RegExp(`^${msg(locale, 'projects.edit')}: `) }).click();
            return form.getByLabel(msg(locale, 'projects.name_label'));
          },
          save: () => page.getByTestId('project-submit').click(),
          elsewhere: (name) => api(token, 'PUT', `/projects/${made.project_id}`, { name }),
          stored: async () => (await api(token, 'GET', `/projects/${made.project_id}`)).name,
        };
      },
    },
    {
      name: "the output's goal (Tab)",
      start: { en: 'Explain roses and soil', ja: 'バラと土を説明する' },
      leftByWindow: true,
      make: async (token, start, locale) => {
        const { output } = await api(token, 'POST', '/outputs', { output_type: 'standard', title: 'Garden plan', goal: start });
        await open(`/writer/${output.output_id}`, { token, locale });
        const field = page.getByTestId('goal-field');
        return {
          reads: `/api/v1/outputs/${output.output_id}`,
          field: async () => field,
          save: () => page.keyboard.press('Tab'),
          elsewhere: (goal) => api(token, 'PATCH', `/outputs/${output.output_id}`, { goal }),
          stored: async () => (await api(token, 'GET', `/outputs/${output.output_id}`)).output.goal,
        };
      },
    },
    {
      name: 'the session title (a click on it, then Tab)',
      start: { en: 'Roses in the shade', ja: '日陰のバラ' },
      leftByWindow: true,
      make: async (token, start, locale) => {
        const { session_id: id } = await api(token, 'POST', '/think-sessions', { topic: start, purpose: 'general' });
        await open(`/sessions/${id}`, { token, locale });
        const field = page.getByTestId('session-title-input');
        return {
          reads: `/api/v1/think-sessions/${id}`,
          // the field closes when it is left (a refused rename keeps it open); a click on the title opens it again
          field: async () => {
            if ((await field.count()) === 0) await page.getByTestId('session-title').click();
            return field;
          },
          save: () => page.keyboard.press('Tab'),
          elsewhere: (topic) => api(token, 'PATCH', `/think-sessions/${id}`, { topic }),
          stored: async () => (await api(token, 'GET', `/think-sessions/${id}`)).topic,
        };
      },
    },
  ];

  /**
   * The page's reads of the item (GET requests to `path`): a save of the page's own is followed by
   * one (its answer refreshes the item), and the other window writes only once it has answered,
   * so that what the page reads is never the other window's state.
   */
  const watchReads = (path) => {
    let running = 0;
    let ended = 0;
    const ours = (request) => request.method() === 'GET' && new URL(request.url()).pathname === path;
    const started = (request) => ours(request) && (running += 1);
    const done = (request) => {
      if (!ours(request)) return;
      running -= 1;
      ended += 1;
    };
    page.on('request', started);
    page.on('requestfinished', done);
    page.on('requestfailed', done);
    return {
      ended: () => ended,
      /** Waits until a read that ended after `count` reads has answered and none runs. */
      settled: (count, label) => eventually(() => ended > count && running === 0, `${label}: the page has read the item again`),
      stop: () => {
        page.off('request', started);
        page.off('requestfinished', done);
        page.off('requestfailed', done);
      },
    };
  };

  /** Types `step` at the end of the field: keys in English, a composition committed in Japanese. */
  const typeAtEnd = async (cdp, field, locale, step) => {
    await field.click();
    await field.press('End');
    if (locale !== 'ja') {
      await page.keyboard.type(step.en);
      return;
    }
    const [reading, committed] = step.ja;
    await cdp.send('Input.imeSetComposition', { text: reading, selectionStart: reading.length, selectionEnd: reading.length });
    await cdp.send('Input.insertText', { text: committed });
  };

  /** The page refused to store `words` over `other`: the words stay, the page says so and shows the other state; "Save my version" stores them. */
  const refusedThenMine = async (item, reads, locale, words, other) => {
    const notice = page.getByTestId('stored-change');
    await notice.getByText(msg(locale, 'common.stored_changed')).waitFor();
    const field = await item.field();
    assert((await field.inputValue()) === words, `${locale}: the words stay in the field: ${await field.inputValue()}`);
    assert((await item.stored()) === other, `${locale}: the other window's state stays stored: ${await item.stored()}`);
    await notice.getByRole('button', { name: msg(locale, 'common.stored_show_other') }).click();
    await notice.getByTestId('stored-other').getByText(other).waitFor();
    const before = reads.ended();
    await notice.getByRole('button', { name: msg(locale, 'common.stored_save_mine') }).click();
    await eventually(async () => (await item.stored()) === words, `${locale}: "Save my version" stores the words`);
    await notice.waitFor({ state: 'detached' });
    await reads.settled(before, locale);
  };

  for (const row of ROWS) {
    await check(`a save builds on what its page read: ${row.name}, changed elsewhere while the page is open and focused, then words typed and saved: refused, the words stay, the page shows the other state, and "Save my version" stores them${row.leftByWindow ? '; the same with the field left by a switch to another window' : ''} (English and Japanese)`, async () => {
      const cdp = await page.context().newCDPSession(page);
      let reads = null;
      try {
        for (const locale of ['en', 'ja']) {
          reads?.stop();
          await preferLocale(locale);
          const { token } = await account();
          const start = row.start[locale];
          const item = await row.make(token, start, locale);
          reads = watchReads(item.reads);
          let words = start;
          // a save of the page's own, which the next one builds on
          await typeAtEnd(cdp, await item.field(), locale, WORDS[0]);
          words += typedText(locale, WORDS[0]);
          const before = reads.ended();
          await item.save();
          await eventually(async () => (await item.stored()) === words, `${locale}: the first save stores the words`);
          await reads.settled(before, locale);
          // another window stores a change; the page, open and focused, reads nothing of it
          const other = locale === 'ja' ? `${start}(別の窓)` : `${start} (other window)`;
          await item.elsewhere(other);
          await typeAtEnd(cdp, await item.field(), locale, WORDS[1]);
          words += typedText(locale, WORDS[1]);
          await item.save();
          await refusedThenMine(item, reads, locale, words, other);
          if (!row.leftByWindow) continue;
          // the field left by a switch to another window, after a change stored elsewhere
          await typeAtEnd(cdp, await item.field(), locale, WORDS[2]);
          words += typedText(locale, WORDS[2]);
          const later = locale === 'ja' ? `${start}(後の窓)` : `${start} (later window)`;
          await item.elsewhere(later);
          await awayAndBack(page, () => undefined);
          await refusedThenMine(item, reads, locale, words, later);
        }
      } finally {
        reads?.stop();
        await cdp.detach().catch(() => undefined);
        await page.unroute('**/api/v1/auth/me');
      }
      await assertClean();
    });
  }

  await check("a save builds on what its page read: the writer's title and goal, typed on while their own save runs (held), say nothing of a change elsewhere, and the next leave stores the words (English and Japanese)", async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      for (const locale of ['en', 'ja']) {
        await preferLocale(locale);
        const { token } = await account();
        const start = { title: locale === 'ja' ? '庭の計画' : 'Garden plan', goal: locale === 'ja' ? 'バラと土を説明する' : 'Explain roses and soil' };
        const { output } = await api(token, 'POST', '/outputs', { output_type: 'standard', ...start });
        await open(`/writer/${output.output_id}`, { token, locale });
        const stored = async () => (await api(token, 'GET', `/outputs/${output.output_id}`)).output;
        for (const [part, field] of [['title', page.locator('#output-title')], ['goal', page.getByTestId('goal-field')]]) {
          const hold = await holdRoute(page, `**/api/v1/outputs/${output.output_id}`, { method: 'PATCH' });
          try {
            await typeAtEnd(cdp, field, locale, WORDS[0]);
            await page.keyboard.press('Tab');
            await eventually(async () => hold.held() === 1, `${locale}: the ${part}'s save is sent`);
            await typeAtEnd(cdp, field, locale, WORDS[1]);
            hold.release();
          } finally {
            await hold.stop();
          }
          const first = start[part] + typedText(locale, WORDS[0]);
          await eventually(async () => (await stored())[part] === first, `${locale}: the ${part}'s first save is stored`);
          await page.keyboard.press('Tab');
          const words = first + typedText(locale, WORDS[1]);
          await eventually(async () => (await stored())[part] === words, `${locale}: the next leave stores the ${part}'s words typed on`);
          assert((await field.inputValue()) === words, `${locale}: the ${part} holds the words: ${await field.inputValue()}`);
          assert((await page.getByTestId('stored-change').count()) === 0, `${locale}: the ${part}'s own save is no change made elsewhere`);
        }
      }
    } finally {
      await cdp.detach().catch(() => undefined);
      await page.unroute('**/api/v1/auth/me');
    }
    await assertClean();
  });
}
