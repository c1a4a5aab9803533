// Quick capture: a text that is nothing but one web address becomes a URL
// source; anything else becomes a quick note.

const URL_PATTERN = /https?:\/\/\S+/i;

export function detectUrl(text: string): { url: string | null; isUrl: boolean } {
  const trimmed = text.trim();
  const url = URL_PATTERN.exec(trimmed)?.[0] ?? null;
  return { url, isUrl: url !== null && url === trimmed };
}

export const TITLE_LIMIT = 80;

/** Title of a quick note: its first non-empty line, shortened to 77 characters and "..." when longer than 80. */
export function quickNoteTitle(text: string, fallback: string): string {
  const line = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l.length > 0);
  if (!line) return fallback;
  const chars = Array.from(line);
  if (chars.length <= TITLE_LIMIT) return line;
  return `${chars.slice(0, 77).join('').trim()}...`;
}

export const CAPTURE_ACCEPT = '.pdf,.txt,.md,.docx,.mp3,.wav,.m4a,.png,.jpg,.jpeg,.gif,.webp,.svg';
