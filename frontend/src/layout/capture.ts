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

export interface FieldText {
  text: string;
  start: number;
  end: number;
}

/**
 * The field once a stored capture's words leave it: `sent` is the text the capture sent, and
 * `now` the field as it is when the capture is stored, with its selection. Words typed since
 * (before, after or, when the caret was moved, around the sent ones) stay, and the selection
 * keeps its place among them. When the sent words are no longer in the field as they were
 * sent (changed while it was stored), nothing leaves it.
 */
export function withoutSent(now: FieldText, sent: string): FieldText {
  const at = sent === '' ? -1 : now.text.indexOf(sent);
  if (at < 0) return now;
  const place = (offset: number) => (offset <= at ? offset : offset >= at + sent.length ? offset - sent.length : at);
  return { text: now.text.slice(0, at) + now.text.slice(at + sent.length), start: place(now.start), end: place(now.end) };
}
