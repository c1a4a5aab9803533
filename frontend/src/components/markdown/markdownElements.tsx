import { Fragment, type ReactNode } from 'react';
import type { Token, Tokens } from 'marked';
import { decodeEntities } from '../../lib/markdownParser';
import { CITATION_SCHEME } from '../../lib/safeLink';

// The markdown parser's tokens as React elements. Raw HTML (blocks and inline
// tags) is left out, its text between tags kept; addresses and images go to the
// callbacks, which check them. "[n]" in running text becomes a citation link
// when n is the number of a given citation; text inside links and code stays
// as it is.

export interface ElementParts {
  link: (href: string, title: string | undefined, children: ReactNode, key: number) => ReactNode;
  image: (src: string, alt: string, title: string | undefined, key: number) => ReactNode;
  /** Numbers that "[n]" in running text may cite. */
  citations: ReadonlySet<number>;
}

const MARKER = /\[(\d{1,4})\]/g;

/** Text split around the "[n]" markers whose number is cited. */
export function splitCitations(text: string, numbers: ReadonlySet<number>): (string | number)[] {
  if (numbers.size === 0) return [text];
  const out: (string | number)[] = [];
  let last = 0;
  for (const match of text.matchAll(MARKER)) {
    const number = Number(match[1]);
    if (!numbers.has(number)) continue;
    const at = match.index ?? 0;
    if (at > last) out.push(text.slice(last, at));
    out.push(number);
    last = at + match[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

type Align = 'center' | 'left' | 'right' | null;
const alignStyle = (align: Align) => (align ? { textAlign: align } : undefined);

function inline(tokens: readonly Token[] | undefined, parts: ElementParts, inLink: boolean): ReactNode[] {
  const out: ReactNode[] = [];
  let run = '';
  const flush = () => {
    if (!run) return;
    if (inLink) out.push(run);
    else {
      for (const piece of splitCitations(run, parts.citations)) {
        out.push(typeof piece === 'string' ? piece : parts.link(`${CITATION_SCHEME}${piece}`, undefined, `[${piece}]`, out.length));
      }
    }
    run = '';
  };
  for (const token of tokens ?? []) {
    // Adjacent text reads as one run, so that a marker split by the parser is still found.
    if (token.type === 'text' && !(token as Tokens.Text).tokens) {
      run += decodeEntities(token.text);
      continue;
    }
    if (token.type === 'escape') {
      run += token.text;
      continue;
    }
    flush();
    const key = out.length;
    switch (token.type) {
      case 'text':
        out.push(<Fragment key={key}>{inline((token as Tokens.Text).tokens, parts, inLink)}</Fragment>);
        break;
      case 'strong':
        out.push(<strong key={key}>{inline(token.tokens, parts, inLink)}</strong>);
        break;
      case 'em':
        out.push(<em key={key}>{inline(token.tokens, parts, inLink)}</em>);
        break;
      case 'del':
        out.push(<del key={key}>{inline(token.tokens, parts, inLink)}</del>);
        break;
      case 'codespan':
        out.push(<code key={key}>{token.text}</code>);
        break;
      case 'br':
        out.push(<br key={key} />);
        break;
      case 'checkbox':
        out.push(<input key={key} type="checkbox" checked={(token as Tokens.Checkbox).checked} disabled readOnly />, ' ');
        break;
      case 'link': {
        const link = token as Tokens.Link;
        const title = link.title ? decodeEntities(link.title) : undefined;
        out.push(parts.link(decodeEntities(link.href), title, inline(link.tokens, parts, true), key));
        break;
      }
      case 'image': {
        const image = token as Tokens.Image;
        const title = image.title ? decodeEntities(image.title) : undefined;
        out.push(parts.image(decodeEntities(image.href), decodeEntities(image.text), title, key));
        break;
      }
      case 'html':
        break;
      default:
        if ('tokens' in token && token.tokens) out.push(<Fragment key={key}>{inline(token.tokens, parts, inLink)}</Fragment>);
        else if ('text' in token && typeof token.text === 'string') out.push(decodeEntities(token.text));
    }
  }
  flush();
  return out;
}

/** Block tokens, a line break between neighbours as in the source's reading order. */
export function markdownElements(tokens: readonly Token[], parts: ElementParts): ReactNode[] {
  const out: ReactNode[] = [];
  for (const token of tokens) {
    const element = block(token, parts, out.length);
    if (element === null) continue;
    if (out.length > 0) out.push('\n');
    out.push(element);
  }
  return out;
}

function block(token: Token, parts: ElementParts, key: number): ReactNode {
  switch (token.type) {
    case 'space':
    case 'def':
    case 'html':
      return null;
    case 'paragraph':
      return <p key={key}>{inline(token.tokens, parts, false)}</p>;
    case 'heading': {
      const Heading = `h${Math.min(Math.max((token as Tokens.Heading).depth, 1), 6)}` as 'h1';
      return <Heading key={key}>{inline(token.tokens, parts, false)}</Heading>;
    }
    case 'hr':
      return <hr key={key} />;
    case 'code': {
      const code = token as Tokens.Code;
      const language = code.lang?.match(/^\S+/)?.[0];
      return (
        <pre key={key}>
          <code className={language ? `language-${language}` : undefined}>{`${code.text.replace(/\n$/, '')}\n`}</code>
        </pre>
      );
    }
    case 'blockquote':
      return <blockquote key={key}>{markdownElements(token.tokens ?? [], parts)}</blockquote>;
    case 'list': {
      const list = token as Tokens.List;
      const items = list.items.flatMap((item, index) => [
        index > 0 ? '\n' : null,
        <li key={index} className={item.task ? 'task-list-item' : undefined}>
          {item.tokens.some((child) => child.type !== 'text' && child.type !== 'checkbox')
            ? listItemBody(item.tokens, parts)
            : inline(item.tokens, parts, false)}
        </li>,
      ]);
      if (!list.ordered) return <ul key={key}>{items}</ul>;
      const start = Number(list.start);
      return (
        <ol key={key} start={Number.isFinite(start) && start !== 1 ? start : undefined}>
          {items}
        </ol>
      );
    }
    case 'table': {
      const table = token as Tokens.Table;
      return (
        <table key={key}>
          <thead>
            <tr>
              {table.header.map((cell, index) => (
                <th key={index} style={alignStyle(cell.align)}>
                  {inline(cell.tokens, parts, false)}
                </th>
              ))}
            </tr>
          </thead>
          {table.rows.length > 0 ? (
            <tbody>
              {table.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) => (
                    <td key={index} style={alignStyle(cell.align)}>
                      {inline(cell.tokens, parts, false)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          ) : null}
        </table>
      );
    }
    case 'text': {
      const text = token as Tokens.Text;
      return <p key={key}>{text.tokens ? inline(text.tokens, parts, false) : decodeEntities(text.text)}</p>;
    }
    default:
      return 'tokens' in token && token.tokens ? <div key={key}>{markdownElements(token.tokens, parts)}</div> : null;
  }
}

/** A list item with blocks: its tight text runs inline, its nested lists and paragraphs as blocks. */
function listItemBody(tokens: readonly Token[], parts: ElementParts): ReactNode[] {
  const out: ReactNode[] = [];
  for (const token of tokens) {
    const key = out.length;
    if (token.type === 'text' || token.type === 'checkbox') out.push(<Fragment key={key}>{inline([token], parts, false)}</Fragment>);
    else {
      const element = block(token, parts, key);
      if (element === null) continue;
      if (out.length > 0) out.push('\n');
      out.push(element);
    }
  }
  return out;
}
