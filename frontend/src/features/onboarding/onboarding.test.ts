import { describe, expect, it } from 'vitest';
import { radioKeyTarget } from '../../lib/keys';
import { detectOnboardingLanguage, ONBOARDING_LANGUAGES } from './languages';
import { prepareSampleWorkspace, type SampleOperations, type SampleStatus } from './sampleWorkspace';

describe('start page languages', () => {
  it('keeps the page order, which is not the order of the supported locales', () => {
    expect(ONBOARDING_LANGUAGES.map((l) => l.code)).toEqual(['en', 'ko', 'zh', 'ja', 'fr', 'es', 'pt']);
  });

  it.each([
    ['ja-JP', 'ja'],
    ['pt-BR', 'pt'],
    ['zh', 'zh'],
    ['de-DE', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('browser %j is detected as %s', (browser, code) => {
    expect(detectOnboardingLanguage(browser)).toBe(code);
  });

  it.each([
    ['ArrowDown', 0, 1],
    ['ArrowRight', 6, 0],
    ['ArrowUp', 0, 6],
    ['ArrowLeft', 3, 2],
    ['Home', 4, 0],
    ['End', 1, 6],
    ['Enter', 1, null],
  ])('%s from %i goes to %j', (key, index, target) => {
    expect(radioKeyTarget(key, index, 7)).toBe(target);
  });
});

const SAMPLES = [
  { title: 'Weekly team sync — Jan 15', body: '<p>a</p>' },
  { title: 'Product direction brainstorm', body: '<p>b</p>' },
  { title: 'Reading notes: Deep Work', body: '<p>c</p>' },
];

function fakeVault(existing: { note_id: string; title: string }[], failOnCreate?: number) {
  const notes = [...existing];
  const log: string[] = [];
  const statuses: SampleStatus[] = [];
  let creates = 0;
  const ops: SampleOperations = {
    savePreferredLanguage: async (language) => {
      log.push(`language ${language}`);
      throw new Error('preferences are not there yet');
    },
    listNotes: async (offset, limit) => {
      log.push(`list ${offset}`);
      return { items: notes.slice(offset, offset + limit) };
    },
    createNote: async (note) => {
      creates += 1;
      if (failOnCreate === creates) throw new Error('refused');
      const created = { note_id: `new-${creates}`, title: note.title };
      notes.push(created);
      log.push(`create ${note.title} ${note.language_code ?? '-'}`);
      return created;
    },
    completeOnboarding: async () => {
      log.push('complete');
    },
    onStatus: (status) => statuses.push(status),
  };
  return { ops, log, statuses, notes };
}

const filler = (n: number) => Array.from({ length: n }, (_, i) => ({ note_id: `n${i}`, title: `Note ${i}` }));

describe('sample workspace', () => {
  it('creates all three in an empty vault, in order, and opens the first', async () => {
    const vault = fakeVault([]);
    await expect(prepareSampleWorkspace(SAMPLES, 'ja', vault.ops)).resolves.toBe('/notes/new-1');
    expect(vault.log).toEqual([
      'language ja',
      'list 0',
      'create Weekly team sync — Jan 15 ja',
      'create Product direction brainstorm ja',
      'create Reading notes: Deep Work ja',
      'complete',
    ]);
    expect(vault.statuses).toEqual([
      { step: 'checking' },
      { step: 'adding' },
      { step: 'adding', current: 1, total: 3 },
      { step: 'adding', current: 2, total: 3 },
      { step: 'adding', current: 3, total: 3 },
      { step: 'finishing' },
      { step: 'opening' },
    ]);
  });

  it('reads 250 notes in three pages, creates only the two missing samples and opens the existing one', async () => {
    const vault = fakeVault([...filler(180), { note_id: 'old', title: '  Product direction brainstorm ' }, ...filler(69)]);
    await expect(prepareSampleWorkspace(SAMPLES, null, vault.ops)).resolves.toBe('/notes/old');
    expect(vault.log.filter((line) => line.startsWith('list'))).toEqual(['list 0', 'list 100', 'list 200']);
    expect(vault.log.filter((line) => line.startsWith('create'))).toEqual([
      'create Weekly team sync — Jan 15 -',
      'create Reading notes: Deep Work -',
    ]);
  });

  it('a second run creates nothing', async () => {
    const vault = fakeVault([]);
    await prepareSampleWorkspace(SAMPLES, 'en', vault.ops);
    vault.log.length = 0;
    await expect(prepareSampleWorkspace(SAMPLES, 'en', vault.ops)).resolves.toBe('/notes/new-1');
    expect(vault.log.filter((line) => line.startsWith('create'))).toEqual([]);
  });

  it('a failure ends the attempt, keeps what was made, and a retry adds only the rest', async () => {
    const vault = fakeVault([], 2);
    await expect(prepareSampleWorkspace(SAMPLES, 'en', vault.ops)).rejects.toThrow('refused');
    expect(vault.log).not.toContain('complete');
    expect(vault.notes.map((n) => n.title)).toEqual(['Weekly team sync — Jan 15']);
    await expect(prepareSampleWorkspace(SAMPLES, 'en', vault.ops)).resolves.toBe('/notes/new-1');
    expect(vault.notes.map((n) => n.title)).toEqual(SAMPLES.map((s) => s.title));
  });

  it('a page of exactly 100 asks for the next one, which may be empty', async () => {
    const vault = fakeVault(filler(100));
    await prepareSampleWorkspace(SAMPLES, 'en', vault.ops);
    expect(vault.log.filter((line) => line.startsWith('list'))).toEqual(['list 0', 'list 100']);
  });
});
