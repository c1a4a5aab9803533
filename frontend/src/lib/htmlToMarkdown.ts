import TurndownService from 'turndown';

// The editor's HTML as markdown: "#" headings, fenced code blocks, "-" bullets,
// "~~" strikethrough, and tight list items ("- text", not "-   text"), so that
// the markdown reads as a person writes it and converts back to the same HTML.

let service: TurndownService | null = null;

function converter(): TurndownService {
  if (service) return service;
  const next = new TurndownService({
    headingStyle: 'atx',
    codeBlockStyle: 'fenced',
    bulletListMarker: '-',
    emDelimiter: '_',
    strongDelimiter: '**',
    hr: '---',
  });
  next.addRule('strikethrough', {
    filter: ['del', 's'],
    replacement: (content) => (content.trim() ? `~~${content}~~` : content),
  });
  next.addRule('listItem', {
    filter: 'li',
    replacement: (content, node) => {
      const parent = node.parentNode as HTMLElement | null;
      let prefix = '- ';
      if (parent?.nodeName === 'OL') {
        const start = Number(parent.getAttribute('start'));
        const index = Array.prototype.indexOf.call(parent.children, node);
        prefix = `${(Number.isFinite(start) && start > 0 ? start : 1) + index}. `;
      }
      const body = content.replace(/^\n+/, '').replace(/\n+$/, '');
      const indented = body.replace(/\n/g, `\n${' '.repeat(prefix.length)}`);
      return `${prefix}${indented}${node.nextSibling ? '\n' : ''}`;
    },
  });
  // The editor has no images; a stray one keeps its address as a link.
  next.addRule('image', {
    filter: 'img',
    replacement: (_content, node) => {
      const element = node as HTMLElement;
      const src = element.getAttribute('src') ?? '';
      const alt = (element.getAttribute('alt') ?? '').replace(/[[\]]/g, '\\$&');
      return src ? `![${alt}](${src})` : alt;
    },
  });
  service = next;
  return next;
}

export function htmlToMarkdown(html: string | null | undefined): string {
  if (!html || !html.trim()) return '';
  return converter().turndown(html).trim();
}
