import { DOMParser, DOMSerializer, Schema, type Fragment, type Node as ProseMirrorNode } from 'prosemirror-model';
import { safeContentHref } from '../../lib/safeLink';

// The document model of the note editor. Stored note bodies are this schema's
// HTML and stored annotations are positions in its documents, so the node and
// mark types, their order (which decides how marks nest in the HTML) and the
// way each is read from and written to HTML must stay as they are.

/** An attribute value as read from HTML: numbers and booleans become values. */
function fromString(value: string | null): string | number | boolean | null {
  if (value === null) return null;
  if (/^[+-]?(?:\d*\.)?\d+$/.test(value)) return Number(value);
  if (value === 'true') return true;
  if (value === 'false') return false;
  return value;
}

/** The attributes an element sets, left out where it sets none. */
function readAttrs(element: HTMLElement, names: readonly string[]): Record<string, unknown> {
  const attrs: Record<string, unknown> = {};
  for (const name of names) {
    const value = fromString(element.getAttribute(name));
    if (value !== null) attrs[name] = value;
  }
  return attrs;
}

const LIST_STYLE_TYPES: Record<string, string> = {
  'upper-roman': 'I',
  'lower-roman': 'i',
  'upper-alpha': 'A',
  'upper-latin': 'A',
  'lower-alpha': 'a',
  'lower-latin': 'a',
};

function listStyleType(style: string | null): string | null {
  const match = style ? /list-style-type\s*:\s*([^;]+)/i.exec(style) : null;
  return match ? (LIST_STYLE_TYPES[match[1]!.trim().toLowerCase()] ?? null) : null;
}

const LINK_REL = 'noopener noreferrer nofollow';
const allowedHref = (href: unknown): boolean => typeof href === 'string' && safeContentHref(href) !== null;

const plain = (tag: string) => () => [tag, 0] as const;

export const schema = new Schema({
  topNode: 'doc',
  nodes: {
    paragraph: { content: 'inline*', group: 'block', parseDOM: [{ tag: 'p' }], toDOM: plain('p') },
    blockquote: { content: 'block+', group: 'block', defining: true, parseDOM: [{ tag: 'blockquote' }], toDOM: plain('blockquote') },
    bulletList: { content: 'listItem+', group: 'block list', parseDOM: [{ tag: 'ul' }], toDOM: plain('ul') },
    codeBlock: {
      content: 'text*',
      marks: '',
      group: 'block',
      code: true,
      defining: true,
      attrs: { language: { default: null } },
      parseDOM: [
        {
          tag: 'pre',
          preserveWhitespace: 'full',
          getAttrs: (element) => {
            const prefix = 'language-';
            const language = [...(element.firstElementChild?.classList ?? [])].find((name) => name.startsWith(prefix))?.slice(prefix.length);
            return language ? { language } : {};
          },
        },
      ],
      toDOM: (node) => ['pre', ['code', { class: node.attrs.language ? `language-${node.attrs.language as string}` : null }, 0]],
    },
    doc: { content: 'block+' },
    hardBreak: { group: 'inline', inline: true, selectable: false, linebreakReplacement: true, parseDOM: [{ tag: 'br' }], toDOM: () => ['br'] },
    heading: {
      content: 'inline*',
      group: 'block',
      defining: true,
      attrs: { level: { default: 1 } },
      parseDOM: [1, 2, 3].map((level) => ({ tag: `h${level}`, attrs: { level } })),
      toDOM: (node) => [`h${[1, 2, 3].includes(node.attrs.level as number) ? (node.attrs.level as number) : 1}`, 0],
    },
    horizontalRule: { group: 'block', parseDOM: [{ tag: 'hr' }], toDOM: () => ['hr'] },
    listItem: { content: 'paragraph block*', defining: true, parseDOM: [{ tag: 'li' }], toDOM: plain('li') },
    orderedList: {
      content: 'listItem+',
      group: 'block list',
      attrs: { start: { default: 1 }, type: { default: null } },
      parseDOM: [
        {
          tag: 'ol',
          getAttrs: (element) => {
            const attrs: Record<string, unknown> = {
              start: element.hasAttribute('start') ? parseInt(element.getAttribute('start') ?? '', 10) : 1,
            };
            const type = element.getAttribute('type') || listStyleType(element.getAttribute('style')) || listStyleType(element.querySelector('li')?.getAttribute('style') ?? null);
            if (type) attrs.type = type;
            return attrs;
          },
        },
      ],
      toDOM: (node) => {
        const attrs: Record<string, string> = {};
        if (node.attrs.start !== 1) attrs.start = String(node.attrs.start);
        if (node.attrs.type && node.attrs.type !== '1') attrs.type = String(node.attrs.type);
        return ['ol', attrs, 0];
      },
    },
    text: { group: 'inline' },
  },
  marks: {
    link: {
      inclusive: true,
      attrs: { href: { default: null }, target: { default: null }, rel: { default: LINK_REL }, class: { default: null }, title: { default: null } },
      parseDOM: [
        {
          tag: 'a[href]',
          getAttrs: (element) => {
            const href = element.getAttribute('href');
            if (!href || !allowedHref(href)) return false;
            return { ...readAttrs(element, ['target', 'rel', 'class', 'title']), href };
          },
        },
      ],
      toDOM: (mark) => {
        const { href, target, rel, class: className, title } = mark.attrs as Record<string, unknown>;
        return ['a', { target, rel, class: className, href: allowedHref(href) ? href : '', title } as Record<string, string>, 0];
      },
    },
    bold: {
      parseDOM: [
        { tag: 'strong' },
        { tag: 'b', getAttrs: (element) => element.style.fontWeight !== 'normal' && null },
        { style: 'font-weight=400', clearMark: (mark) => mark.type.name === 'bold' },
        { style: 'font-weight', getAttrs: (value) => /^(bold(er)?|[5-9]\d{2,})$/.test(value) && null },
      ],
      toDOM: plain('strong'),
    },
    code: { excludes: '_', code: true, parseDOM: [{ tag: 'code' }], toDOM: plain('code') },
    italic: {
      parseDOM: [
        { tag: 'em' },
        { tag: 'i', getAttrs: (element) => element.style.fontStyle !== 'normal' && null },
        { style: 'font-style=normal', clearMark: (mark) => mark.type.name === 'italic' },
        { style: 'font-style=italic' },
      ],
      toDOM: plain('em'),
    },
    strike: {
      parseDOM: [
        { tag: 's' },
        { tag: 'del' },
        { tag: 'strike' },
        { style: 'text-decoration', consuming: false, getAttrs: (style) => (style.includes('line-through') ? {} : false) },
      ],
      toDOM: plain('s'),
    },
    underline: {
      parseDOM: [{ tag: 'u' }, { style: 'text-decoration', consuming: false, getAttrs: (style) => (style.includes('underline') ? {} : false) }],
      toDOM: plain('u'),
    },
  },
});

const parser = DOMParser.fromSchema(schema);
const serializer = DOMSerializer.fromSchema(schema);

/** Drops the line breaks that only lay out the HTML source (between tags). */
function removeLayoutWhitespace(node: Node): Node {
  const children = node.childNodes;
  for (let i = children.length - 1; i >= 0; i -= 1) {
    const child = children[i]!;
    if (child.nodeType === 3 && child.nodeValue && /^(\n\s\s|\n)$/.test(child.nodeValue)) node.removeChild(child);
    else if (child.nodeType === 1) removeLayoutWhitespace(child);
  }
  return node;
}

/** Line breaks in text outside code blocks become blanks, as HTML shows them (not breaks). */
function lineBreaksAsBlanks(node: Node): Node {
  const children = node.childNodes;
  for (let i = 0; i < children.length; i += 1) {
    const child = children[i]!;
    if (child.nodeType === 3 && child.nodeValue && /[\r\n]/.test(child.nodeValue)) child.nodeValue = child.nodeValue.replace(/\r\n?|\n/g, ' ');
    else if (child.nodeType === 1 && child.nodeName !== 'PRE') lineBreaksAsBlanks(child);
  }
  return node;
}

/** The body element of an HTML text, read in a document that runs and loads nothing. */
function bodyOfHtml(html: string): HTMLElement {
  return new window.DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body;
}

/**
 * How the white space of text is read. `collapse` reads it as HTML shows it: runs become one
 * blank, and blanks at the start and end of a block go. Stored bodies are read so, as they
 * always have been, so that positions in their documents stay where stored annotations point.
 * `keep` keeps every blank as the text holds it (at the end of a paragraph, in runs; line breaks
 * outside code become blanks): HTML the editor wrote comes back as the very document it was
 * written from, so that a page built from it again holds what the person typed, with the caret
 * where it was.
 */
export type Whitespace = 'collapse' | 'keep';

/** The document of an HTML text; an empty text gives one empty paragraph. */
export function htmlToDoc(html: string, whitespace: Whitespace = 'collapse'): ProseMirrorNode {
  if (whitespace === 'keep') return parser.parse(lineBreaksAsBlanks(bodyOfHtml(html)), { preserveWhitespace: true });
  return parser.parse(removeLayoutWhitespace(bodyOfHtml(html)));
}

/** The HTML of a document's content, as the editor hands it to its callers. */
export function fragmentToHtml(fragment: Fragment): string {
  const container = document.implementation.createHTMLDocument().createElement('div');
  container.appendChild(serializer.serializeFragment(fragment));
  return container.innerHTML;
}

export const docToHtml = (doc: ProseMirrorNode): string => fragmentToHtml(doc.content);
