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
 * keeps its place among them. Null when the sent words are no longer in the field as they were
 * sent (changed while they were stored): then none of its words can leave it.
 */
export function withoutSent(now: FieldText, sent: string): FieldText | null {
  if (sent === '') return now;
  const at = now.text.indexOf(sent);
  if (at < 0) return null;
  const place = (offset: number) => (offset <= at ? offset : offset >= at + sent.length ? offset - sent.length : at);
  return { text: now.text.slice(0, at) + now.text.slice(at + sent.length), start: place(now.start), end: place(now.end) };
}

/** What a text capture's words were stored as, while the field holds them changed. */
export type StoredCapture =
  /** A note: the field's words are its next version, built on `version`. */
  | { kind: 'note'; noteId: string; version: number; body: string; title: string }
  /** A web address, stored as a source: the field's words are a capture of their own. */
  | { kind: 'url'; url: string }
  /** The note the words were stored as was changed or removed elsewhere since: the field's words are a capture of their own. */
  | { kind: 'changed'; title: string };

/**
 * The field once a text capture (`sent`, stored as `made`) is stored, and what its words now
 * build on. When the field still holds the sent words as they were sent, they leave it, and
 * the rest is a capture of its own. When they were changed while they were sent (a word put
 * in or taken out, or all of them replaced), every word stays: they are those of `made`
 * changed, and the next capture stores them as such (a note's next version).
 */
export function settleCapture(now: FieldText, sent: string, made: StoredCapture): { field: FieldText; builds: StoredCapture | null } {
  const left = withoutSent(now, sent);
  return left ? { field: left, builds: null } : { field: now, builds: made };
}

/** The words stored already of what the field builds on, or null when none are. */
function storedWords(builds: StoredCapture | null): string | null {
  if (builds?.kind === 'note') return builds.body;
  if (builds?.kind === 'url') return builds.url;
  return null;
}

/** Whether the field holds words that are not stored: none when it holds nothing but what it builds on. */
export function holdsUnsaved(text: string, builds: StoredCapture | null): boolean {
  const words = text.trim();
  return words !== '' && words !== storedWords(builds);
}

/** What a press of the sheet's save button sends. */
export type CaptureSend =
  | { kind: 'nothing' }
  | { kind: 'note'; title: string; body: string }
  | { kind: 'url'; url: string }
  /** The field's words as the next version of the note they build on. */
  | { kind: 'version'; noteId: string; base: number; title: string; body: string };

/**
 * The capture a press makes of the field's `text`: words that build on a stored note are
 * its next version (also when they now look like a web address), a lone web address is a URL
 * source, anything else a quick note; nothing when the field holds no words that are not
 * stored. The scheme of an address is sent lower-cased, as the service reads it.
 */
export function nextCapture(text: string, builds: StoredCapture | null, fallbackTitle: string): CaptureSend {
  if (!holdsUnsaved(text, builds)) return { kind: 'nothing' };
  const body = text.trim();
  const title = quickNoteTitle(text, fallbackTitle);
  if (builds?.kind === 'note') return { kind: 'version', noteId: builds.noteId, base: builds.version, title, body };
  const { url, isUrl } = detectUrl(text);
  if (isUrl && url) return { kind: 'url', url: url.replace(/^https?/i, (scheme) => scheme.toLowerCase()) };
  return { kind: 'note', title, body };
}

/**
 * Whether a refused next version says that the note is no longer as the words were stored in
 * it: removed (404), or changed elsewhere since (409, and 412 of a conditional write).
 */
export function noteNoLongerAsStored(error: unknown): boolean {
  const status = getErrorStatus(error);
  return status === 404 || status === 409 || status === 412;
}

export type UrlRefusalKey =
  | 'url_refused_private'
  | 'url_refused_unresolved'
  | 'url_refused_invalid'
  | 'url_check_failed'
  | 'url_bad_port'
  | 'url_bad_ipv6'
  | 'url_bad_escape'
  | 'url_bad_host'
  | 'url_malformed';

export interface UrlRefusal {
  /** The text of the `inbox` namespace that says why. */
  key: UrlRefusalKey;
  /** Whether sending the same address again may be stored: only when the check itself could not finish, or the name may resolve later. */
  retry: boolean;
}

/** Whether the browser reads `text` as an address (the service reads addresses by the same rules). */
function parses(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/**
 * What is written wrong in an http or https address that cannot be read as one: its port (not
 * a number from 0 to 65535), an IPv6 address in brackets, a "%" in the site name that two
 * hexadecimal digits do not follow, or the site name otherwise (missing, or not a name or an
 * address). Null when the address reads, or when none of these is the fault.
 */
export function malformedPart(address: string): UrlRefusalKey | null {
  const scheme = /^https?:\/\//i.exec(address);
  if (!scheme || parses(address)) return null;
  // the authority ends at the path, the query or the fragment; the user info ends at its last "@"
  const authority = address.slice(scheme[0].length).split(/[/?#\\]/, 1)[0] ?? '';
  const hostPort = authority.slice(authority.lastIndexOf('@') + 1);
  let host = hostPort;
  let port: string | null = null;
  if (hostPort.startsWith('[')) {
    const close = hostPort.indexOf(']');
    if (close < 0 || !parses(`http://${hostPort.slice(0, close + 1)}/`)) return 'url_bad_ipv6';
    host = hostPort.slice(0, close + 1);
    const after = hostPort.slice(close + 1);
    if (after !== '' && !after.startsWith(':')) return 'url_bad_host';
    if (after !== '') port = after.slice(1);
  } else {
    const colon = hostPort.lastIndexOf(':');
    if (colon >= 0) {
      host = hostPort.slice(0, colon);
      port = hostPort.slice(colon + 1);
    }
  }
  if (port && !(/^[0-9]+$/.test(port) && Number(port) <= 65535)) return 'url_bad_port';
  if (/%(?![0-9a-f]{2})/i.test(host)) return 'url_bad_escape';
  if (!parses(`http://${host}/`)) return 'url_bad_host';
  return null;
}

// The service's refusals of an address it will not fetch, by the message it answers them with.
const URL_REFUSALS: Readonly<Record<string, UrlRefusal>> = {
  'Only HTTP/HTTPS URLs allowed': { key: 'url_refused_invalid', retry: false },
  'URL has no host': { key: 'url_bad_host', retry: false },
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
// an address the service could not read: which part is written wrong is found here
const UNREADABLE = 'Invalid URL format';

/**
 * Why the service refused to save the web address `url` (a 400 answer of the URL capture), or
 * null for any other failure. An address it could not read says which part of it is written
 * wrong.
 */
export function urlRefusal(error: unknown, url: string): UrlRefusal | null {
  if (getErrorStatus(error) !== 400) return null;
  const message = serverReason(error);
  if (message.startsWith(CHECK_FAILED)) return { key: 'url_check_failed', retry: true };
  if (message === UNREADABLE) return { key: malformedPart(url) ?? 'url_malformed', retry: false };
  return URL_REFUSALS[message] ?? null;
}
