import { lazyModule } from './lazyModule';
import { loadedMarkdown, loadMarkdown } from './markdownLoader';
import { plainNoteHtml } from './noteHtml';

const sanitizer = lazyModule(() => import('./sanitize'));

// Note bodies are stored as the rich-text editor's HTML. Bodies written before
// that rule, by server code or by other programs can be markdown or plain
// text; they are converted when loaded, so that the editor shows their
// structure instead of one paragraph of "#" marks. Nothing here writes: the
// converted body is stored with the next save.

// A body counts as HTML when it opens with an element the editor writes (or a
// common one of pasted HTML).
const HTML_START =
  /^<(p|h[1-6]|ul|ol|li|blockquote|pre|hr|br|div|table|strong|b|em|i|u|s|del|code|a|span|img|section|article)(\s[^>]*)?\/?>/i;

export function isHtmlBody(body: string | null | undefined): boolean {
  return HTML_START.test((body ?? '').trimStart());
}

/**
 * Loads what `noteBodyForEditor` needs for the body beyond this module: the
 * markdown conversion for a markdown body, the sanitizer for HTML other than
 * the editor's own. Null when it needs nothing more.
 */
export function loadNoteBodyReader(body: string | null | undefined): Promise<unknown> | null {
  const text = body ?? '';
  if (!text.trim()) return null;
  if (!isHtmlBody(text)) return loadedMarkdown() ? null : loadMarkdown();
  if (sanitizer.loaded() || plainNoteHtml(text) !== null) return null;
  return sanitizer.load();
}

/**
 * The HTML to load into the editor for a stored body: HTML sanitized, anything
 * else read as markdown (load what it needs first, see `loadNoteBodyReader`).
 * Images become links to their address with their alt text, since the editor
 * has no images and would otherwise drop them.
 */
export function noteBodyForEditor(body: string | null | undefined): string {
  const text = body ?? '';
  if (!text.trim()) return '';
  let html: string;
  if (isHtmlBody(text)) {
    const plain = plainNoteHtml(text);
    const sanitize = sanitizer.loaded();
    if (plain === null && !sanitize) throw new Error('the sanitizer is not loaded');
    html = plain ?? sanitize!.sanitizeNoteHtml(text);
  } else {
    const markdown = loadedMarkdown();
    if (!markdown) throw new Error('the markdown conversion is not loaded');
    html = markdown.markdownToHtml(text);
  }
  return html.includes('<img') ? imagesAsLinks(html) : html;
}

function imagesAsLinks(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const image of Array.from(doc.body.querySelectorAll('img'))) {
    const src = image.getAttribute('src') ?? '';
    const label = (image.getAttribute('alt') ?? '').trim() || src;
    if (!src) {
      image.replaceWith(doc.createTextNode(label));
      continue;
    }
    const link = doc.createElement('a');
    link.setAttribute('href', src);
    link.textContent = label;
    image.replaceWith(link);
  }
  return doc.body.innerHTML;
}

const BLOCKS = 'p,h1,h2,h3,h4,h5,h6,li,blockquote,pre,hr,br,div,tr,td,th';

/**
 * The plain text of an HTML fragment: markup removed, entities decoded, blocks
 * separated by a blank, runs of white space made one blank.
 */
export function htmlPlainText(html: string | null | undefined): string {
  if (!html) return '';
  if (!html.includes('<') && !html.includes('&')) return html.replace(/\s+/g, ' ').trim();
  return blockText(html, ' ').replace(/\s+/g, ' ').trim();
}

/** The text of an HTML fragment with `separator` after each block; scripts and styles left out. */
function blockText(html: string, separator: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const element of Array.from(doc.body.querySelectorAll('script,style'))) element.remove();
  for (const element of Array.from(doc.body.querySelectorAll(BLOCKS))) element.after(doc.createTextNode(separator));
  return doc.body.textContent ?? '';
}

/**
 * A stored body as text to read: an HTML body's text with a line for each block, a markdown
 * or plain body as it is stored. Needs nothing loaded.
 */
export function noteBodyText(body: string | null | undefined): string {
  const text = body ?? '';
  if (!isHtmlBody(text)) return text.trim();
  return blockText(text, '\n')
    .split('\n')
    .map((line) => line.replace(/[ \t\f\v\r]+/g, ' ').trim())
    .filter((line) => line !== '')
    .join('\n');
}
