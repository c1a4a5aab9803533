import { Marked, type Token } from 'marked';

// The one markdown parser of the application: GitHub-flavoured markdown, no
// soft line breaks as <br>. The markdown view renders its tokens as React
// elements; the note conversion renders them as HTML for the editor.

export const markdownParser = new Marked({ gfm: true, breaks: false, async: false });

/** The block tokens of a markdown text. */
export function markdownTokens(markdown: string): Token[] {
  return markdownParser.lexer(markdown);
}

let reader: DOMParser | null = null;

/**
 * The text of markdown source with its character references ("&amp;", "&#169;",
 * "&copy;") resolved. Every "<" is escaped first, so the reading makes no
 * element; it happens in a document that runs and loads nothing.
 */
export function decodeEntities(text: string): string {
  if (!text.includes('&')) return text;
  reader ??= new DOMParser();
  // The leading "x" keeps white space at the start, which the parser would drop before the body.
  const body = reader.parseFromString(`x${text.replace(/</g, '&lt;')}`, 'text/html').body;
  return (body.textContent ?? '').slice(1);
}
