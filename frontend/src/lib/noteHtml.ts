// Note bodies that the editor wrote hold only a few elements and attributes,
// and for them the sanitizer (`sanitize.ts`, a large library) would only drop
// some attributes. This reads such a body without the library and gives what
// the sanitizer would give; any other HTML answers null and goes through the
// sanitizer.

// Elements the editor and the markdown conversion write, all of which the sanitizer keeps.
const PLAIN_TAGS = new Set(['A', 'B', 'BLOCKQUOTE', 'BR', 'CODE', 'DEL', 'EM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HR', 'I', 'LI', 'OL', 'P', 'PRE', 'S', 'STRONG', 'U', 'UL']);
// Attributes the sanitizer keeps when their value is a permitted address, and
// those it keeps whatever their value.
const ADDRESS_ATTRIBUTES = new Set(['href', 'start', 'type']);
const TEXT_ATTRIBUTES = new Set(['title']);
// Attributes the sanitizer removes.
const DROPPED_ATTRIBUTES = new Set(['rel', 'target', 'class']);
const ALLOWED_ADDRESS = /^(?:https?:|mailto:|\/(?!\/)|#)/i;
const ADDRESS_WHITESPACE = /[\u0000-\u0020\u00A0\u1680\u180E\u2000-\u2029\u205F\u3000]/g;

let reader: DOMParser | null = null;
// The last body read: a page asks for one body twice (what to load, then its HTML).
let last: { html: string; plain: string | null } | null = null;

/**
 * What the note sanitizer makes of the HTML, when the HTML holds only the
 * editor's elements with their usual attributes; null for anything else
 * (other elements, comments, attributes with markup-like or padded values).
 */
export function plainNoteHtml(html: string): string | null {
  if (last?.html !== html) last = { html, plain: readPlain(html) };
  return last.plain;
}

function readPlain(html: string): string | null {
  reader ??= new DOMParser();
  const doc = reader.parseFromString(html, 'text/html');
  if (doc.head.childNodes.length > 0) return null;
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_COMMENT | NodeFilter.SHOW_PROCESSING_INSTRUCTION);
  const drops: [Element, string][] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    const element = node as Element;
    if (!PLAIN_TAGS.has(element.tagName)) return null;
    for (const attribute of Array.from(element.attributes)) {
      const { name, value } = attribute;
      if (value !== value.trim() || /[<>]/.test(value)) return null;
      if (DROPPED_ATTRIBUTES.has(name)) drops.push([element, name]);
      else if (ADDRESS_ATTRIBUTES.has(name)) {
        if (value && !ALLOWED_ADDRESS.test(value.replace(ADDRESS_WHITESPACE, ''))) drops.push([element, name]);
      } else if (!TEXT_ATTRIBUTES.has(name)) return null;
    }
  }
  for (const [element, name] of drops) element.removeAttribute(name);
  return doc.body.innerHTML.trim();
}
