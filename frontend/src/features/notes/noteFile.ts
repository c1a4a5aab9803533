// The markdown file a note downloads as.

export const NOTE_FILE_TYPE = 'text/markdown;charset=utf-8';

/**
 * "{title}-{note id}.md" with the title reduced to a-z, 0-9, "-", "_" and "."
 * (white space as "-", at most 80 characters, "note" when nothing is left) and
 * the id to letters, digits, "-" and "_", so that no name can point elsewhere.
 */
export function noteFileName(title: string | null | undefined, noteId: string, untitled = 'Untitled'): string {
  let base = (title?.trim() ? title : untitled).toLowerCase();
  base = base.replace(/\s+/g, '-');
  base = base.replace(/[^a-z0-9\-_.]/g, '');
  base = base.replace(/-+/g, '-');
  base = base.replace(/^[-_.]+|[-_.]+$/g, '');
  base = base.slice(0, 80);
  if (!base) base = 'note';
  const id = noteId.replace(/[^A-Za-z0-9\-_]/g, '');
  return `${base}-${id}.md`;
}

/** "# title", the tags line when there are tags, and the body's markdown, ending in a line break. */
export function noteMarkdownFile(
  title: string | null | undefined,
  tags: readonly string[],
  markdown: string,
  untitled = 'Untitled',
): string {
  const lines = [`# ${title?.trim() ? title.trim() : untitled}`];
  if (tags.length > 0) lines.push('', `Tags: ${tags.join(', ')}`);
  lines.push('', markdown.trim());
  return `${lines.join('\n')}\n`;
}
