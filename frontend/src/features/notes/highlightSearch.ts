// Finding the passage that a link asked to highlight ("?highlight=…") in a
// note's text. The text is searched literally: characters that mean something
// in a regular expression are escaped.

export const MAX_HIGHLIGHT_CHARS = 200;

export interface TextMatch {
  start: number;
  end: number;
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function findIgnoringCase(text: string, needle: string): TextMatch | null {
  if (!needle) return null;
  const match = new RegExp(escapeRegExp(needle), 'iu').exec(text);
  return match ? { start: match.index, end: match.index + match[0].length } : null;
}

/** What to look for: the whole text (4 characters or more), else the first four words of 3+ letters (two at least). */
export function highlightNeedles(highlight: string | null | undefined): string[] {
  const value = (highlight ?? '').slice(0, MAX_HIGHLIGHT_CHARS).trim();
  const needles: string[] = [];
  if ([...value].length >= 4) needles.push(value);
  const words = value.match(/\p{L}{3,}/gu) ?? [];
  if (words.length >= 2) needles.push(words.slice(0, 4).join(' '));
  return needles;
}

/** The first place of the text that matches, ignoring case, or null. */
export function findHighlight(text: string, highlight: string | null | undefined): TextMatch | null {
  for (const needle of highlightNeedles(highlight)) {
    const found = findIgnoringCase(text, needle);
    if (found) return found;
  }
  return null;
}
