// Text preparation for the markdown view: the quoted-content markers that
// model answers carry, and the plain reading of a markdown text.

export const CITATION_SNIPPET_CHARS = 240;

/** Removes "[QUOTED_CONTENT_START…]" with the white space after it, and "[QUOTED_CONTENT_END]" with one line break before and the white space after. */
export function stripQuotedMarkers(text: string): string {
  return text.replace(/\[QUOTED_CONTENT_START[^\]]*\]\s*/g, '').replace(/(?:\r?\n)?\[QUOTED_CONTENT_END\]\s*/g, '');
}

const WHOLE_FENCE = /^```[\w+-]*[ \t]*\r?\n([\s\S]*?)\r?\n```$/;

/**
 * The plain reading: the content of a text that is one fenced code block, then
 * without the backticks of inline code, the marks of bold text and the "> " of
 * quoted lines.
 */
export function plainMarkdownText(text: string): string {
  let out = stripQuotedMarkers(text);
  const fence = WHOLE_FENCE.exec(out.trim());
  if (fence) out = fence[1] ?? '';
  return out
    .replace(/`([^`\n]+)`/g, '$1')
    .replace(/\*\*([^*\n]+?)\*\*/g, '$1')
    .replace(/__([^_\n]+?)__/g, '$1')
    .replace(/^> /gm, '');
}

/** A citation's snippet as the pop-over shows it: plain, at most 240 characters. */
export function citationSnippet(snippet: string | null | undefined): string {
  const plain = plainMarkdownText(snippet ?? '').trim();
  const chars = [...plain];
  return chars.length > CITATION_SNIPPET_CHARS ? chars.slice(0, CITATION_SNIPPET_CHARS).join('') : plain;
}
