import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse, type JsonBodyType } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import { WRITER_CATALOGUES } from '../i18n/pageCatalogues';
import { SESSION_CATALOGUES } from '../i18n/sessionCatalogues';
import { builtOnOlder, refusal, written } from '../test/conditionalWrite';
import { fakeToken, user } from '../test/fixtures';
import { serveOutput } from '../test/outputService';
import { renderApp } from '../test/render';
import { API, server } from '../test/server';

// Every page that edits a stored item, against a service that refuses a save built on an older
// state than the one it stores: each save names the state its words build on (the item as read,
// then the answer of the page's own last save); a save built on a state stored elsewhere since
// (the page open and focused, nothing read meanwhile) is refused, its words stay and the page
// says what is stored now, and "Save my version" stores them on that state; a save typed on while
// the page's own save runs builds on that save's answer, and is no change made elsewhere.

beforeAll(async () => {
  await Promise.all([import('./writer'), WRITER_CATALOGUES.en(), import('./sessions/view'), SESSION_CATALOGUES.en()]);
}, 30_000);

type Events = ReturnType<typeof userEvent.setup>;
type Field = HTMLInputElement | HTMLTextAreaElement;

/** An item's service, as the page under test meets it. */
interface ItemService {
  /** The bodies of the saves of the edited item, in order. */
  saves: Record<string, unknown>[];
  /** The edited field as stored. */
  stored(): string;
  /** Another window stores `text` in the edited field. */
  elsewhere(text: string): void;
  /** Holds the answers of the saves from now on; the returned function lets them through. */
  hold(): () => void;
}

/**
 * A stored item behind a read and a save route: the save is refused when its base differs from
 * what is stored, else it stores what it writes and moves the update stamp; both answer `shown`.
 */
function storedItem<T extends Record<string, unknown>>(item: T, field: keyof T & string, routes: { read: string; save: string; method: 'patch' | 'put' }, shown: (item: T) => JsonBodyType = (stored) => stored as JsonBodyType): ItemService {
  const saves: Record<string, unknown>[] = [];
  let writes = 0;
  let held: Promise<void> | null = null;
  const stamp = () => `2026-12-02T10:00:00.${String(writes).padStart(3, '0')}Z`;
  server.use(
    http.get(`${API}${routes.read}`, () => HttpResponse.json(shown(item))),
    http[routes.method](`${API}${routes.save}`, async ({ request }) => {
      const body = (await request.json()) as Record<string, unknown>;
      saves.push(body);
      if (held) await held;
      if (builtOnOlder(item, body)) return refusal(shown(item));
      writes += 1;
      Object.assign(item, written(body), { updated_at: stamp() });
      return HttpResponse.json(shown(item));
    }),
  );
  return {
    saves,
    stored: () => String(item[field]),
    elsewhere(text) {
      writes += 1;
      Object.assign(item, { [field]: text, updated_at: stamp() });
    },
    hold() {
      let release!: () => void;
      held = new Promise<void>((resolve) => (release = resolve));
      return () => {
        held = null;
        release();
      };
    },
  };
}

function signedIn() {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
  );
}

interface PageCase {
  page: string;
  /** The edited field's member in the save's body, and what it holds as the page opens. */
  member: string;
  start: string;
  /** Words typed in turn. */
  words: [string, string];
  serve(): ItemService;
  /** Opens the page on the item: the field the person types in is on it. */
  open(events: Events): Promise<void>;
  /** The field, opened for typing where it opens on a press (the session title, the template and project forms). */
  field(events: Events): Promise<Field>;
  /** Saves what the field holds, as the person does: a press, or leaving the field. */
  save(events: Events): Promise<void>;
}

const byLabel = (label: string | RegExp) => async () => (await screen.findByLabelText(label)) as Field;

const CASES: PageCase[] = [
  {
    page: 'the insight',
    member: 'body',
    start: 'Keep it moist.',
    words: [' Water daily.', ' 毎朝。'],
    serve() {
      signedIn();
      const item = { doc_id: 'i1', title: 'Soil', body: 'Keep it moist.', tags: [], status: 'draft', origin: 'manual', source_session_ids: [], source_doc_ids: [], evidence_snippets: [], created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z' };
      return storedItem(item, 'body', { read: '/insights/i1', save: '/insights/i1', method: 'patch' });
    },
    open: async () => void renderApp('/insights/i1'),
    field: byLabel('Insight body'),
    save: async (events) => events.click(screen.getByRole('button', { name: 'Save insight' })),
  },
  {
    page: 'the template',
    member: 'name',
    start: 'Weekly review',
    words: [' 2', ' 庭'],
    serve() {
      signedIn();
      const item = { template_id: 't1', name: 'Weekly review', description: 'Look back', sections: [{ id: 's1', title: 'Wins', prompt: 'What went well?' }], default_prompt: null, locale: 'en', is_system: false, created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z' };
      server.use(http.get(`${API}/templates`, () => HttpResponse.json({ items: [item], total: 1 })));
      return storedItem(item, 'name', { read: '/templates/t1', save: '/templates/t1', method: 'put' });
    },
    open: async () => void renderApp('/templates/t1'),
    async field(events) {
      // the form closes once a save has stored everything it holds: "Edit" opens it again
      if (!screen.queryByTestId('template-edit')) await events.click(await screen.findByRole('button', { name: 'Edit' }));
      return byLabel(/Template name/)();
    },
    save: async (events) => events.click(screen.getByRole('button', { name: 'Save changes' })),
  },
  {
    page: 'the project',
    member: 'name',
    start: 'Alpha',
    words: [' garden', ' 庭'],
    serve() {
      signedIn();
      const item = { project_id: 'a', vault_id: 'v', name: 'Alpha', description: null, color: null, icon: null, sort_order: 0, created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z', deleted_at: null, archived_at: null };
      server.use(http.get(`${API}/projects`, () => HttpResponse.json({ items: [item] })));
      return storedItem(item, 'name', { read: '/projects/a', save: '/projects/a', method: 'put' });
    },
    open: async () => void renderApp('/projects'),
    async field(events) {
      if (!screen.queryByTestId('project-form')) await events.click(await screen.findByRole('button', { name: /^Edit: / }));
      return within(screen.getByTestId('project-form')).getByLabelText(/Project name/) as Field;
    },
    save: async (events) => events.click(await within(screen.getByTestId('project-form')).findByRole('button', { name: 'Save' })),
  },
  {
    page: 'the session title',
    member: 'topic',
    start: 'Pricing',
    words: [' plans', ' 計画'],
    serve() {
      signedIn();
      const item = { session_id: 's1', topic: 'Pricing', purpose: 'general', session_mode: 'organize', expected_output: null, language_code: 'en', status: 'active', messages: [], message_total: 0, message_limit: 100, message_offset: 0, has_more_messages: false, created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z', ended_at: null, output_summary: null, summary_status: null, insight_status: null, pinned_assumptions: [], insight_triplet: null, scope_mode: null, scope_project_ids: null, origin_context: null };
      server.use(
        http.get(`${API}/think-sessions/s1/graph`, () => HttpResponse.json({ nodes: [], edges: [] })),
        http.post(`${API}/think-sessions/s1/cards`, () => HttpResponse.json({ cards: [], query_id: 'q' })),
        http.get(`${API}/think-sessions/s1/session-memories`, () => HttpResponse.json({ memories: [] })),
        http.get(`${API}/think-sessions/s1/messages`, () => HttpResponse.json({ messages: [], total: 0, limit: 100, offset: 0, has_more: false })),
      );
      return storedItem(item, 'topic', { read: '/think-sessions/s1', save: '/think-sessions/s1', method: 'patch' });
    },
    open: async () => void renderApp('/sessions/s1'),
    async field(events) {
      // the title's field closes once it is left; a click on the title opens it again (a refused rename keeps it open)
      if (!screen.queryByTestId('session-title-input')) await events.click(await screen.findByTestId('session-title'));
      return screen.getByTestId('session-title-input') as Field;
    },
    save: async (events) => events.tab(),
  },
  ...(['goal', 'title'] as const).map(
    (part): PageCase => ({
      page: `the output's ${part}`,
      member: part,
      start: part === 'goal' ? 'roses garden' : 'Garden',
      words: [' in shade', ' 日陰'],
      serve() {
        const service = serveOutput();
        return {
          saves: service.changes,
          stored: () => service.stored()[part],
          elsewhere: (text) => (part === 'goal' ? service.goalElsewhere(text) : service.rename(text)),
          hold: service.holdChanges,
        };
      },
      open: async () => void renderApp('/writer/o1'),
      field: async () => (await screen.findByTestId(`${part}-field`)) as Field,
      save: async (events) => events.tab(),
    }),
  ),
];

/** Types `words` at the end of the field, as the person does. */
async function typeAtEnd(events: Events, field: Field, words: string) {
  await events.click(field);
  field.setSelectionRange(field.value.length, field.value.length);
  await events.keyboard(words);
}

describe('a save of an edited item names the stored state it builds on', () => {
  it.each(CASES)('$page: the first save builds on the item as read, the next one on what the first stored', async (page) => {
    const service = page.serve();
    const events = userEvent.setup();
    await page.open(events);
    const [one, two] = page.words;
    await typeAtEnd(events, await page.field(events), one);
    await page.save(events);
    await waitFor(() => expect(service.stored()).toBe(`${page.start}${one}`));
    expect(service.saves[0]).toMatchObject({ [page.member]: `${page.start}${one}`, base: { [page.member]: page.start } });
    await typeAtEnd(events, await page.field(events), two);
    await page.save(events);
    await waitFor(() => expect(service.stored()).toBe(`${page.start}${one}${two}`));
    expect(service.saves[1]).toMatchObject({ base: { [page.member]: `${page.start}${one}` } });
    expect(screen.queryByTestId('stored-change')).toBeNull();
  }, 30_000);

  it.each(CASES)(
    '$page: changed elsewhere while the page is open and focused, a save of words typed then is refused; the words stay, the page shows the other state, and "Save my version" stores them on it',
    async (page) => {
      const service = page.serve();
      const events = userEvent.setup();
      await page.open(events);
      const field = await page.field(events);
      // stored elsewhere with the page focused: nothing reads it
      service.elsewhere('Stored elsewhere');
      const [mine] = page.words;
      await typeAtEnd(events, field, mine);
      await page.save(events);
      const notice = await screen.findByTestId('stored-change');
      expect(service.saves).toHaveLength(1);
      expect(service.stored()).toBe('Stored elsewhere');
      expect(await page.field(events)).toHaveValue(`${page.start}${mine}`);
      await events.click(within(notice).getByRole('button', { name: 'Show the other version' }));
      expect(within(notice).getByTestId('stored-other')).toHaveTextContent('Stored elsewhere');
      await events.click(within(notice).getByRole('button', { name: 'Save my version' }));
      await waitFor(() => expect(service.stored()).toBe(`${page.start}${mine}`));
      expect(service.saves.at(-1)).toMatchObject({ [page.member]: `${page.start}${mine}`, base: { [page.member]: 'Stored elsewhere' } });
      await waitFor(() => expect(screen.queryByTestId('stored-change')).toBeNull());
    },
    30_000,
  );

  it.each(CASES)('$page: words typed on while the page\'s own save runs are no change made elsewhere: the next save stores them', async (page) => {
    const service = page.serve();
    const events = userEvent.setup();
    await page.open(events);
    const [one, two] = page.words;
    const release = service.hold();
    await typeAtEnd(events, await page.field(events), one);
    await page.save(events);
    await waitFor(() => expect(service.saves).toHaveLength(1));
    await typeAtEnd(events, await page.field(events), two);
    release();
    await waitFor(() => expect(service.stored()).toBe(`${page.start}${one}`));
    // the save typed on meanwhile: sent once the first has answered, built on its answer
    await page.save(events);
    await waitFor(() => expect(service.stored()).toBe(`${page.start}${one}${two}`));
    expect(service.saves.at(-1)).toMatchObject({ base: { [page.member]: `${page.start}${one}` } });
    expect(screen.queryByTestId('stored-change')).toBeNull();
    expect(await page.field(events)).toHaveValue(`${page.start}${one}${two}`);
  }, 30_000);
});
