import type { Insight } from '../../api/records';
import type { SessionFileBackRequest } from './api';

// The review tools of an ended session: reading an improvement bundle, the
// suggestions it offers for filing back, its graph additions and the drafts
// the service saved on its own. Bundles are read guardedly: members may be
// missing or of another shape in older stored bundles.

export interface BundleNode {
  entity_id?: string | null;
  canonical_name?: string | null;
}

export interface BundleEdge {
  from_entity_id?: string | null;
  to_entity_id?: string | null;
  relation_type?: string | null;
}

export interface BundleStepObject {
  step_number?: number | null;
  tool_input?: string | null;
  tool_output_summary?: string | null;
}

/** The members of an improvement bundle the review reads. */
export interface ReviewBundle {
  bundle_id: string;
  generated_at?: string | null;
  stage_status?: { stage: string; status: string; error?: string | null }[] | null;
  synthesis_result?: { summary?: string | null; reasoning_steps?: (string | BundleStepObject)[] | null } | null;
  evidence_references?: { source_type?: string | null; source_id?: string | null; snippet_text?: string | null }[] | null;
  insight_triplet?: { assumptions?: { text?: string | null }[] | null; tensions?: { text?: string | null }[] | null; next_steps?: { text?: string | null }[] | null } | null;
  conflict_findings?: { summary?: string | null; details?: string | null }[] | null;
  memory_suggestion_candidates?: unknown[] | null;
  principle_note_candidates?: { title?: string | null; text?: string | null; when_applies?: string[] | null }[] | null;
  graph_delta_candidates?: { nodes?: BundleNode[] | null; edges?: BundleEdge[] | null } | null;
  follow_up_questions?: string[] | null;
  knowledge_gaps?: string[] | null;
}

const STAGES: Record<string, string> = {
  S0_CONTEXT_BOOTSTRAP: 'stage_context',
  S1_EVIDENCE_FANOUT: 'stage_evidence',
  S2_REASONING_SYNTHESIS: 'stage_reasoning',
  S3_INSIGHT_TRIPLET: 'stage_insights',
  S4_CONFLICT_DISCOVERY: 'stage_conflicts',
  S5_MEMORY_SUGGESTION_CANDIDATES: 'stage_viewpoints',
  S6_GRAPH_DELTA_CANDIDATES: 'stage_graph',
  S7_PRINCIPLE_NOTE_CANDIDATES: 'stage_principles',
  S8_BUNDLE_FINALIZE: 'stage_finalize',
};

export function stageKey(stage: string): string {
  return STAGES[stage] ?? 'analysis_progress';
}

export function stageStatusKey(status: string): string {
  switch (status) {
    case 'ok':
      return 'stage_ok';
    case 'partial':
      return 'stage_partial';
    case 'failed':
      return 'stage_failed';
    default:
      return 'stage_skipped';
  }
}

const list = <T>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);
const trimmed = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

export function bundleNodes(bundle: ReviewBundle): BundleNode[] {
  return list(bundle.graph_delta_candidates?.nodes);
}

export function bundleEdges(bundle: ReviewBundle): BundleEdge[] {
  return list(bundle.graph_delta_candidates?.edges);
}

export interface CandidateInsight {
  title: string;
  statement: string;
  reasoning: string;
}

export function candidateInsights(bundle: ReviewBundle): CandidateInsight[] {
  return list(bundle.memory_suggestion_candidates).map((raw) => {
    const item = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
    return { title: trimmed(item.title), statement: trimmed(item.statement), reasoning: trimmed(item.reasoning) };
  });
}

/** How untitled candidates and concepts are named, in the interface language. */
export interface FallbackNames {
  viewpoint: (n: number) => string;
  principle: (n: number) => string;
}

const ENGLISH_NAMES: FallbackNames = { viewpoint: (n) => `Viewpoint ${n}`, principle: (n) => `Principle note ${n}` };

export interface FileBackSuggestion {
  type: 'insight' | 'principle_note';
  title: string;
  body: string;
  tags: string[];
}

/** What the bundle offers to file into the knowledge base, candidates first, then principles. */
export function fileBackSuggestions(bundle: ReviewBundle, names: FallbackNames = ENGLISH_NAMES): FileBackSuggestion[] {
  const out: FileBackSuggestion[] = [];
  candidateInsights(bundle).forEach((candidate, index) => {
    const title = candidate.title || names.viewpoint(index + 1);
    const parts = [`# ${title}`, candidate.statement, candidate.reasoning ? '## Reasoning' : '', candidate.reasoning];
    out.push({ type: 'insight', title, body: parts.filter(Boolean).join('\n'), tags: ['session', 'improvement', 'insight'] });
  });
  list(bundle.principle_note_candidates).forEach((candidate, index) => {
    const title = trimmed(candidate.title) || names.principle(index + 1);
    const conditions = list(candidate.when_applies).filter((c) => typeof c === 'string');
    const parts = [`# ${title}`, trimmed(candidate.text), conditions.length ? '## When it applies' : '', ...conditions.map((c) => `- ${c}`)];
    out.push({ type: 'principle_note', title, body: parts.filter(Boolean).join('\n'), tags: ['session', 'improvement', 'principle'] });
  });
  return out;
}

export function fileBackRequest(sessionId: string, suggestion: FileBackSuggestion): SessionFileBackRequest {
  return {
    session_id: sessionId,
    title: suggestion.title,
    body: suggestion.body,
    tags: suggestion.tags,
    kind: 'session_synthesis',
    suggestion_type: suggestion.type,
  };
}

export type StepLine = { text: string } | { number: number; input: string; detail: string };

/** One line of "Analysis steps": a text step as it is; an object step's number (else its position), input cut to 120 characters and summary. */
export function reasoningStepLine(step: string | BundleStepObject, position: number): StepLine {
  if (typeof step === 'string') return { text: step };
  const number = typeof step?.step_number === 'number' ? step.step_number : position;
  const input = trimmed(step?.tool_input);
  return { number, input: input.length > 120 ? `${input.slice(0, 120)}…` : input, detail: trimmed(step?.tool_output_summary) };
}

/** The hide key of an edge; null when it lacks an end or its type. */
export function edgeHideKey(edge: BundleEdge): string | null {
  const from = trimmed(edge.from_entity_id);
  const to = trimmed(edge.to_entity_id);
  const type = trimmed(edge.relation_type);
  if (!from || !to || !type) return null;
  return `${from}|${to}|${type}`;
}

export function nodeLabel(node: BundleNode, position: number, concept: (n: number) => string = (n) => `Concept ${n}`): string {
  return trimmed(node.canonical_name) || concept(position);
}

/** The graph page opened on a node or an edge. */
export function graphEditQuery(item: { node: BundleNode } | { edge: BundleEdge }, returnTo: string): string {
  const params = new URLSearchParams();
  if ('node' in item) {
    params.set('q', trimmed(item.node.canonical_name) || trimmed(item.node.entity_id));
    params.set('focus', 'on');
  } else {
    params.set('q', [item.edge.from_entity_id ?? '', item.edge.relation_type ?? '', item.edge.to_entity_id ?? ''].join(' '));
  }
  params.set('returnTo', returnTo);
  return `/graph?${params.toString()}`;
}

/** The search page opened on a text. */
export function searchPath(text: string, returnTo: string): string {
  return `/search?${new URLSearchParams({ q: text.trim(), returnTo }).toString()}`;
}

/** The principle drafts the service saved on its own for this session. */
export function autoSavedDrafts(insights: readonly Insight[] | null | undefined, sessionId: string): Insight[] {
  return (insights ?? []).filter(
    (insight) => (insight.source_session_ids ?? []).includes(sessionId) && (insight.tags ?? []).includes('session-auto'),
  );
}

export interface BundleCounts {
  summary: number;
  evidence: number;
  insights: number;
  conflicts: number;
  suggestions: number;
  openQuestions: number;
  candidates: number;
  principles: number;
  nodes: number;
  edges: number;
}

export function bundleCounts(bundle: ReviewBundle): BundleCounts {
  const triplet = bundle.insight_triplet;
  const candidates = list(bundle.memory_suggestion_candidates).length;
  const principles = list(bundle.principle_note_candidates).length;
  const nodes = bundleNodes(bundle).length;
  const edges = bundleEdges(bundle).length;
  return {
    summary: bundle.synthesis_result ? 1 : 0,
    evidence: list(bundle.evidence_references).length,
    insights: list(triplet?.assumptions).length + list(triplet?.tensions).length + list(triplet?.next_steps).length,
    conflicts: list(bundle.conflict_findings).length,
    suggestions: candidates + principles + nodes + edges,
    openQuestions: list(bundle.follow_up_questions).length + list(bundle.knowledge_gaps).length,
    candidates,
    principles,
    nodes,
    edges,
  };
}

/** A conflict finding's text: its summary, else its details; empty when neither. */
export function findingText(finding: { summary?: string | null; details?: string | null }): string {
  return trimmed(finding.summary) || trimmed(finding.details);
}

/** A date-time in the locale's form, or the raw text when it does not parse. */
export function formatDateTime(text: string | null | undefined, locale: string): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}
