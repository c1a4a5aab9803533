// The provider dialog's inline checks. They only inform: saving is never blocked by them.

/** The fixed prefix of OpenAI secret keys. */
export const OPENAI_KEY_PREFIX = 'sk-';

export type KeyHint = 'key_hint_incomplete' | 'key_hint_ok';
export type UrlHint = 'url_hint_incomplete' | 'url_hint_ok';

/** Null while the field is empty. */
export function keyHint(provider: string, key: string): KeyHint | null {
  if (!key) return null;
  if (/\s/.test(key)) return 'key_hint_incomplete';
  if (provider === 'openai' && !key.startsWith(OPENAI_KEY_PREFIX)) return 'key_hint_incomplete';
  return 'key_hint_ok';
}

export function urlHint(url: string): UrlHint | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? 'url_hint_ok' : 'url_hint_incomplete';
  } catch {
    return 'url_hint_incomplete';
  }
}
