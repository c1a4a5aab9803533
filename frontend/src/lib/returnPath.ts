// Return paths ("returnTo", "returnUrl") must stay inside the application.
// A path is safe when it starts with "/" but not "//" or "/\" (browsers read
// a backslash as a slash, so both would leave the origin), and holds no
// control or white-space characters (which browsers strip or fold).

const UNSAFE_CHARS = /[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u200f\u2028\u2029\u202f\u205f\u2060\u3000\ufeff]/;

export function isSafeReturnPath(value: string | null | undefined): value is string {
  if (typeof value !== 'string' || value.length === 0) return false;
  if (value[0] !== '/') return false;
  if (value.length > 1 && (value[1] === '/' || value[1] === '\\')) return false;
  if (UNSAFE_CHARS.test(value)) return false;
  return true;
}

export function safeReturnPath(value: string | null | undefined, fallback: string): string {
  return isSafeReturnPath(value) ? value : fallback;
}

/** The current path, query and fragment of the page. */
export function currentLocationPath(): string {
  if (typeof window === 'undefined') return '/';
  const { pathname, search, hash } = window.location;
  return `${pathname}${search}${hash}`;
}
