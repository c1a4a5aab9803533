import { isSafeReturnPath } from './returnPath';

// Links found in notes, sources, vault files and model answers. Only web
// addresses, mail addresses, paths inside the application and the citation
// scheme are kept; everything else (javascript:, data:, file:, custom
// schemes, protocol-relative addresses) is dropped.

export const CITATION_SCHEME = 'lumeth-cite:';

const CONTROL = /[\u0000-\u001f\u007f]/;
const SCHEME = /^([a-z][a-z0-9+.-]*):/i;

export function safeContentHref(href: string | null | undefined): string | null {
  if (typeof href !== 'string') return null;
  if (CONTROL.test(href)) return null;
  const value = href.trim();
  if (!value) return null;
  const scheme = SCHEME.exec(value)?.[1]?.toLowerCase();
  if (scheme) {
    if (scheme === 'http' || scheme === 'https') return isParsableUrl(value) ? value : null;
    if (scheme === 'mailto') return value;
    if (`${scheme}:` === CITATION_SCHEME) return /^lumeth-cite:\d{1,4}$/i.test(value) ? value : null;
    return null;
  }
  if (value.startsWith('/')) return isSafeReturnPath(value) ? value : null;
  if (value.startsWith('\\')) return null;
  if (value.startsWith('#') || value.startsWith('?')) return value;
  // A relative path such as "notes/abc" or "./x"; a colon before the first
  // slash would have been read as a scheme above.
  return value;
}

/** True for http(s) addresses, which open outside the application without a referrer. */
export function isExternalWebUrl(href: string | null | undefined): boolean {
  return typeof href === 'string' && /^https?:/i.test(href.trim());
}

/** Number of a citation link, or null for any other address. */
export function citationNumber(href: string | null | undefined): number | null {
  const match = typeof href === 'string' ? /^lumeth-cite:(\d{1,4})$/i.exec(href.trim()) : null;
  return match ? Number(match[1]) : null;
}

function isParsableUrl(value: string): boolean {
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}
