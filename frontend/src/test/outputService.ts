import { screen, waitFor } from '@testing-library/react';
import type userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { expect } from 'vitest';
import writer from '../i18n/messages/writer/en.json';
import { fakeToken, user } from './fixtures';
import { renderApp } from './render';
import { builtOnOlder, refusal, written } from './conditionalWrite';
import { API, server } from './server';

// One output ("Garden", o1) of the writer's workspace behind the requests the page makes. The
// fake service stores each generation as a version, as the real one does, unless it was told to
// stop the output's generation meanwhile: a page that only aborts its request may not be heard
// before the answer is whole (the real service learns of it when it next writes). Draft
// generations and polishes, outline generations, stops, saves, status changes and readings of
// the output can be held, to act while they run. Each write moves the output's update stamp; a
// change or a version save built on an older state than the one stored (its `base`, its
// `base_version_number`) is refused with 409 and the output as stored, as the real service
// refuses it.

export type OutlineEntry = { id: string; title: string; level: number; description: string | null };
export const OUTLINE: OutlineEntry[] = [
  { id: 'a', title: 'Roses', level: 2, description: null },
  { id: 'b', title: 'Tulips', level: 2, description: null },
];
export const NEW_OUTLINE: OutlineEntry[] = [{ id: 'c', title: 'Lilies', level: 2, description: null }];
export const CITATION = { id: 'c1', doc_id: 'n1', title: 'Roses need sun', snippet: 'sun', number: 1, anchor_id: null };

export interface StoredVersion {
  version_id: string;
  version_number: number;
  outline: OutlineEntry[];
  body: string | null;
  citations: (typeof CITATION)[];
  created_at: string;
}

/** Versions stored before the page opens: their outline and body, oldest first. */
export type Seed = [OutlineEntry[], string | null][];

export function serveOutput(seed: Seed = []) {
  const versions: StoredVersion[] = [];
  const drafts = ['The first draft [1].', 'The second draft [1].', 'The third draft [1].'];
  const outlines = [OUTLINE, NEW_OUTLINE];
  let status = 'draft';
  let title = 'Garden';
  let goal = 'roses garden';
  let tags: string[] = [];
  /** How many writes the output has had: its update stamp. */
  let writes = 0;
  const touch = () => void (writes += 1);
  /** The bodies of the creates and of the changes of the output, in order. */
  const creates: Record<string, unknown>[] = [];
  const changes: Record<string, unknown>[] = [];
  /** Creates wait for this while it is set, before they create anything. */
  let holdCreates: Promise<void> | null = null;
  const store = (outline: OutlineEntry[], body: string | null, citations: (typeof CITATION)[]) => {
    const number = versions.length + 1;
    const version: StoredVersion = { version_id: `v${number}`, version_number: number, outline, body, citations, created_at: `2026-12-0${Math.min(number, 9)}T10:05:00Z` };
    versions.push(version);
    touch();
    return version;
  };
  for (const [outline, body] of seed) store(outline, body, body ? [CITATION] : []);
  /** Each draft generation waits for its release before it ends. */
  const pending: (() => void)[] = [];
  /** Readings of the output wait for this while it is set: they answer after what the test does meanwhile. */
  let holdReads: Promise<void> | null = null;
  /** The same, for readings that find the versions only once they are let through. */
  let holdFreshReads: Promise<void> | null = null;
  /** Draft generations, once their version is stored, wait for this before they answer. */
  let holdAnswers: Promise<void> | null = null;
  /** Saves of a version wait for this while it is set, before they store anything. */
  let holdSaves: Promise<void> | null = null;
  /** Changes of the output (its status) wait for this while it is set, before they change anything. */
  let holdChanges: Promise<void> | null = null;
  /** Outline generations wait for this while it is set, before they store anything. */
  let holdOutlines: Promise<void> | null = null;
  /** Stops of the output's generation wait for this while it is set, before they stop anything. */
  let holdStops: Promise<void> | null = null;
  /** The generations that run, each with whether it was stopped. */
  const running = new Set<{ stopped: boolean }>();
  /** Generations stopped before their answer: nothing of them is stored. */
  let abandoned = 0;
  /** Starts a generation: answers what its answer asks, once its model is done, before it stores anything. */
  const begin = () => {
    const run = { stopped: false };
    running.add(run);
    return () => {
      running.delete(run);
      if (!run.stopped) return null;
      abandoned += 1;
      return stream(`event: error\ndata: Generation stopped.\n\n`);
    };
  };
  let outlineRequests = 0;
  let stopRequests = 0;
  let saveRequests = 0;
  /** How many readings of the output have answered. */
  let reads = 0;
  /** The base each version save named (undefined: none). */
  const versionBases: (number | undefined)[] = [];
  let reviewTriggers = 0;
  const output = () => ({
    output_id: 'o1',
    doc_id: 'o1',
    vault_id: 'v',
    output_type: 'standard',
    title,
    goal,
    tags,
    status,
    latest_version: versions.at(-1) ?? null,
    created_at: '2026-12-01T10:00:00Z',
    updated_at: `2026-12-01T10:00:00.${String(writes).padStart(3, '0')}Z`,
  });
  const refused = () => refusal({ output: output() });
  const stream = (events: string) => new HttpResponse(events, { headers: { 'content-type': 'text/event-stream' } });
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    // the library, where the sidebar's link leads
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    // the outputs list, which opens the output
    http.get(`${API}/outputs`, () => HttpResponse.json({ outputs: [output()], total: 1 })),
    http.get(`${API}/outputs/suggestions`, () => HttpResponse.json({ suggestions: [] })),
    http.get(`${API}/outputs/o1`, async () => {
      // the versions as the reading finds them; the title as it leaves, for a test to see it arrive
      if (holdFreshReads) await holdFreshReads;
      const answer = output();
      if (holdReads) await holdReads;
      reads += 1;
      return HttpResponse.json({ output: { ...answer, title } });
    }),
    http.patch(`${API}/outputs/o1`, async ({ request }) => {
      const sent = (await request.json()) as { status?: string; title?: string; goal?: string; tags?: string[]; base?: object };
      changes.push(sent);
      if (holdChanges) await holdChanges;
      if (builtOnOlder(output(), sent)) return refused();
      const body = written(sent);
      touch();
      status = body.status ?? status;
      title = body.title ?? title;
      goal = body.goal ?? goal;
      tags = body.tags ?? tags;
      return HttpResponse.json({ output: output() });
    }),
    // the new-output form creates it
    http.post(`${API}/outputs`, async ({ request }) => {
      const body = (await request.json()) as { title: string; goal?: string; tags?: string[] };
      creates.push(body);
      if (holdCreates) await holdCreates;
      title = body.title;
      goal = body.goal ?? '';
      tags = body.tags ?? [];
      touch();
      return HttpResponse.json({ output: output() }, { status: 201 });
    }),
    // the review of a complete output, not run yet
    http.get(`${API}/outputs/o1/review`, () => HttpResponse.json({ claims_count: 0, conflicts_count: 0, voice_findings_count: 0 })),
    http.post(`${API}/outputs/o1/review/trigger`, () => {
      reviewTriggers += 1;
      return HttpResponse.json({ triggered: false, claims_count: 0, conflicts_count: 0, voice_findings_count: 0 });
    }),
    http.get(`${API}/outputs/o1/versions`, () =>
      HttpResponse.json({ versions: [...versions].reverse().map(({ version_id, version_number, created_at }) => ({ version_id, version_number, created_at })) }),
    ),
    http.get(`${API}/outputs/o1/versions/:id`, ({ params }) => {
      const version = versions.find((stored) => stored.version_id === params.id);
      return version ? HttpResponse.json({ version }) : HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'Not found' } }, { status: 404 });
    }),
    http.post(`${API}/outputs/o1/retrieve-evidence`, () =>
      HttpResponse.json({
        evidence: [{ doc_id: 'n1', doc_type: 'note', title: 'Roses need sun', snippet: 'sun', score: 0.8, source: 'fts', anchor_id: null }],
        has_sufficient_evidence: true,
        warning: null,
      }),
    ),
    http.post(`${API}/outputs/o1/versions`, async ({ request }) => {
      saveRequests += 1;
      const body = (await request.json()) as { outline: OutlineEntry[]; body?: string; citations: (typeof CITATION)[]; base_version_number?: number };
      versionBases.push(body.base_version_number);
      if (holdSaves) await holdSaves;
      if (body.base_version_number !== undefined && body.base_version_number !== (versions.at(-1)?.version_number ?? 0)) return refused();
      return HttpResponse.json({ version: store(body.outline, body.body ?? null, body.citations) }, { status: 201 });
    }),
    http.post(`${API}/outputs/o1/generate-outline`, async () => {
      outlineRequests += 1;
      const ending = begin();
      if (holdOutlines) await holdOutlines;
      const left = ending();
      if (left) return left;
      const outline = outlines.shift() ?? NEW_OUTLINE;
      const { version_id } = store(outline, null, []);
      return stream(`event: outline\ndata: ${JSON.stringify(outline)}\n\nevent: done\ndata: ${JSON.stringify({ output_id: 'o1', version_id })}\n\n`);
    }),
    http.post(`${API}/outputs/o1/generate-draft`, async ({ request }) => {
      const { outline } = (await request.json()) as { outline: OutlineEntry[] };
      const body = drafts.shift() ?? 'Another draft [1].';
      const ending = begin();
      await new Promise<void>((resolve) => pending.push(resolve));
      const left = ending();
      if (left) return left;
      const { version_id } = store(outline, body, [CITATION]);
      if (holdAnswers) await holdAnswers;
      return stream(`event: chunk\ndata: ${body}\n\nevent: done\ndata: ${JSON.stringify({ body, citations: [CITATION], version_id })}\n\n`);
    }),
    // the polished draft keeps the outline of the version that was the latest when the polish
    // started, as the service does
    http.post(`${API}/outputs/o1/polish-draft`, async ({ request }) => {
      const sent = (await request.json()) as { body: string; citations: (typeof CITATION)[] };
      const body = `Polished: ${sent.body}`;
      const outline = versions.at(-1)?.outline ?? [];
      const ending = begin();
      await new Promise<void>((resolve) => pending.push(resolve));
      const left = ending();
      if (left) return left;
      const { version_id } = store(outline, body, sent.citations);
      return stream(`event: chunk\ndata: ${body}\n\nevent: done\ndata: ${JSON.stringify({ body, citations: sent.citations, version_id })}\n\n`);
    }),
    // the page's "Leave" while a generation runs: nothing of it is stored from now on
    http.post(`${API}/outputs/o1/stop-generation`, async () => {
      stopRequests += 1;
      if (holdStops) await holdStops;
      const stopping = [...running].filter((run) => !run.stopped);
      for (const run of stopping) run.stopped = true;
      if (stopping.length > 0) status = 'draft';
      return HttpResponse.json({ output_id: 'o1', stopped: stopping.length > 0, status });
    }),
  );
  /** Holds what `set` holds until the returned release is called. */
  const holder = (set: (held: Promise<void> | null) => void) => () => {
    let release!: () => void;
    set(new Promise<void>((resolve) => (release = resolve)));
    return () => {
      set(null);
      release();
    };
  };
  return {
    versions,
    bodies: () => versions.map((version) => version.body),
    /** The versions stored after the first two (the outline and the first draft): their outline titles and body. */
    storedLater: () => versions.slice(2).map(({ outline, body }) => [outline.map((item) => item.title), body]),
    outlineRequests: () => outlineRequests,
    saveRequests: () => saveRequests,
    /** How many readings of the output have answered. */
    reads: () => reads,
    versionBases,
    /** How many times a review was asked for. */
    reviewTriggers: () => reviewTriggers,
    status: () => status,
    /** Renames the output: the readings that answer from now on show the title, which a test can wait for. */
    rename: (next: string) => {
      title = next;
      touch();
    },
    /** Another window stores a version of the output. */
    storeElsewhere: (outline: OutlineEntry[], body: string | null) => void store(outline, body, []),
    /** Another window changes the output's goal. */
    goalElsewhere: (next: string) => {
      goal = next;
      touch();
    },
    /** Ends the draft generation or the polish that runs. */
    finish: async () => {
      await waitFor(() => expect(pending).toHaveLength(1));
      pending.shift()!();
    },
    /** Holds the saves of versions from now on; the returned function lets them through. */
    holdSaves: holder((held) => (holdSaves = held)),
    /** Holds the readings of the output from now on; the returned function lets them through. */
    holdReads: holder((held) => (holdReads = held)),
    /** Holds the readings of the output from now on, which find the versions stored by the time they are let through. */
    holdFreshReads: holder((held) => (holdFreshReads = held)),
    /** Holds the answers of draft generations from now on, once their version is stored. */
    holdAnswers: holder((held) => (holdAnswers = held)),
    /** Holds the changes of the output (its status, title, goal, tags) from now on; the returned function lets them through. */
    holdChanges: holder((held) => (holdChanges = held)),
    /** Holds the creates of outputs from now on; the returned function lets them through. */
    holdCreates: holder((held) => (holdCreates = held)),
    /** The bodies of the creates sent. */
    creates,
    /** The bodies of the changes of the output sent. */
    changes,
    /** The title, goal and tags the output stores. */
    stored: () => ({ title, goal, tags }),
    /** Holds the outline generations from now on; the returned function lets them through. */
    holdOutlines: holder((held) => (holdOutlines = held)),
    /** Holds the stops of the output's generation from now on; the returned function lets them through. */
    holdStops: holder((held) => (holdStops = held)),
    /** How many times the page asked to stop the output's generation. */
    stopRequests: () => stopRequests,
    /** How many generations were stopped before their answer, storing nothing. */
    abandoned: () => abandoned,
  };
}

export type OutputService = ReturnType<typeof serveOutput>;

type Events = ReturnType<typeof userEvent.setup>;
const t = writer.outputs;
const primary = () => screen.getByTestId('guide-primary');

/** Opens the outputs list, then the output from it (so that Back leads to the list); answers the router. */
export async function openFromList(events: Events): Promise<Router> {
  const { router } = renderApp('/writer');
  await events.click(await screen.findByRole('link', { name: /Garden/ }));
  await screen.findByTestId('guide-bar');
  return router;
}

type Router = ReturnType<typeof renderApp>['router'];

/**
 * Opens the output on the Outline step with its evidence chosen, as a new user would: by its
 * address, or from the outputs list (so that Back leads to the list); answers the router.
 */
export async function openOutlineStep(events: Events, fromList = false): Promise<Router> {
  const router = fromList ? await openFromList(events) : renderApp('/writer/o1').router;
  await events.click(await screen.findByTestId('guide-primary'));
  await screen.findByText(t.guide_evidence_chosen);
  await events.click(primary());
  await screen.findByText(t.guide_outline_none);
  return router;
}

/** Opens the output and generates its outline, then opens the Draft step without a draft; answers the router. */
export async function openDraftStep(events: Events, fromList = false): Promise<Router> {
  const router = await openOutlineStep(events, fromList);
  await events.click(await screen.findByRole('button', { name: t.generate_outline }));
  await screen.findByText(t.guide_outline_ready);
  await events.click(primary());
  await screen.findByText(t.guide_draft_none);
  return router;
}

/** Opens the output and generates its outline and first draft, as a new user would; answers the router. */
export async function openFirstDraft(service: OutputService, events: Events, fromList = false): Promise<Router> {
  const router = await openDraftStep(events, fromList);
  await events.click(await screen.findByRole('button', { name: t.generate_draft }));
  await service.finish();
  await waitFor(() => expect(screen.getByTestId('draft-view')).toHaveTextContent('The first draft'));
  expect(screen.getByTestId('guide-description')).toHaveTextContent(t.guide_draft_generated);
  expect(service.bodies()).toEqual([null, 'The first draft [1].']);
  return router;
}

/**
 * The first draft generated, the person's own words added in its editor and the caret put
 * after "The first", where the person goes on typing; answers the editor.
 */
export async function editFirstDraftMidText(service: OutputService, events: Events): Promise<HTMLTextAreaElement> {
  await openFirstDraft(service, events);
  await addToDraft(events, ' Mine.');
  const area = screen.getByTestId('draft-editor') as HTMLTextAreaElement;
  area.setSelectionRange(9, 9);
  return area;
}

/** Adds the person's own words to the draft, in its editor. */
export async function addToDraft(events: Events, words = ' Mine.') {
  if (!screen.queryByTestId('draft-editor')) await events.click(screen.getByTestId('edit-source'));
  await events.type(screen.getByTestId('draft-editor'), words);
}
