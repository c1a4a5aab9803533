import type { Citation, EvidenceItem, OutlineItem, Output, OutputVersion } from './api';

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

/** The steps a version opens on. */
export function stepsForVersion(version: Pick<OutputVersion, 'outline' | 'body'> | null | undefined): StepState {
  const hasOutline = (version?.outline?.length ?? 0) > 0;
  const hasBody = Boolean(version?.body);
  const completed: Step[] = [1];
  if (hasOutline) completed.push(2, 3);
  if (hasOutline && hasBody) completed.push(4);
  const current: Step = hasOutline && hasBody ? 5 : hasOutline ? 4 : 1;
  return { current, completed };
}

/** Step n is open when step n - 1 is completed; step 1 always is. */
export function stepOpen(step: Step, completed: readonly Step[]): boolean {
  return step === 1 || completed.includes((step - 1) as Step);
}

/**
 * What the workspace holds that no saved version has: nothing, only what a generation wrote
 * (an outline or a draft the person has not changed since), or the person's own edits.
 */
export type UnsavedState = 'none' | 'generated' | 'edited';

/**
 * Whether a generation asks before it replaces a part that holds `unsaved` content. A draft
 * generation first keeps the text in force as a version, so nothing is lost: it asks only
 * about the person's own edits, to say that they are kept. An outline generation keeps
 * nothing first, so it asks about any outline that is not saved.
 */
export function asksBeforeReplacing(part: 'outline' | 'draft', unsaved: UnsavedState): boolean {
  return part === 'draft' ? unsaved === 'edited' : unsaved !== 'none';
}

export interface GuideInput {
  status: string;
  step: Step;
  evidenceCount: number;
  chosenCount: number;
  outlineCount: number;
  draftText: string;
  unsaved: UnsavedState;
}

export type GuideRow =
  | 'complete'
  | 'goal'
  | 'evidence_chosen'
  | 'evidence_none'
  | 'outline_ready'
  | 'outline_none'
  | 'draft_unsaved'
  | 'draft_generated'
  | 'draft_saved'
  | 'draft_none'
  | 'draft_no_evidence'
  | 'finalize';

/** The guide bar's row: first match wins. */
export function guideRow(input: GuideInput): GuideRow {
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
      // what a generation just wrote is not saved yet, but holds no edits of the person
      if (input.unsaved === 'edited') return 'draft_unsaved';
      return input.unsaved === 'generated' ? 'draft_generated' : 'draft_saved';
    default:
      return 'finalize';
  }
}

export function guideTone(row: GuideRow): 'complete' | 'ready' | 'info' {
  if (row === 'complete') return 'complete';
  return ['evidence_chosen', 'outline_ready', 'draft_unsaved', 'draft_generated', 'draft_saved', 'finalize'].includes(row) ? 'ready' : 'info';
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
