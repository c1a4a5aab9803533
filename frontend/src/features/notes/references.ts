import type { ContextCard } from '../../api/records';
import { addQueryParam, documentPath, resolveDocKind } from '../../lib/documents';
import { escapeHtml } from '../../lib/text';

// The related material of the note page's side panel: the search query made
// from the note, how a found card is labelled and linked, and the "Related
// links" block that "Insert links" adds to the note.

/** Queries shorter than this are not searched. */
export const MIN_REFERENCE_QUERY_CHARS = 24;
/** Below this the shown references are cleared. */
export const CLEAR_REFERENCES_BELOW_CHARS = 12;
export const MAX_REFERENCES = 10;

/** The title, the first 500 characters of the plain text and the first eight tags, one per line. */
export function referenceQuery(title: string, plainText: string, tags: readonly string[]): string {
  return [title.trim(), plainText.slice(0, 500), tags.slice(0, 8).join(' ')].join('\n').trim();
}

export type ReferenceKind = 'notes' | 'sources' | 'sessions' | 'insights' | 'outputs';

const SESSION_KINDS = new Set(['think_session', 'session', 'message']);
const INSIGHT_KINDS = new Set(['insight', 'memory', 'decision', 'compiled_knowledge', 'knowledge']);

export function referenceKind(card: Pick<ContextCard, 'doc_type' | 'note_type' | 'decision_id'>): ReferenceKind {
  const kind = resolveDocKind(card.doc_type, card.note_type, card.decision_id);
  if (kind === 'note') return 'notes';
  if (SESSION_KINDS.has(kind)) return 'sessions';
  if (INSIGHT_KINDS.has(kind)) return 'insights';
  if (kind === 'output') return 'outputs';
  return 'sources';
}

export type SignalKind = 'keyword' | 'meaning' | 'graph' | 'combined';

export function signalKind(source: string | null | undefined): SignalKind {
  const value = (source ?? '').trim().toLowerCase();
  if (value === 'keyword' || value === 'fts' || value === 'text') return 'keyword';
  if (value === 'vector' || value === 'semantic') return 'meaning';
  if (value === 'graph') return 'graph';
  return 'combined';
}

/** The page of a card's document with `returnTo`, or undefined when it has none. */
export function referenceHref(
  card: Pick<ContextCard, 'doc_type' | 'note_type' | 'decision_id' | 'doc_id'>,
  returnTo: string,
): string | undefined {
  const kind = resolveDocKind(card.doc_type, card.note_type, card.decision_id);
  const id = kind === 'insight' && card.decision_id ? card.decision_id : card.doc_id;
  const path = documentPath(kind, id, { noteType: card.note_type });
  return path ? addQueryParam(path, 'returnTo', returnTo) : undefined;
}

/** The references of a search: the cards without the note itself, at most ten. */
export function referencesOf(cards: readonly ContextCard[] | undefined, noteId: string): ContextCard[] {
  return (cards ?? []).filter((card) => card.doc_id !== noteId).slice(0, MAX_REFERENCES);
}

export interface RelatedLink {
  title: string;
  href: string;
}

/**
 * An href as it may stand in the note's HTML: as is, as `appendLinksHtml` writes it,
 * and as the editor writes it back (apostrophes left bare).
 */
const hrefForms = (href: string) => {
  const escaped = escapeHtml(href);
  return [href, escaped, escaped.replaceAll('&#39;', "'")];
};

/** The links not yet in the note: in markdown as "(link)", in HTML as an href. */
export function linksNotInNote(links: readonly RelatedLink[], content: string, mode: 'markdown' | 'rich'): RelatedLink[] {
  return links.filter((link) =>
    mode === 'markdown'
      ? !content.includes(`(${link.href})`)
      : !hrefForms(link.href).some((href) => content.includes(`href="${href}"`)),
  );
}

const escapeMarkdownTitle = (title: string) => title.replace(/[[\]()`]/g, '\\$&');

/** The markdown with a "## {heading}" line (unless present) and one "- [title](link)" line per link. */
export function appendLinksMarkdown(markdown: string, links: readonly RelatedLink[], heading: string): string {
  const headingLine = `## ${heading}`;
  const lines = links.map((link) => `- [${escapeMarkdownTitle(link.title)}](${link.href})`);
  const base = markdown.replace(/\s+$/, '');
  const parts = [base];
  if (!markdown.includes(headingLine)) parts.push(headingLine);
  return `${parts.filter(Boolean).join('\n\n')}\n\n${lines.join('\n')}\n`;
}

/** The HTML with a bold "{heading}" paragraph and a bullet list of the links. */
export function appendLinksHtml(html: string, links: readonly RelatedLink[], heading: string): string {
  const items = links
    .map((link) => `<li><p><a href="${escapeHtml(link.href)}">${escapeHtml(link.title)}</a></p></li>`)
    .join('');
  return `${html}<p><strong>${escapeHtml(heading)}</strong></p><ul>${items}</ul>`;
}
