// Tags suggested for a note that has none: its hashtags first, then its most
// frequent words. Used by the note page's saves only.

export const MAX_SUGGESTED_TAGS = 5;

const STOP_WORDS = new Set([
  'the', 'and', 'for', 'with', 'that', 'this', 'from', 'into', 'about', 'have', 'has', 'had', 'are', 'was', 'were',
  'will', 'would', 'could', 'should', 'you', 'your', 'they', 'them', 'their', 'our', 'ours', 'his', 'her', 'its',
  'not', 'but', 'can', 'just', 'than', 'then', 'when', 'where', 'what', 'which', 'how', 'why', 'who', 'whom', 'been',
  'being', 'also',
  '저', '제', '이', '그', '저희', '그리고', '또한', '에서', '으로', '관련', '대한', '하기', '합니다',
]);

const HASHTAG = /#([\p{L}\p{N}_-]{2,30})/gu;
const WEB_ADDRESS = /\b(?:https?:\/\/|www\.)\S+/giu;
const WORD = /[\p{L}\p{N}]+/gu;
const DIGITS_ONLY = /^\p{N}+$/u;

const normalise = (word: string) => word.replace(/[^\p{L}\p{N}_-]/gu, '').toLowerCase();

/** Up to five tags from a note's title and the plain text of its body. */
export function suggestTags(title: string, plainText: string): string[] {
  const text = `${title}\n${plainText}`;
  if (!text.trim()) return [];
  const taken: string[] = [];
  const add = (tag: string) => {
    if (tag && !taken.includes(tag) && taken.length < MAX_SUGGESTED_TAGS) taken.push(tag);
  };

  for (const match of text.matchAll(HASHTAG)) {
    add(normalise(match[1] ?? ''));
    if (taken.length >= MAX_SUGGESTED_TAGS) return taken;
  }

  const rest = text.replace(WEB_ADDRESS, ' ').replace(HASHTAG, ' ');
  const counts = new Map<string, number>();
  for (const match of rest.matchAll(WORD)) {
    const raw = match[0];
    const length = [...raw].length;
    if (length < 2 || length > 24) continue;
    const word = normalise(raw);
    if (!word || STOP_WORDS.has(word) || DIGITS_ONLY.test(word)) continue;
    counts.set(word, (counts.get(word) ?? 0) + 1);
  }
  const ranked = [...counts].sort(([a, ca], [b, cb]) => cb - ca || (a < b ? -1 : a > b ? 1 : 0));
  for (const [word] of ranked) {
    add(word);
    if (taken.length >= MAX_SUGGESTED_TAGS) break;
  }
  return taken;
}
