import type { Link, Parent, Root, RootContent, Text } from 'mdast';
import { CITATION_SCHEME } from '../../lib/safeLink';

// Turns "[n]" in running text into a citation link "lumeth-cite:n" when n is
// the number of a given citation. Text inside links, link references,
// definitions and code stays as it is.

const SKIPPED = new Set(['link', 'linkReference', 'definition', 'code', 'inlineCode']);
const MARKER = /\[(\d{1,4})\]/g;

function splitText(node: Text, numbers: ReadonlySet<number>): (Text | Link)[] | null {
  const value = node.value;
  const out: (Text | Link)[] = [];
  let last = 0;
  let changed = false;
  for (const match of value.matchAll(MARKER)) {
    const number = Number(match[1]);
    if (!numbers.has(number)) continue;
    const at = match.index ?? 0;
    if (at > last) out.push({ type: 'text', value: value.slice(last, at) });
    out.push({ type: 'link', url: `${CITATION_SCHEME}${number}`, children: [{ type: 'text', value: match[0] }] });
    last = at + match[0].length;
    changed = true;
  }
  if (!changed) return null;
  if (last < value.length) out.push({ type: 'text', value: value.slice(last) });
  return out;
}

function walk(parent: Parent, numbers: ReadonlySet<number>): void {
  const next: RootContent[] = [];
  let changed = false;
  for (const child of parent.children as RootContent[]) {
    if (child.type === 'text') {
      const parts = splitText(child, numbers);
      if (parts) {
        next.push(...parts);
        changed = true;
        continue;
      }
    } else if (!SKIPPED.has(child.type) && 'children' in child) {
      walk(child as Parent, numbers);
    }
    next.push(child);
  }
  if (changed) parent.children = next as Parent['children'];
}

export function remarkCitations(numbers: ReadonlySet<number>) {
  return () => (tree: Root) => {
    if (numbers.size > 0) walk(tree, numbers);
  };
}
