import { markdownParser } from './markdownParser';
import { sanitizeNoteHtml } from './sanitize';

// Markdown into HTML that may be stored or shown as a note body: GitHub-flavoured
// markdown through the markdown parser, then the sanitizer (`sanitize.ts`). This
// module carries the parser: pages that only sometimes convert load it with
// `loadMarkdown` (`markdownLoader.ts`).

export { sanitizeNoteHtml };

export function markdownToHtml(markdown: string | null | undefined): string {
  if (!markdown) return '';
  const html = markdownParser.parse(markdown) as string;
  return sanitizeNoteHtml(html);
}
