import type { Citation, EvidenceItem, OutlineItem, Output, OutputVersion, VersionSummary } from './api';

// The rules of the writer pages that hold no UI: types and statuses, the
// outline read from a generation, citation markers, the text that is copied,
// the steps a version opens on, the guide bar's row and the evidence choice.

export const OUTPUT_TYPES = ['short', 'standard', 'deep'] as const;
export type WriterType = (typeof OUTPUT_TYPES)[number];

const LEGACY_TYPES: Record<string, WriterType> = { memo: 'short', brief: 'short', article: 'standard', report: 'deep' };

/** The list filter of a `type` address parameter: a type, or "all". */
export function filterType(value: string | null | undefined): WriterType | 'all' {
  const v = (value ?? '').trim().toLowerCase();
  if ((OUTPUT_TYPES as readonly string[]).includes(v)) return v as WriterType;
  return LEGACY_TYPES[v] ?? 'all';
}

/** Message key of a stored type's label; older names keep their own labels. */
export function typeLabelKey(type: string | null | undefined): string {
  switch (type) {
    case 'short':
    case 'deep':
    case 'memo':
    case 'brief':
      return `type_${type}`;
    case 'report':
      return 'type_deep';
    default:
      return 'type_standard';
  }
}

export type StatusKey = 'draft' | 'generating' | 'complete';
export function statusKey(status: string | null | undefined): StatusKey {
  return status === 'generating' || status === 'complete' ? status : 'draft';
}

// ---------------------------------------------------------------- outline

const text = (value: unknown): string => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));

/** Outline items of a generation's content: a JSON list, or one line per item. */
export function parseOutline(content: string): OutlineItem[] {
  const trimmed = content.trim();
  if (!trimmed) return [];
  if (trimmed.startsWith('[')) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(trimmed);
    } catch {
      parsed = undefined;
    }
    if (Array.isArray(parsed)) {
      return parsed.map((element, index) => {
        const item = element && typeof element === 'object' ? (element as Record<string, unknown>) : {};
        const id = item.id === undefined || item.id === null || item.id === '' ? `section-${index}` : text(item.id);
        const rawLevel = Number(item.level);
        const level = item.level === undefined || item.level === null || !Number.isFinite(rawLevel) ? 1 : rawLevel;
        const description = item.description === undefined || item.description === null ? null : text(item.description);
        return { id, title: text(item.title), level, description };
      });
    }
  }
  return trimmed
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((raw, index) => {
      const line = raw.trim();
      const level = line.startsWith('###') ? 3 : line.startsWith('##') ? 2 : 1;
      const title = line.replace(/^#+\s*/, '').replace(/^\d+\.\s/, '');
      return { id: `section-${index}`, title, level, description: null };
    });
}

// ---------------------------------------------------------------- citations

const optionalText = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** Citations of a generation's result, each member checked. */
export function normalizeCitations(value: unknown): Citation[] | null {
  if (!Array.isArray(value)) return null;
  return value
    .filter((item): item is Record<string, unknown> => Boolean(item) && typeof item === 'object')
    .map((item) => {
      const citation: Citation = {
        id: text(item.id),
        doc_id: text(item.doc_id),
        title: text(item.title),
        snippet: text(item.snippet),
        anchor_id: optionalText(item.anchor_id),
      };
      if (typeof item.number === 'number' && Number.isFinite(item.number)) citation.number = item.number;
      const version = optionalText(item.doc_version_id);
      if (version !== null) citation.doc_version_id = version;
      const chunk = optionalText(item.chunk_id);
      if (chunk !== null) citation.chunk_id = chunk;
      if (typeof item.doc_type === 'string') citation.doc_type = item.doc_type;
      return citation;
    });
}

/** "[n]" with one to three digits, not directly followed by "(" (a markdown link). */
const MARKER = /\[(\d{1,3})\](?!\()/g;

export function citationNumberAt(citation: Citation, index: number): number {
  return typeof citation.number === 'number' ? citation.number : index + 1;
}

export interface NumberedCitation extends Citation {
  shownNumber: number;
}

/** The citations whose number the text cites. */
export function citedCitations(draft: string, citations: readonly Citation[]): NumberedCitation[] {
  if (!draft.trim()) return [];
  const cited = new Set<number>();
  for (const match of draft.matchAll(MARKER)) cited.add(Number(match[1]));
  return citations
    .map((citation, index) => ({ ...citation, shownNumber: citationNumberAt(citation, index) }))
    .filter((citation) => cited.has(citation.shownNumber));
}

/** The draft as copied: no citation markers, at most one blank line in a row. */
export function copyText(draft: string): string {
  return draft
    .replace(MARKER, '')
    .replace(/(\r?\n){3,}/g, '\n\n')
    .trim();
}

// ---------------------------------------------------------------- steps

export type Step = 1 | 2 | 3 | 4 | 5;
export const STEPS: readonly Step[] = [1, 2, 3, 4, 5];

export interface StepState {
  current: Step;
  completed: Step[];
}

/**
 * The steps a version opens on. A body is reachable whatever the outline: with a body the
 * Draft and Finalize steps are open, and the page opens on Finalize when the outline is there
 * too, else on Draft (where the outline can be made again); an outline alone opens Draft.
 */
export function stepsForVersion(version: Pick<OutputVersion, 'outline' | 'body'> | null | undefined): StepState {
  const hasOutline = (version?.outline?.length ?? 0) > 0;
  const hasBody = Boolean(version?.body);
  const completed: Step[] = [1];
  if (hasOutline || hasBody) completed.push(2, 3);
  if (hasBody) completed.push(4);
  const current: Step = hasOutline && hasBody ? 5 : hasOutline || hasBody ? 4 : 1;
  return { current, completed };
}

/** Step n is open when step n - 1 is completed; step 1 always is. */
export function stepOpen(step: Step, completed: readonly Step[]): boolean {
  return step === 1 || completed.includes((step - 1) as Step);
}

/**
 * What the workspace holds that the newest saved version does not: nothing, only what a
 * generation wrote that its service did not say it stored (an outline or a draft the person has
 * not changed since), what an earlier version keeps (the draft a new outline was generated over,
 * or a kept draft opened again), or the person's own edits.
 */
export type UnsavedState = 'none' | 'generated' | 'kept' | 'edited';

/** What the outline and the draft hold that no saved version has, and the draft text in force. */
export interface WorkspaceUnsaved {
  outline: UnsavedState;
  draft: UnsavedState;
  draftText: string;
}

/**
 * The question a generation asks before it starts, by the catalogue words it is asked in:
 * `replace` (the generated content takes the place of unsaved content), `regenerate_draft`
 * (the edited draft is saved as a version first, then replaced) and `new_outline` (the edited
 * draft is saved with the outline first, then the outline is replaced).
 */
export type ReplaceQuestion = 'replace' | 'regenerate_draft' | 'new_outline';

/**
 * Every question the workspace asks before it replaces unsaved content without leaving the
 * page: a generation's, and opening a stored version in its place (`open_kept`, the kept draft
 * of the Draft step; `show_version`, a version chosen on the Finalize step).
 */
export type WorkspaceQuestion = ReplaceQuestion | 'open_kept' | 'show_version';

/** Whether the draft holds the person's own words that no version has. */
export function draftHoldsEdits(unsaved: WorkspaceUnsaved): boolean {
  return unsaved.draft === 'edited' && unsaved.draftText.trim() !== '';
}

/**
 * The question a generation of `part` asks first, or null when it starts at once. What a
 * generation wrote is stored by the service as it ends, so only the person's own edits are
 * asked about; an edited draft is saved as a version first by either generation (an outline
 * generation stores a version without a body, which would leave the draft in no version).
 * An outline generation also asks about an outline that is not saved.
 */
export function questionBeforeGenerating(part: 'outline' | 'draft', unsaved: WorkspaceUnsaved): ReplaceQuestion | null {
  if (part === 'draft') return draftHoldsEdits(unsaved) ? 'regenerate_draft' : null;
  if (draftHoldsEdits(unsaved)) return 'new_outline';
  return unsaved.outline !== 'none' ? 'replace' : null;
}

/** What a version holds, as the page holds it: the outline, the draft text and the citations in force. */
export interface VersionContent {
  outline: OutlineItem[];
  body: string;
  citations: Citation[];
}

const sameItems = <T>(a: readonly T[], b: readonly T[], key: (item: T) => string) =>
  a.length === b.length && a.every((item, index) => key(item) === key(b[index] as T));
const outlineKey = (item: OutlineItem) => JSON.stringify([item.id, item.title, item.level, item.description ?? null]);
const citationKey = (c: Citation) =>
  JSON.stringify([c.id, c.doc_id, c.title, c.snippet, c.number ?? null, c.anchor_id ?? null, c.doc_version_id ?? null, c.chunk_id ?? null, c.doc_type ?? null]);

/** Whether two contents are the same version's: the same outline, text and citations. */
export function sameContent(a: VersionContent, b: VersionContent | null): boolean {
  if (!b) return false;
  return a.body === b.body && sameItems(a.outline, b.outline, outlineKey) && sameItems(a.citations, b.citations, citationKey);
}

export interface GuideInput {
  status: string;
  step: Step;
  evidenceCount: number;
  chosenCount: number;
  outlineCount: number;
  draftText: string;
  unsaved: UnsavedState;
  /** The draft shown is the version a draft generation stored, not changed since. */
  generated: boolean;
  /** An action runs (a generation, completing) during which the editors take no input. */
  busy: boolean;
}

export type GuideRow =
  | 'busy'
  | 'complete'
  | 'goal'
  | 'evidence_chosen'
  | 'evidence_none'
  | 'outline_ready'
  | 'outline_none'
  | 'draft_unsaved'
  | 'draft_generated'
  | 'draft_not_stored'
  | 'draft_kept'
  | 'draft_saved'
  | 'draft_none'
  | 'draft_no_evidence'
  | 'finalize';

/** The guide bar's row: first match wins. */
export function guideRow(input: GuideInput): GuideRow {
  // the bar names what runs while the editors take no input, instead of asking for more
  if (input.busy) return 'busy';
  if (input.status === 'complete') return 'complete';
  const hasDraft = input.draftText.trim() !== '';
  switch (input.step) {
    case 1:
      return 'goal';
    case 2:
      return input.chosenCount > 0 ? 'evidence_chosen' : 'evidence_none';
    case 3:
      return input.outlineCount > 0 ? 'outline_ready' : 'outline_none';
    case 4:
      // without chosen evidence there is nothing to write from (the choice is
      // not kept across a reload): the bar says so beside its disabled button
      if (!hasDraft) return input.chosenCount > 0 ? 'draft_none' : 'draft_no_evidence';
      // what an earlier version keeps, or what a generation wrote that no version is known to
      // hold, is not in the newest version, but holds no edits of the person; a draft the
      // service stored as it generated it is the newest version
      if (input.unsaved === 'edited') return 'draft_unsaved';
      if (input.unsaved === 'kept') return 'draft_kept';
      if (input.unsaved === 'generated') return 'draft_not_stored';
      return input.generated ? 'draft_generated' : 'draft_saved';
    default:
      return 'finalize';
  }
}

export function guideTone(row: GuideRow): 'complete' | 'ready' | 'info' {
  if (row === 'complete') return 'complete';
  return ['evidence_chosen', 'outline_ready', 'draft_unsaved', 'draft_generated', 'draft_not_stored', 'draft_kept', 'draft_saved', 'finalize'].includes(row)
    ? 'ready'
    : 'info';
}

/** "Step n/5" of the guide bar: the step shown, which the bar's words are about; 5 once the output is complete. */
export function progressStep(input: Pick<GuideInput, 'status' | 'step'>): Step {
  return input.status === 'complete' ? 5 : input.step;
}

// ---------------------------------------------------------------- evidence

/** Retrieved evidence followed by manual evidence, first item of each doc id only. */
export function evidenceList(retrieved: readonly EvidenceItem[], manual: readonly EvidenceItem[]): EvidenceItem[] {
  const seen = new Set<string>();
  const list: EvidenceItem[] = [];
  for (const item of [...retrieved, ...manual]) {
    if (seen.has(item.doc_id)) continue;
    seen.add(item.doc_id);
    list.push(item);
  }
  return list;
}

// The service words its warning about thin evidence in one English sentence: that one is
// shown in the interface language, any other warning as it comes.
const EVIDENCE_WARNING_KEYS: Record<string, string> = {
  'Limited evidence found. Consider adding more notes or sources about this topic.': 'evidence_limited',
};

/** The evidence search's warning as a message key of `outputs`, or as the text itself. */
export function evidenceWarning(warning: string): { key: string } | { text: string } {
  const key = EVIDENCE_WARNING_KEYS[warning.trim()];
  return key ? { key } : { text: warning };
}

/**
 * The selection after a new search: new finds are chosen, except those the
 * previous search found too and the user had unchosen; chosen manual items
 * stay; chosen items of the previous search that are gone are dropped.
 */
export function selectionAfterSearch(
  previous: readonly EvidenceItem[],
  found: readonly EvidenceItem[],
  selection: ReadonlySet<string>,
): Set<string> {
  const before = new Set(previous.map((item) => item.doc_id));
  const next = new Set<string>();
  for (const id of selection) if (!before.has(id)) next.add(id);
  for (const item of found) {
    const unchosen = before.has(item.doc_id) && !selection.has(item.doc_id);
    if (!unchosen) next.add(item.doc_id);
  }
  return next;
}

/** The draft text in force: the edited draft, else the latest version's body. */
export function draftInForce(edited: string | null, output: Pick<Output, 'latest_version'> | null | undefined): string {
  return edited ?? output?.latest_version?.body ?? '';
}

/**
 * The newest stored version whose body is not blank, for a Draft step whose text in force is
 * blank (a new outline is stored without a body, so after a reload the draft it replaced is in
 * an older version): versions are read newest first until one holds a body. Null when none
 * does or a reading fails.
 */
export async function findKeptDraft(
  versions: readonly VersionSummary[],
  read: (versionId: string) => Promise<Pick<OutputVersion, 'body'> | null | undefined>,
): Promise<VersionSummary | null> {
  const newestFirst = [...versions].sort((a, b) => b.version_number - a.version_number);
  for (const version of newestFirst) {
    let body: string | null | undefined;
    try {
      body = (await read(version.version_id))?.body;
    } catch {
      return null;
    }
    if (body?.trim()) return version;
  }
  return null;
}
