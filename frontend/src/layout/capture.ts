// Quick capture: a text that is nothing but one web address becomes a URL
// source; anything else becomes a quick note.

import { getErrorStatus, serverReason } from '../api/errors';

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

export type UrlRefusalKey = 'url_refused_private' | 'url_refused_unresolved' | 'url_refused_invalid' | 'url_check_failed';

export interface UrlRefusal {
  /** The text of the `inbox` namespace that says why. */
  key: UrlRefusalKey;
  /** Whether sending the same address again may be stored: only when the check itself could not finish, or the name may resolve later. */
  retry: boolean;
}

// The service's refusals of an address it will not fetch, by the message it answers them with.
const URL_REFUSALS: Readonly<Record<string, UrlRefusal>> = {
  'Invalid URL format': { key: 'url_refused_invalid', retry: false },
  'Only HTTP/HTTPS URLs allowed': { key: 'url_refused_invalid', retry: false },
  'URL has no host': { key: 'url_refused_invalid', retry: false },
  'URL is required': { key: 'url_refused_invalid', retry: false },
  'Cloud metadata endpoints not allowed': { key: 'url_refused_private', retry: false },
  'Local/internal hosts not allowed': { key: 'url_refused_private', retry: false },
  'Private/local IP addresses not allowed': { key: 'url_refused_private', retry: false },
  'URL resolves to private/internal IP address': { key: 'url_refused_private', retry: false },
  // a name that does not resolve now may once this computer is online again
  'Failed to resolve hostname': { key: 'url_refused_unresolved', retry: true },
  'Hostname does not resolve to any address': { key: 'url_refused_unresolved', retry: true },
  'URL hostname validation timed out': { key: 'url_check_failed', retry: true },
};
const CHECK_FAILED = 'URL hostname validation failed: ';

/** Why the service refused to save a web address (a 400 answer of the URL capture), or null for any other failure. */
export function urlRefusal(error: unknown): UrlRefusal | null {
  if (getErrorStatus(error) !== 400) return null;
  const message = serverReason(error);
  if (message.startsWith(CHECK_FAILED)) return { key: 'url_check_failed', retry: true };
  return URL_REFUSALS[message] ?? null;
}
