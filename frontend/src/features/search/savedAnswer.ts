import { documentPath, resolveDocKind } from '../../lib/documents';
import type { AnswerCitation } from './api';

// A search answer kept as a note: its title, and its body as markdown (the page
// turns it into the editor's HTML before storing it). Kept as an insight: its title.

export const SAVED_ANSWER_TITLE_MAX = 120;
/** The longest insight title the server takes; a query may be longer. */
export const SAVED_INSIGHT_TITLE_MAX = 500;

/** The first `max` characters: whole characters, never half a pair. */
const firstChars = (text: string, max: number) => Array.from(text).slice(0, max).join('');

/** "Saved answer: {query}", cut to 120 characters. */
export function savedAnswerTitle(prefix: string, query: string): string {
  return firstChars(`${prefix}: ${query}`, SAVED_ANSWER_TITLE_MAX);
}

/** The query as the title of an insight, cut to 500 characters. */
export function savedInsightTitle(query: string): string {
  return firstChars(query, SAVED_INSIGHT_TITLE_MAX);
}

export interface SavedAnswerLabels {
  heading: string;
  question: string;
  answer: string;
  sources: string;
  confidence: string;
  untitled: string;
  /** The label of a citation's kind. */
  kindLabel: (kind: string) => string;
  /** The label of a confidence, or undefined for an unknown value. */
  confidenceLabel: (confidence: string) => string | undefined;
}

export interface SavedAnswer {
  query: string;
  answer: string;
  citations: readonly Pick<AnswerCitation, 'doc_id' | 'doc_type' | 'title'>[];
  confidence?: string | null;
}

// Link texts keep their brackets and backslashes literal.
const linkText = (text: string) => text.replace(/[\\[\]]/g, (c) => `\\${c}`);

export function savedAnswerMarkdown(saved: SavedAnswer, labels: SavedAnswerLabels): string {
  const lines = [`# ${labels.heading}`, '', `## ${labels.question}`, saved.query, '', `## ${labels.answer}`, saved.answer];
  if (saved.citations.length > 0) {
    lines.push('', `## ${labels.sources}`);
    for (const citation of saved.citations) {
      const kind = resolveDocKind(citation.doc_type);
      const title = citation.title?.trim() || labels.untitled;
      const href = documentPath(kind, citation.doc_id);
      lines.push(`- ${href ? `[${linkText(title)}](${href})` : title} · ${labels.kindLabel(kind)}`);
    }
  }
  const confidence = saved.confidence?.trim();
  if (confidence) lines.push('', `## ${labels.confidence}`, labels.confidenceLabel(confidence) ?? confidence);
  return lines.join('\n');
}
