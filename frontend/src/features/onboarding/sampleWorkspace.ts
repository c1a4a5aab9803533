// The sample step of onboarding: make sure the three sample notes exist (by trimmed
// title, so a retry only adds what is missing), finish the onboarding and say which note
// to open. The operations are given by the caller, so the order of work is testable.

export const SAMPLE_PAGE_SIZE = 100;

export interface SampleNote {
  title: string;
  /** The note body as stored: the editor's HTML. */
  body: string;
}

export type SampleStatus =
  | { step: 'checking' }
  | { step: 'adding'; current?: number; total?: number }
  | { step: 'finishing' }
  | { step: 'opening' };

export interface SampleOperations {
  /** Preference write; its failure is ignored. */
  savePreferredLanguage(language: string): Promise<unknown>;
  listNotes(offset: number, limit: number): Promise<{ items: { note_id: string; title: string }[] }>;
  createNote(note: SampleNote & { language_code?: string }): Promise<{ note_id: string }>;
  completeOnboarding(): Promise<unknown>;
  onStatus(status: SampleStatus): void;
  /** The path that will open, told before the onboarding is completed. */
  onTarget?(path: string): void;
}

/** Runs one attempt; answers the path to open. Rejects with the first failure (notes made before it stay). */
export async function prepareSampleWorkspace(
  samples: readonly SampleNote[],
  language: string | null,
  ops: SampleOperations,
): Promise<string> {
  ops.onStatus({ step: 'checking' });
  if (language) {
    try {
      await ops.savePreferredLanguage(language);
    } catch {
      // the language is a preference; the samples matter more
    }
  }

  const wanted = new Map(samples.map((sample) => [sample.title.trim(), sample]));
  const present = new Set<string>();
  let opened: string | null = null;
  for (let offset = 0; ; offset += SAMPLE_PAGE_SIZE) {
    const page = await ops.listNotes(offset, SAMPLE_PAGE_SIZE);
    const items = Array.isArray(page.items) ? page.items : [];
    for (const item of items) {
      const title = String(item.title ?? '').trim();
      present.add(title);
      if (opened === null && wanted.has(title)) opened = item.note_id;
    }
    if (items.length < SAMPLE_PAGE_SIZE) break;
  }

  const missing = samples.filter((sample) => !present.has(sample.title.trim()));
  ops.onStatus({ step: 'adding' });
  for (const [index, sample] of missing.entries()) {
    ops.onStatus({ step: 'adding', current: index + 1, total: missing.length });
    const created = await ops.createNote({ ...sample, ...(language ? { language_code: language } : {}) });
    if (opened === null) opened = created.note_id;
  }

  const target = opened ? `/notes/${encodeURIComponent(opened)}` : '/sessions';
  ops.onStatus({ step: 'finishing' });
  ops.onTarget?.(target);
  await ops.completeOnboarding();
  ops.onStatus({ step: 'opening' });
  return target;
}
