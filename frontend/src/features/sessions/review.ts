import type { EvidenceRef } from '../../api/records';
import type { PrincipleCandidate, SessionSummary } from './api';

// The ended session's review: which state the summary and the insights are in,
// which step the review leads with, and the principle note drafted from a
// candidate. Texts are keys of the `session_review` namespace.

/** How often the review reloads the session while generated content is on its way. */
export const REVIEW_POLL_MS = 2_000;
/** How long a "done" status may stay without content before the wording turns to "delayed". */
export const DONE_WITHOUT_CONTENT_MS = 12_000;

export type GenerationPhase = 'pending' | 'generating' | 'finalizing' | 'delayed' | 'failed' | 'skipped' | 'none';
export type PrimaryStep = 'summary' | 'insights' | null;

export interface ReviewInput {
  messageCount: number;
  outputSummary: string | null | undefined;
  summaryStatus: string | null | undefined;
  insightStatus: string | null | undefined;
  hasTriplet: boolean;
  /** How long the summary status has been "done" without a summary, in ms (0 when not so). */
  summaryDoneWaitMs: number;
  /** The same for the insights status without a triplet. */
  insightsDoneWaitMs: number;
  /** A generation request of this page is running. */
  requestingSummary: boolean;
  requestingInsights: boolean;
}

export interface ReviewState {
  hasMessages: boolean;
  summaryPresent: boolean;
  summary: GenerationPhase;
  insights: GenerationPhase;
  summaryBusy: boolean;
  insightsGenerating: boolean;
  ready: boolean;
  primaryStep: PrimaryStep;
  polling: boolean;
}

function phase(status: string | null | undefined, hasContent: boolean, doneWaitMs: number): GenerationPhase {
  switch (status) {
    case 'pending':
    case 'generating':
    case 'failed':
    case 'skipped':
      return status;
    case 'done':
      if (hasContent) return 'none';
      return doneWaitMs >= DONE_WITHOUT_CONTENT_MS ? 'delayed' : 'finalizing';
    default:
      return 'none';
  }
}

export function isBlank(text: string | null | undefined): boolean {
  return !text || text.trim() === '';
}

/** A status "done" that still lacks its content: the clock of the delayed wording runs. */
export function doneWithoutContent(status: string | null | undefined, hasContent: boolean): boolean {
  return status === 'done' && !hasContent;
}

export function reviewState(input: ReviewInput): ReviewState {
  const hasMessages = input.messageCount > 0;
  const summaryPresent = !isBlank(input.outputSummary);
  const summary = phase(input.summaryStatus, summaryPresent, input.summaryDoneWaitMs);
  const insights = phase(input.insightStatus, input.hasTriplet, input.insightsDoneWaitMs);
  const summaryBusy = input.requestingSummary || summary === 'pending' || summary === 'generating' || summary === 'finalizing';
  const insightsGenerating = input.requestingInsights || insights === 'generating';
  let primaryStep: PrimaryStep = null;
  if (hasMessages && !summaryPresent) primaryStep = 'summary';
  else if (hasMessages && !input.hasTriplet) primaryStep = 'insights';
  const waiting = (p: GenerationPhase) => p === 'pending' || p === 'generating' || p === 'finalizing' || p === 'delayed';
  return {
    hasMessages,
    summaryPresent,
    summary,
    insights,
    summaryBusy,
    insightsGenerating,
    ready: !hasMessages || summaryPresent,
    primaryStep,
    polling: waiting(summary) || waiting(insights),
  };
}

export interface StepView {
  title: 'generate_summary' | 'generate_insights';
  text: string;
  button: string;
  disabled: boolean;
}

const SUMMARY_TEXT: Record<GenerationPhase, string> = {
  finalizing: 'summary_finalizing',
  delayed: 'summary_delayed',
  pending: 'summary_generating',
  generating: 'summary_generating',
  failed: 'summary_failed',
  skipped: 'summary_skipped',
  none: 'summary_placeholder',
};

const INSIGHTS_TEXT: Record<GenerationPhase, string> = {
  pending: 'insights_pending',
  finalizing: 'insights_finalizing',
  delayed: 'insights_delayed',
  failed: 'insights_failed',
  skipped: 'insights_skipped',
  generating: 'insights_ready_prompt',
  none: 'insights_ready_prompt',
};

/** The primary step card: its text and its button's label and state. */
export function stepView(state: ReviewState, requesting: boolean): StepView | null {
  if (state.primaryStep === 'summary') {
    const p = state.summary;
    const text = SUMMARY_TEXT[p];
    let button = 'generate_summary';
    if (p === 'finalizing') button = text;
    else if (p === 'delayed' || p === 'failed') button = 'try_again';
    else if (p === 'pending' || p === 'generating') button = 'generating';
    if (requesting && p !== 'finalizing') button = 'generating';
    return { title: 'generate_summary', text, button, disabled: state.summaryBusy || !state.hasMessages };
  }
  if (state.primaryStep === 'insights') {
    const p = state.insights;
    const text = INSIGHTS_TEXT[p];
    let button = 'generate_insights';
    if (p === 'finalizing') button = text;
    else if (p === 'delayed' || p === 'failed') button = 'try_again';
    else if (p === 'pending' || state.insightsGenerating) button = 'generating';
    if (requesting && p !== 'finalizing') button = 'generating';
    const disabled = state.insightsGenerating || p === 'pending' || p === 'finalizing' || !state.hasMessages;
    return { title: 'generate_insights', text, button, disabled };
  }
  return null;
}

/** The hint under the done button. */
export function doneHint(state: ReviewState): string {
  if (!state.hasMessages) return 'done_hint_empty';
  return state.ready ? 'done_hint_ready' : 'done_hint_not_ready';
}

/** The text of the summary card when there is no summary and nothing is generating. */
export function summaryWaitingText(state: ReviewState): string {
  return SUMMARY_TEXT[state.summary];
}

/** The text of the insights card when there is no triplet. */
export function insightsWaitingText(state: ReviewState): string {
  if (!state.summaryPresent || state.summaryBusy) return 'insights_after_summary';
  if (state.insightsGenerating) return 'generating';
  return INSIGHTS_TEXT[state.insights];
}

/** The transcript starts open only when no summary is coming. */
export function transcriptOpensAtFirst(outputSummary: string | null | undefined, summaryStatus: string | null | undefined): boolean {
  return isBlank(outputSummary) && (summaryStatus === 'skipped' || summaryStatus === null || summaryStatus === undefined);
}

/** The structured summary when at least one of its lists holds something; null shows the markdown. */
export function structuredSummary(json: Partial<SessionSummary> | null | undefined): SessionSummary | null {
  if (!json) return null;
  const list = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : []);
  const out: SessionSummary = {
    key_points: list(json.key_points),
    decisions: list(json.decisions),
    assumptions: list(json.assumptions),
    open_questions: list(json.open_questions),
    next_actions: list(json.next_actions),
    references: list(json.references),
  };
  return Object.values(out).some((items) => items.length > 0) ? out : null;
}

/** The label key of an evidence reference's source type (the insight cards' buttons). */
export function evidenceTypeKey(sourceType: string | null | undefined): string {
  const type = (sourceType ?? '').trim().toLowerCase();
  switch (type) {
    case 'note':
    case 'decision':
    case 'insight':
    case 'output':
    case 'message':
      return `evidence_${type}`;
    case 'session':
    case 'think_session':
      return 'evidence_session';
    case 'source':
    case 'web':
    case 'file':
    case 'audio':
    case 'video':
      return 'evidence_source';
    default:
      return 'evidence_unknown';
  }
}

/** The label key of a document type ("think_session" reads as "session"); unknown types are sources. */
export function docTypeKey(docType: string | null | undefined): string {
  const type = (docType ?? '').trim().toLowerCase();
  const known: Record<string, string> = {
    note: 'doc_note',
    source: 'doc_source',
    session: 'doc_session',
    think_session: 'doc_session',
    insight: 'doc_insight',
    output: 'doc_output',
    message: 'doc_message',
    local_vault: 'doc_local_vault',
  };
  return known[type] ?? 'doc_source';
}

export function policyKey(policy: string | null | undefined): string {
  switch (policy) {
    case 'strict':
      return 'policy_strict';
    case 'balanced':
      return 'policy_balanced';
    case 'lenient':
      return 'policy_lenient';
    default:
      return 'policy_default';
  }
}

/** Any non-empty strength other than high and medium counts as low; none shows no badge. */
export function strengthKey(strength: string | null | undefined): string | null {
  if (!strength) return null;
  if (strength === 'high') return 'strength_high';
  if (strength === 'medium') return 'strength_medium';
  return 'strength_low';
}

/** A candidate's text collapsed to one line and cut to 120 characters, for accessible names. */
export function candidateName(text: string): string {
  return text.replace(/\s+/g, ' ').trim().slice(0, 120);
}

export interface PrincipleDraft {
  draftId: string;
  title: string;
  body: string;
  tags: string[];
}

/** The principle note drafted from a candidate; `sourceLabel` names an evidence reference's type. */
export function principleDraft(
  sessionId: string,
  candidate: Pick<PrincipleCandidate, 'text' | 'when_applies' | 'evidence_refs'>,
  nowMs: number,
  sourceLabel: (ref: EvidenceRef) => string,
): PrincipleDraft {
  const lines = ['## Principle', '', candidate.text, '', '## When it applies', ''];
  for (const condition of candidate.when_applies ?? []) lines.push(`- ${condition}`);
  lines.push('', '## Why', '', '', '## Evidence', '');
  for (const ref of candidate.evidence_refs ?? []) lines.push(`- [${sourceLabel(ref)}] ${(ref.snippet_text ?? '').slice(0, 100)}`);
  lines.push('', '## Exceptions', '');
  return {
    draftId: `principle-${sessionId}-${nowMs}`,
    title: candidate.text.slice(0, 200),
    body: lines.join('\n'),
    tags: ['principle', 'session-review'],
  };
}

/** The message id of a "#msg-…" fragment, else null. */
export function messageIdOfHash(hash: string): string | null {
  const raw = /^#msg-(.+)$/.exec(hash)?.[1];
  if (!raw) return null;
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}
