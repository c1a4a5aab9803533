const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatFileSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const exponent = Math.min(Math.max(Math.floor(Math.log(bytes) / Math.log(1024)), 0), SIZE_UNITS.length - 1);
  const value = Math.round((bytes / 1024 ** exponent) * 10) / 10;
  const text = value.toFixed(1).replace(/\.0$/, '');
  return `${text} ${SIZE_UNITS[exponent]}`;
}

const HTML_ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

/** Text made safe to stand inside an element or an attribute value. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (char) => HTML_ESCAPES[char] ?? char);
}

/** Plain text of a fragment of markup, for previews. Never use its result as HTML. */
export function stripHtml(input: string | null | undefined): string {
  if (!input) return '';
  return input
    .replace(/<(style|script)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
    .replace(/<[^>]*>/g, '')
    .replace(/\s{2,}/g, ' ')
    .trim();
}

export function languageName(code: string | null | undefined, locale: string): string | undefined {
  const normalized = (code ?? '').trim().toLowerCase();
  if (!normalized) return undefined;
  try {
    const name = new Intl.DisplayNames([locale], { type: 'language', fallback: 'none' }).of(normalized);
    if (name && name.toLowerCase() !== normalized) return name;
  } catch {
    // not a valid language tag
  }
  return normalized.toUpperCase();
}
