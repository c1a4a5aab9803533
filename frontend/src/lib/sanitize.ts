import DOMPurify from 'dompurify';

// HTML that may be stored or shown as a note body: the sanitizer keeps only the
// elements and attributes a rich-text note uses, so that raw HTML (scripts,
// event handlers, javascript: links, frames, forms, styles) never survives.
const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img', 'input',
  'li', 'ol', 'p', 'pre', 's', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'u', 'ul',
];
const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'type', 'checked', 'disabled', 'align', 'colspan', 'rowspan', 'start'];
// Links and images: web and mail addresses, and paths inside the application.
const ALLOWED_URI = /^(?:https?:|mailto:|\/(?!\/)|#)/i;

const SANITIZE_OPTIONS = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOWED_URI_REGEXP: ALLOWED_URI,
  // Task-list boxes are the only inputs markdown makes; they stay read-only.
  FORBID_ATTR: ['style', 'class', 'id', 'name'],
};

/** HTML reduced to what a rich-text note holds: no scripts, handlers, frames, forms, styles or unsafe links. */
export function sanitizeNoteHtml(html: string | null | undefined): string {
  if (!html) return '';
  return DOMPurify.sanitize(html, SANITIZE_OPTIONS).trim();
}
